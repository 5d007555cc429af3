// The terms' acceptance record: which records accept the current terms, and what accepting
// writes (the exact record, its mode, the folder made for it).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "install/DudodozoTerms.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// 2026-12-01T09:30:05Z
constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1796117405)};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(DudodozoTerms, OnlyARecordOfTheCurrentVersionAccepts) {
    // A record exactly at the size limit, and one a byte over it, both with the right version.
    auto padded = [](std::size_t size) {
        std::string head = R"({"version":"2026-11-30","pad":")";
        std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool accepted;
    };
    const Case cases[] = {
        {"no record", std::nullopt, false},
        {"the current version", R"({"accepted":"2026-12-01T09:30:05Z","version":"2026-11-30"})",
         true},
        {"the current version without a date", R"({"version":"2026-11-30"})", true},
        {"any date text", R"({"accepted":"yesterday","version":"2026-11-30"})", true},
        {"another version", R"({"accepted":"2026-01-01T00:00:00Z","version":"2025-01-01"})", false},
        {"a version that is a number", R"({"version":20261130})", false},
        {"no version", R"({"accepted":"2026-12-01T09:30:05Z"})", false},
        {"an array", R"(["2026-11-30"])", false},
        {"a string", R"("2026-11-30")", false},
        {"damaged", R"({"version":"2026-11-30")", false},
        {"empty", "", false},
        {"4096 bytes", padded(4096), true},
        {"4097 bytes", padded(4097), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("terms");
        const std::string record = DudodozoTerms::storeURL(dir.str());
        if (c.content) writeText(record, *c.content);
        EXPECT_EQ(DudodozoTerms::isAccepted(record), c.accepted);
    }
}

TEST(DudodozoTerms, TheRecordSitsDirectlyInTheProfileStateRoot) {
    EXPECT_EQ(DudodozoTerms::storeURL("/state/Dudodozo"), "/state/Dudodozo/terms.json");
    EXPECT_EQ(DudodozoTerms::storeURL("/state/Dudodozo/"), "/state/Dudodozo/terms.json");
}

TEST(DudodozoTerms, AFolderOrAnUnreadableRecordDoesNotAccept) {
    TempDir dir("terms");
    const std::string record = DudodozoTerms::storeURL(dir.str());
    ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    EXPECT_FALSE(DudodozoTerms::isAccepted(record));
    ASSERT_EQ(::rmdir(record.c_str()), 0);

    writeText(record, R"({"version":"2026-11-30"})");
    ::chmod(record.c_str(), 0);
    ::chmod(dir.str().c_str(), 0755);
    // Tests run as root, who reads anything: ask in a child that is not root.
    auto child = testing::runInChild([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return false;
        }
        return !DudodozoTerms::isAccepted(record);
    });
    EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally) << child;
}

TEST(DudodozoTerms, AcceptingWritesTheTwoKeysPrivatelyAndReplacesAnOlderRecord) {
    TempDir dir("terms");
    const std::string record = DudodozoTerms::storeURL(dir.str());
    writeText(record, R"({"accepted":"2025-01-01T00:00:00Z","extra":1,"version":"2025-01-01"})");
    ::chmod(record.c_str(), 0644);
    ::chmod(dir.str().c_str(), 0755);
    ASSERT_FALSE(DudodozoTerms::isAccepted(record));

    ASSERT_TRUE(DudodozoTerms::accept(record, kNow));
    EXPECT_EQ(readText(record), R"({"accepted":"2026-12-01T09:30:05Z","version":"2026-11-30"})");
    EXPECT_EQ(modeOf(record), 0600u);
    // An existing folder keeps its mode.
    EXPECT_EQ(modeOf(dir.str()), 0755u);
    EXPECT_TRUE(DudodozoTerms::isAccepted(record));
    EXPECT_EQ(testing::entryNames(dir.path()), std::vector<std::string>{"terms.json"});
}

TEST(DudodozoTerms, AcceptingMakesAMissingProfileStateRootPrivate) {
    TempDir dir("terms");
    const std::string root = dir.str() + "/data/Dudodozo";
    const std::string record = DudodozoTerms::storeURL(root);
    const mode_t previous = ::umask(0);
    auto accepted = DudodozoTerms::accept(record, kNow);
    ::umask(previous);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(dir.str() + "/data"), 0700u);
    EXPECT_EQ(modeOf(record), 0600u);
    EXPECT_TRUE(DudodozoTerms::isAccepted(record));
}

TEST(DudodozoTerms, AcceptingFailsWhenTheFolderCannotBeMade) {
    TempDir dir("terms");
    writeText(dir / "Dudodozo", "a file where the folder belongs");
    EXPECT_FALSE(DudodozoTerms::accept(DudodozoTerms::storeURL(dir.str() + "/Dudodozo"), kNow));
    EXPECT_EQ(readText(dir / "Dudodozo"), "a file where the folder belongs");
}

}  // namespace
}  // namespace dudodozo
