#include "store/deck/NativeDeckRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FsInspect.h"
#include "store/deck/ReceiptsTestSupport.h"
#include "support/CrashHarness.h"
#include "support/HostileFiles.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Kind = NativeDeckRegistryFailure::Kind;
using testing::readText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;

constexpr uid_t kNobody = 65534;

struct RegistryFixture {
    TempDir dir{"registry"};
    std::string home = *platform::fs::realPath(dir.str());
    stdfs::path file = stdfs::path(home) / ".dudodozo-registry.json";
    // Keeps decks clear of the private recent-history root under the test home.
    ScopedEnv profile{"DUDODOZO_PROFILE_STATE_ROOT", home + "/profile"};
    NativeDeckRegistry registry{file.string()};

    RegistryFixture() { ::chmod(home.c_str(), 0700); }
    std::string deck(const std::string& name) {
        stdfs::create_directories(stdfs::path(home) / "decks" / name);
        return home + "/decks/" + name;
    }
    NativeDeckRegistrySnapshot read() {
        auto snapshot = registry.snapshot();
        EXPECT_TRUE(snapshot) << snapshot.error().description();
        return snapshot ? *snapshot : NativeDeckRegistrySnapshot{};
    }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (auto& entry : stdfs::directory_iterator(home)) {
            std::string name = entry.path().filename();
            if (name.starts_with("..dudodozo-registry.json.stage.")) out.push_back(name);
        }
        return out;
    }
};

TEST(NativeDeckRegistry, NoFileIsAnEmptyRegistry) {
    RegistryFixture f;
    auto snapshot = f.read();
    EXPECT_EQ(snapshot.registryPath, f.file.string());
    EXPECT_FALSE(snapshot.predecessor.isPresent());
    EXPECT_TRUE(snapshot.entries.empty());
    EXPECT_TRUE(snapshot.unavailable.empty());
    EXPECT_FALSE(f.registry.removalInventory());
    // The lock file is the only thing a read creates.
    EXPECT_TRUE(stdfs::exists(f.file.string() + ".lock"));
    EXPECT_FALSE(stdfs::exists(f.file));
}

TEST(NativeDeckRegistry, RegisterReadAndRemove) {
    RegistryFixture f;
    const std::string talk = f.deck("talk");
    const std::string demo = f.deck("demo");
    auto first = f.registry.registerDeck("talk", talk, f.read());
    ASSERT_TRUE(first) << first.error().description();
    ASSERT_TRUE(first->predecessor.isPresent());
    auto second = f.registry.registerDeck("demo", demo, *first);
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_EQ(second->slugs(), (std::vector<std::string>{"demo", "talk"}));
    const std::string bytes = readText(f.file);
    EXPECT_EQ(bytes, "{\n  \"demo\" : \"" + demo + "\",\n  \"talk\" : \"" + talk + "\"\n}\n");
    EXPECT_EQ((stdfs::status(f.file).permissions() & stdfs::perms::all),
              stdfs::perms::owner_read | stdfs::perms::owner_write);

    auto read = f.read();
    EXPECT_EQ(read, *second);
    const NativeDeckRegistryEntry* entry = read.entry("talk");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->registeredPath, talk);
    EXPECT_EQ(entry->canonicalRoot, talk);
    EXPECT_EQ(entry->canonicalPathSHA256, NativeDeckRegistry::sha256(platform::asBytes(talk)));
    struct stat st {};
    ::stat(talk.c_str(), &st);
    EXPECT_EQ(entry->rootInode, st.st_ino);

    // Registering what the registry already says writes nothing.
    auto same = f.registry.registerDeck("talk", talk, read);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->predecessor, read.predecessor);
    EXPECT_EQ(readText(f.file), bytes);

    // One folder, one slug.
    auto twice = f.registry.registerDeck("again", talk, read);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code(), "native-registry-root-already-registered");
    EXPECT_EQ(twice.error().description(), "this deck root is already registered as talk");
    EXPECT_EQ(readText(f.file), bytes);

    // A slug moves to another folder.
    const std::string other = f.deck("other");
    auto moved = f.registry.registerDeck("demo", other, read);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->entry("demo")->canonicalRoot, other);

    auto missing = f.registry.remove("nope", *moved);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "deck nope is not registered");
    auto fewer = f.registry.remove("demo", *moved);
    ASSERT_TRUE(fewer);
    auto none = f.registry.remove("talk", *fewer);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->slugs().empty());
    EXPECT_EQ(readText(f.file), "{\n\n}\n");
    EXPECT_TRUE(f.stages().empty());
}

TEST(NativeDeckRegistry, RegisteringNeedsTheCanonicalSpelling) {
    RegistryFixture f;
    const std::string talk = f.deck("talk");
    stdfs::create_directory_symlink(talk, stdfs::path(f.home) / "alias");
    auto linked = f.registry.registerDeck("talk", f.home + "/alias", f.read());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code(), "native-registry-deck-replaced");
    EXPECT_FALSE(stdfs::exists(f.file));
    auto missing = f.registry.registerDeck("x", f.home + "/missing", f.read());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "deck x is unavailable: No such file or directory");
    EXPECT_EQ(f.registry.registerDeck("", talk, f.read()).error().code(),
              "native-registry-invalid-slug");
}

TEST(NativeDeckRegistry, ResolvesEveryRegisteredFolder) {
    RegistryFixture f;
    const std::string talk = f.deck("talk");
    stdfs::create_directory_symlink(talk, stdfs::path(f.home) / "link");
    writeText(f.file, "{\"gone\":\"" + f.home + "/decks/gone\", \"linked\" : \"" + f.home +
                          "/link\", \"tilde\":\"~/nowhere\"}");
    ::chmod(f.file.c_str(), 0600);
    auto snapshot = f.read();
    ASSERT_EQ(snapshot.entries.size(), 1u);
    EXPECT_EQ(snapshot.entries[0].slug, "linked");
    EXPECT_EQ(snapshot.entries[0].registeredPath, f.home + "/link");
    EXPECT_EQ(snapshot.entries[0].canonicalRoot, talk);
    ASSERT_EQ(snapshot.unavailable.size(), 2u);
    EXPECT_EQ(snapshot.unavailable[0],
              (NativeDeckRegistryUnavailableEntry{"gone", f.home + "/decks/gone",
                                                  "No such file or directory"}));
    EXPECT_EQ(snapshot.unavailableEntry("tilde")->registeredPath, "~/nowhere");
    EXPECT_EQ(snapshot.slugs(), (std::vector<std::string>{"gone", "linked", "tilde"}));
    // An unavailable deck can be removed like any other.
    EXPECT_TRUE(f.registry.remove("gone", snapshot));
}

TEST(NativeDeckRegistry, RefusesADeckInsideThePrivateRecentHistoryRoot) {
    RegistryFixture f;
    const std::string inside = f.home + "/profile/recent-history/deck";
    stdfs::create_directories(inside);
    writeText(f.file, "{\"x\":\"" + inside + "\"}");
    ::chmod(f.file.c_str(), 0600);
    auto refused = f.registry.snapshot();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "recent-history-root-intersection");
}

TEST(NativeDeckRegistry, MalformedAndUnsafeRegistries) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path& file)> arrange;
        std::string code;
        std::string description;  // a prefix when it ends in ": "
    };
    const std::string notOwned =
        "the registry must be one app-owned regular file, not a link or directory";
    const Case cases[] = {
        {"empty file", [](const stdfs::path& file) { writeText(file, ""); },
         "native-registry-malformed", "the registry is not valid JSON: "},
        {"bare string", [](const stdfs::path& file) { writeText(file, "\"x\""); },
         "native-registry-malformed", "the registry is not valid JSON: "},
        {"array", [](const stdfs::path& file) { writeText(file, "[]"); },
         "native-registry-malformed",
         "the registry must be a JSON object whose keys and values are strings"},
        {"number value", [](const stdfs::path& file) { writeText(file, "{\"a\": 1}"); },
         "native-registry-malformed", "registry value for a is not a string"},
        {"empty key", [](const stdfs::path& file) { writeText(file, "{\"\": \"/x\"}"); },
         "native-registry-invalid-slug",
         "a registry key must be non-empty and contain no NUL scalar"},
        {"link",
         [](const stdfs::path& file) {
             writeText(file.string() + ".real", "{}");
             stdfs::create_symlink(file.string() + ".real", file);
         },
         "native-registry-unsafe", notOwned},
        {"two links",
         [](const stdfs::path& file) {
             writeText(file, "{}");
             stdfs::create_hard_link(file, file.string() + ".other");
         },
         "native-registry-unsafe", notOwned},
        {"group-writable",
         [](const stdfs::path& file) {
             writeText(file, "{}");
             ::chmod(file.c_str(), 0620);
         },
         "native-registry-unsafe", notOwned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryFixture f;
        c.arrange(f.file);
        if (!stdfs::is_symlink(f.file) && c.name != "group-writable") ::chmod(f.file.c_str(), 0600);
        auto refused = f.registry.snapshot();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), c.code);
        if (c.description.ends_with(": ")) {
            EXPECT_TRUE(refused.error().description().starts_with(c.description))
                << refused.error().description();
        } else {
            EXPECT_EQ(refused.error().description(), c.description);
        }
    }
}

TEST(NativeDeckRegistry, HostileNodesAtTheRegistryAreRefusedWithoutWaitingOrReadingThemWhole) {
    for (testing::HostileNode node : testing::kHostileNodes) {
        SCOPED_TRACE(testing::toString(node));
        RegistryFixture f;
        testing::plantHostileNode(node, f.file, "{}");
        if (node == testing::HostileNode::mode000) {
            // Owned by the reader, as its own registry would be: only the permission bits refuse.
            ASSERT_EQ(::chown(f.home.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(f.file.c_str(), kNobody, kNobody), 0);
        }
        auto child = testing::runReaderAgainst(node, f.file, [&] {
            auto refused = f.registry.snapshot();
            return !refused && refused.error().code() == "native-registry-unsafe";
        });
        EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally) << child;
    }
}

TEST(NativeDeckRegistry, ARegistryLargerThanItsFormatAllowsIsRefusedUnread) {
    RegistryFixture f;
    std::string padded = "{\"a\": \"" + std::string(NativeDeckRegistry::kMaxBytes, 'x') + "\"}";
    writeText(f.file, padded);
    ::chmod(f.file.c_str(), 0600);
    auto refused = f.registry.snapshot();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "native-registry-unsafe");
    EXPECT_EQ(refused.error().description(), "the registry is larger than 16 MiB");
}

TEST(NativeDeckRegistry, TheRegistryFolderMustBeOwnerControlled) {
    const std::string unsafe = "the registry directory must be one owner-controlled real directory";
    for (const auto& [name, arrange] :
         std::vector<std::pair<std::string, std::function<void(const std::string&)>>>{
             {"group-writable", [](const std::string& d) { ::chmod(d.c_str(), 0770); }},
             {"writable by others", [](const std::string& d) { ::chmod(d.c_str(), 0707); }},
             {"another owner",
              [](const std::string& d) { EXPECT_EQ(::chown(d.c_str(), kNobody, kNobody), 0); }},
         }) {
        SCOPED_TRACE(name);
        RegistryFixture f;
        arrange(f.home);
        auto refused = f.registry.snapshot();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "native-registry-unavailable");
        EXPECT_EQ(refused.error().description(), unsafe);
    }
    for (const std::string& path : {std::string("/"), std::string("/tmp/.."), std::string("")}) {
        auto refused = NativeDeckRegistry(path).snapshot();
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().kind, Kind::invalidRegistryPath) << path;
    }
}

TEST(NativeDeckRegistry, RecordedSpelling) {
    RegistryFixture f;
    stdfs::create_directory_symlink(f.home, f.home + "-alias");
    EXPECT_TRUE(NativeDeckRegistry::isRecordedSpelling(f.home + "/not-yet"));
    EXPECT_TRUE(NativeDeckRegistry::isRecordedSpelling(f.home + "/.dudodozo-registry.json"));
    EXPECT_FALSE(NativeDeckRegistry::isRecordedSpelling("relative/name"));
    EXPECT_FALSE(NativeDeckRegistry::isRecordedSpelling(f.home + "-alias/name"));
    EXPECT_FALSE(NativeDeckRegistry::isRecordedSpelling(f.home + "/name/"));
    EXPECT_FALSE(NativeDeckRegistry::isRecordedSpelling(f.home + "/missing/name"));
    stdfs::remove(f.home + "-alias");
}

TEST(NativeDeckRegistry, RemovalInventoryTracksTheFileItself) {
    RegistryFixture f;
    auto written = f.registry.registerDeck("talk", f.deck("talk"), f.read());
    ASSERT_TRUE(written);
    auto before = f.registry.removalInventory();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->slugs, std::set<std::string>{"talk"});
    EXPECT_EQ(std::count(before->revision.begin(), before->revision.end(), '/'), 5);
    // The same bytes in a new file are another revision.
    const std::string bytes = readText(f.file);
    writeText(f.home + "/copy", bytes);
    ::chmod((f.home + "/copy").c_str(), 0600);
    stdfs::rename(f.home + "/copy", f.file);
    auto after = f.registry.removalInventory();
    ASSERT_TRUE(after);
    EXPECT_NE(after->revision, before->revision);
}

TEST(NativeDeckRegistry, AWriterThatLostTheRaceIsRefused) {
    RegistryFixture f;
    const std::string talk = f.deck("talk");
    const std::string demo = f.deck("demo");
    const auto base = f.read();
    // Another process registers first, from the same snapshot.
    auto other = testing::runInChild([&] {
        return NativeDeckRegistry(f.file.string()).registerDeck("talk", talk, base).has_value();
    });
    ASSERT_EQ(other.ending, testing::ChildEnding::exitedNormally) << other;
    const std::string theirs = readText(f.file);
    auto late = f.registry.registerDeck("demo", demo, base);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), "native-registry-predecessor-changed");
    EXPECT_EQ(readText(f.file), theirs);
    EXPECT_TRUE(f.registry.registerDeck("demo", demo, f.read()));
}

TEST(NativeDeckRegistry, AWriterHoldingTheLockMakesReadersWait) {
    RegistryFixture f;
    ASSERT_TRUE(f.registry.registerDeck("talk", f.deck("talk"), f.read()));
    const std::string lockPath = f.file.string() + ".lock";
    testing::HeldInChild writer([&]() -> std::shared_ptr<void> {
        int fd = ::open(lockPath.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return nullptr;
        return std::make_shared<int>(fd);
    });
    ASSERT_TRUE(writer.held());
    auto reading = std::async(std::launch::async, [&] { return f.registry.snapshot(); });
    EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);
    writer.release();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(reading.get());
}

TEST(NativeDeckRegistry, StrayStagesAreSweptByTheNextMutation) {
    RegistryFixture f;
    const std::string stage = f.home + "/..dudodozo-registry.json.stage.";
    const std::string lower = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    writeText(stage + lower, "left by a crash");
    writeText(stage + "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "upper case");
    writeText(stage + "11111111-1111-4111-8111-111111111111", "two links");
    stdfs::create_hard_link(stage + "11111111-1111-4111-8111-111111111111", f.home + "/second");
    writeText(stage + "22222222-2222-4222-8222-222222222222", "another owner");
    ASSERT_EQ(::chown((stage + "22222222-2222-4222-8222-222222222222").c_str(), kNobody, kNobody),
              0);
    ASSERT_TRUE(f.registry.registerDeck("talk", f.deck("talk"), f.read()));
    EXPECT_FALSE(stdfs::exists(stage + lower));
    EXPECT_EQ(f.stages().size(), 3u);
}

TEST(NativeDeckRegistry, PublicationSurvivesACrashAtEveryStep) {
    RegistryFixture f;
    const std::string talk = f.deck("talk");
    const std::string demo = f.deck("demo");
    ASSERT_TRUE(f.registry.registerDeck("talk", talk, f.read()));
    const std::string oldBytes = readText(f.file);
    const std::string path = f.file.string();
    auto body = [&] {
        NativeDeckRegistry registry(path);
        auto base = registry.snapshot();
        return base && registry.registerDeck("demo", demo, *base).has_value();
    };
    auto steps = testing::countMutatingCalls(body);
    ASSERT_TRUE(steps) << steps.error();
    const std::string newBytes = readText(f.file);
    ASSERT_NE(newBytes, oldBytes);
    for (std::uint64_t n = 1; n <= *steps; ++n) {
        SCOPED_TRACE("crash before mutating call " + std::to_string(n));
        writeText(f.home + "/restore", oldBytes);
        ::chmod((f.home + "/restore").c_str(), 0600);
        stdfs::rename(f.home + "/restore", f.file);
        auto child = testing::runCrashingBefore(n, body);
        ASSERT_EQ(child.ending, testing::ChildEnding::crashedAtFailPoint) << child;
        const std::string now = readText(f.file);
        EXPECT_TRUE(now == oldBytes || now == newBytes);
        // The registry stays readable, and the next writer sweeps what the crash left.
        auto snapshot = f.read();
        ASSERT_TRUE(f.registry.registerDeck("demo", demo, snapshot));
        EXPECT_TRUE(f.stages().empty());
    }
}

// An I/O error at any step of a publication: it answers a failure or lands whole, the registry
// holds its old or new bytes, and the next writer lands and sweeps what the failure left.
TEST(NativeDeckRegistry, PublicationFailingAtEveryStepKeepsOldOrNew) {
    RegistryFixture f;
    const std::string talk = f.deck("talk");
    const std::string demo = f.deck("demo");
    ASSERT_TRUE(f.registry.registerDeck("talk", talk, f.read()));
    const std::string oldBytes = readText(f.file);
    const std::string path = f.file.string();
    auto body = [&] {
        NativeDeckRegistry registry(path);
        auto base = registry.snapshot();
        return base && registry.registerDeck("demo", demo, *base).has_value();
    };
    auto restore = [&] {
        writeText(f.home + "/restore", oldBytes);
        ::chmod((f.home + "/restore").c_str(), 0600);
        stdfs::rename(f.home + "/restore", f.file);
    };
    auto [steps, registered] = testing::countMutatingCallsHere(body);
    ASSERT_TRUE(registered);
    const std::string newBytes = readText(f.file);
    ASSERT_NE(newBytes, oldBytes);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        const int code = testing::injectedErrorAt(n);
        SCOPED_TRACE("error " + std::to_string(code) + " at mutating call " + std::to_string(n));
        restore();
        auto run = testing::runFailingAt(n, code, body);
        ASSERT_TRUE(run.injected);
        const std::string now = readText(f.file);
        if (run.succeeded) {
            EXPECT_EQ(now, newBytes);
        } else {
            EXPECT_TRUE(now == oldBytes || now == newBytes);
        }
        auto snapshot = f.read();
        ASSERT_TRUE(f.registry.registerDeck("demo", demo, snapshot));
        EXPECT_TRUE(f.stages().empty());
    }
}

}  // namespace
}  // namespace dudodozo
