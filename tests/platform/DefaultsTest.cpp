#include "platform/Defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace dudodozo::platform {
namespace {

using dudodozo::testing::readText;
using dudodozo::testing::TempDir;
using dudodozo::testing::writeText;
using nlohmann::json;
namespace fs = std::filesystem;

std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs body in a child process and answers its exit status (body's result, or -1 when the
// child did not exit normally).
int inChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class Defaults : public ::testing::Test {
  protected:
    std::unique_ptr<UserDefaults> open(std::string_view name = "") {
        auto suite = UserDefaults::inFolder(folder, name);
        EXPECT_TRUE(suite) << suite.error().message;
        return std::move(*suite);
    }

    TempDir dir{"defaults"};
    std::string folder = dir.str() + "/corvantis";
};

TEST_F(Defaults, ValuesPersistWithTheirTypes) {
    json list = json::array({1, "two", json::object({{"three", true}})});
    {
        auto defaults = open();
        ASSERT_TRUE(defaults->setString("dudodozo.text", "héllo \"quoted\" /"));
        ASSERT_TRUE(defaults->setBool("dudodozo.flag", false));
        ASSERT_TRUE(defaults->setInt64("dudodozo.min", std::numeric_limits<std::int64_t>::min()));
        ASSERT_TRUE(defaults->setInt64("dudodozo.max", std::numeric_limits<std::int64_t>::max()));
        ASSERT_TRUE(defaults->setDouble("dudodozo.real", 0.1));
        ASSERT_TRUE(defaults->setDouble("dudodozo.whole", 3.0));
        ASSERT_TRUE(defaults->setJson("dudodozo.list", list));
    }
    auto defaults = open();
    EXPECT_EQ(defaults->getString("dudodozo.text"), "héllo \"quoted\" /");
    EXPECT_EQ(defaults->getBool("dudodozo.flag"), false);
    EXPECT_EQ(defaults->getInt64("dudodozo.min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(defaults->getInt64("dudodozo.max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(defaults->getDouble("dudodozo.real"), 0.1);
    EXPECT_EQ(defaults->getJson("dudodozo.list"), list);

    // A value of another type is not answered as this one; any number reads as a double.
    EXPECT_EQ(defaults->getString("dudodozo.flag"), std::nullopt);
    EXPECT_EQ(defaults->getBool("dudodozo.text"), std::nullopt);
    EXPECT_EQ(defaults->getInt64("dudodozo.whole"), std::nullopt);
    EXPECT_EQ(defaults->getInt64("dudodozo.text"), std::nullopt);
    EXPECT_EQ(defaults->getDouble("dudodozo.max"), 9223372036854775807.0);
    EXPECT_EQ(defaults->getString("dudodozo.list"), std::nullopt);
    EXPECT_EQ(defaults->getJson("dudodozo.absent"), std::nullopt);

    ASSERT_TRUE(defaults->remove("dudodozo.text"));
    EXPECT_FALSE(open()->has("dudodozo.text"));
    EXPECT_TRUE(open()->has("dudodozo.flag"));
}

TEST_F(Defaults, FolderAndFileAreOwnerOnlyAndNoTemporaryIsLeft) {
    mode_t previousMask = ::umask(022);
    auto defaults = open("eu.tovrik.deck");
    ASSERT_TRUE(defaults->setString("kitRoot", "/x"));
    ASSERT_TRUE(defaults->setString("kitRoot", "/y"));
    ::umask(previousMask);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(defaults->filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(defaults->filePath(), folder + "/eu.tovrik.deck.json");
    EXPECT_EQ(entriesOf(folder),
              (std::set<std::string>{"eu.tovrik.deck.json", "eu.tovrik.deck.json.lock"}));
    EXPECT_EQ(json::parse(readText(defaults->filePath())),
              (json{{"version", 1}, {"values", {{"kitRoot", "/y"}}}}));
}

TEST_F(Defaults, RegisteredValuesAreTheFallbackAndAreNotPersisted) {
    auto defaults = open();
    defaults->registerDefaults({{"NSNavPanelExpandedStateForSaveMode", true},
                                {"NSNavPanelExpandedSizeForSaveMode", "{1007, 576}"}});
    EXPECT_EQ(defaults->getBool("NSNavPanelExpandedStateForSaveMode"), true);
    EXPECT_TRUE(defaults->has("NSNavPanelExpandedSizeForSaveMode"));

    ASSERT_TRUE(defaults->setBool("NSNavPanelExpandedStateForSaveMode", false));
    EXPECT_EQ(defaults->getBool("NSNavPanelExpandedStateForSaveMode"), false);
    ASSERT_TRUE(defaults->remove("NSNavPanelExpandedStateForSaveMode"));
    EXPECT_EQ(defaults->getBool("NSNavPanelExpandedStateForSaveMode"), true);

    defaults->registerDefaults({{"NSNavPanelExpandedStateForSaveMode", false}});
    EXPECT_EQ(defaults->getBool("NSNavPanelExpandedStateForSaveMode"), false);
    EXPECT_FALSE(open()->has("NSNavPanelExpandedSizeForSaveMode"));
}

TEST_F(Defaults, ValuesThatCannotBeStoredAreRefusedAndNothingIsWritten) {
    auto defaults = open();
    ASSERT_TRUE(defaults->setString("kept", "yes"));
    std::string before = readText(defaults->filePath());
    EXPECT_FALSE(defaults->setDouble("x", std::nan("")));
    EXPECT_FALSE(defaults->setDouble("x", std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(defaults->setJson("x", nullptr));
    EXPECT_FALSE(defaults->setJson("x", json::array({1, nullptr})));
    EXPECT_FALSE(defaults->setJson("x", json::binary({1, 2})));
    EXPECT_FALSE(defaults->setString("x", "bad \xC3 UTF-8"));
    EXPECT_FALSE(defaults->setString("bad \xFF key", "x"));
    EXPECT_EQ(readText(defaults->filePath()), before);
    EXPECT_FALSE(defaults->has("x"));
}

TEST(DefaultsSuites, NamesCannotLeaveTheFolder) {
    for (const char* good : {"eu.tovrik.deck", "a", "A-b_c.9"}) {
        EXPECT_TRUE(UserDefaults::isValidSuiteName(good)) << good;
    }
    const std::string bad[] = {"",
                               ".",
                               "..",
                               "../x",
                               "a/b",
                               ".hidden",
                               "defaults",
                               "a b",
                               "a\\b",
                               std::string("a\0b", 3),
                               std::string(201, 'a')};
    for (const std::string& name : bad) {
        EXPECT_FALSE(UserDefaults::isValidSuiteName(name)) << name;
        EXPECT_FALSE(UserDefaults::suite(name)) << name;
    }
}

TEST(DefaultsSuites, LiveInTheConfigurationFolder) {
    std::string config = std::getenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDefaults::standard().filePath(), config + "/corvantis/defaults.json");
    auto deck = UserDefaults::suite("eu.tovrik.deck");
    ASSERT_TRUE(deck);
    EXPECT_EQ((*deck)->filePath(), config + "/corvantis/eu.tovrik.deck.json");
    EXPECT_EQ(UserDefaults::suite("eu.tovrik.deck")->get(), deck->get()) << "one per name";
}

TEST_F(Defaults, UnreadableFileIsMovedAsideAndTheSuiteStartsEmpty) {
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{\"version\": 1, \"values\": {"},
        {"not an object", "[1, 2]"},
        {"no values", "{\"version\": 1}"},
        {"no version", "{\"values\": {}}"},
        {"version as text", "{\"version\": \"1\", \"values\": {}}"},
        {"values not an object", "{\"version\": 1, \"values\": []}"},
        {"not UTF-8", "{\"version\": 1, \"values\": {\"a\": \"\xFF\"}}"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeText(folder + "/defaults.json", content);
        auto defaults = open();
        EXPECT_EQ(defaults->getString("a"), std::nullopt);

        std::vector<std::string> asides;
        for (const std::string& entry : entriesOf(folder)) {
            if (entry.starts_with("defaults.json.unreadable-")) asides.push_back(entry);
        }
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(readText(folder + "/" + asides[0]), content);
        EXPECT_FALSE(fs::exists(folder + "/defaults.json"));

        ASSERT_TRUE(defaults->setString("a", "fresh"));
        EXPECT_EQ(open()->getString("a"), "fresh");
    }
}

TEST_F(Defaults, SecondUnreadableFileGetsItsOwnName) {
    fs::create_directories(folder);
    for (int i = 0; i < 2; ++i) {
        writeText(folder + "/defaults.json", "garbage " + std::to_string(i));
        EXPECT_FALSE(open()->has("a"));
    }
    int asides = 0;
    for (const std::string& entry : entriesOf(folder)) {
        asides += entry.starts_with("defaults.json.unreadable-");
    }
    EXPECT_EQ(asides, 2);
}

TEST_F(Defaults, FileOfANewerVersionIsReadButNeverOverwritten) {
    fs::create_directories(folder);
    std::string newer = R"({"version": 2, "values": {"a": "b"}, "more": true})";
    writeText(folder + "/defaults.json", newer);
    auto defaults = open();
    EXPECT_EQ(defaults->getString("a"), "b");
    EXPECT_FALSE(defaults->setString("a", "c"));
    EXPECT_FALSE(defaults->remove("a"));
    EXPECT_EQ(readText(folder + "/defaults.json"), newer);
}

TEST_F(Defaults, ChangesOfAnotherProcessBecomeVisible) {
    auto defaults = open();
    ASSERT_TRUE(defaults->setString("shared", "parent"));
    EXPECT_EQ(defaults->getString("shared"), "parent");

    int status = inChild([&] {
        auto child = UserDefaults::inFolder(folder, "");
        if (!child || (*child)->getString("shared") != "parent") return 1;
        if (!(*child)->setString("shared", "child") || !(*child)->setBool("added", true)) return 2;
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(defaults->getString("shared"), "child");
    EXPECT_EQ(defaults->getBool("added"), true);

    // Even a write through the inherited instance, whose cached file the child then replaces.
    status = inChild([&] { return defaults->remove("added") ? 0 : 1; });
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(defaults->has("added"));
}

TEST_F(Defaults, ConcurrentWritersInTwoProcessesLoseNoUpdate) {
    constexpr int kEach = 40;
    auto defaults = open();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto child = UserDefaults::inFolder(folder, "");
        bool ok = child.has_value();
        for (int i = 0; ok && i < kEach; ++i) {
            ok = (*child)->setInt64("child." + std::to_string(i), i).has_value();
        }
        ::_exit(ok ? 0 : 1);
    }
    for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(defaults->setInt64("parent." + std::to_string(i), i));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto reread = open();
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(reread->getInt64("child." + std::to_string(i)), i);
        EXPECT_EQ(reread->getInt64("parent." + std::to_string(i)), i);
    }
}

TEST_F(Defaults, ConcurrentThreadsOnOneAndOnTwoInstancesLoseNoUpdate) {
    auto first = open();
    auto second = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            UserDefaults& target = t % 2 ? *first : *second;
            for (int i = 0; i < 10; ++i) {
                std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
                EXPECT_TRUE(target.setString(key, key));
                EXPECT_EQ(target.getString(key), key);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto reread = open();
    for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < 10; ++i) {
            std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
            EXPECT_EQ(reread->getString(key), key);
        }
    }
}

}  // namespace
}  // namespace dudodozo::platform
