// The runtime refresh end to end: what it proves, what it refuses, what it leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "deckservice/refresh/NativeRuntimePublisher.h"
#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RefreshFixture.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Fs.h"

namespace dudodozo {
namespace {

using testing::FolderState;
using testing::folderState;
using testing::RefreshFixture;
using testing::writeFile;
namespace stdfs = std::filesystem;
using Kind = NativeRuntimeRefreshOutcome::Kind;

class RefreshTest : public ::testing::Test {
  protected:
    void TearDown() override {
        NativeRuntimePublisher::mayWrite() = [](const std::string&) { return true; };
        platform::fs::failpoint::disarm();
    }
    // No journal, no stage, no marker: nothing of a transaction is pending.
    void expectNothingPending() {
        EXPECT_FALSE(stdfs::exists(f.deck() / ".dudodozo-runtime-syncing"));
        for (const auto& name : testing::entryNames(f.control()))
            EXPECT_TRUE(name == "native-runtime-refresh.lock" || name.starts_with("kept-")) << name;
    }
    std::string stampOf(const std::string& version, const testing::KitFiles& files) {
        std::map<std::string, std::string> digests;
        std::map<std::string, int> modes;
        for (const auto& [path, file] : files) {
            const std::string name = path.substr(std::string("template/").size());
            digests[name] = testing::sha256Text(file.first);
            modes[name] = file.second ? 493 : 420;
        }
        return testing::stampText(version, digests, modes);
    }
    RefreshFixture f;
};

TEST_F(RefreshTest, ADeckOnADriveThatCannotSaveIsRefusedBeforeAnythingIsOpened) {
    f.staleDeck();
    NativeRuntimePublisher::mayWrite() = [](const std::string&) { return false; };
    auto outcome = f.refresh();
    EXPECT_EQ(outcome, NativeRuntimeRefreshOutcome::refused(
                           "deck-volume-cannot-save",
                           "corvantis can\u2019t save changes to a deck on this drive."));
    EXPECT_FALSE(stdfs::exists(f.statePath()));
    EXPECT_FALSE(stdfs::exists(f.kitPath() + ".install.lock"));
    EXPECT_TRUE(f.adopt(f.deckPath()).isProved());

    NativeRuntimePublisher::mayWrite() = [](const std::string&) { return true; };
    std::string upper = f.kit.releaseSHA256;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    for (const std::string& expected : {upper, f.kit.releaseSHA256.substr(1)}) {
        auto malformed = NativeRuntimePublisher::refresh({.kitRoot = f.kitPath(),
                                                          .deckRoot = f.deckPath(),
                                                          .expectedReleaseManifestSHA256 = expected,
                                                          .stateRoot = f.statePath(),
                                                          .preparePreview = {}});
        EXPECT_EQ(malformed, NativeRuntimeRefreshOutcome::refused(
                                 "native-runtime-refresh-blocked",
                                 "the selected release identity is malformed"));
    }
}

TEST_F(RefreshTest, ACurrentDeckIsProvedWithoutWritingAnything) {
    f.kit = testing::writeRuntimeKit(f.kitPath());
    testing::installRuntime(f.kit, f.deckPath());
    const FolderState before = folderState(f.deck());
    int previews = 0;
    auto outcome = f.refresh([&](const platform::Bytes&) { ++previews; });
    ASSERT_EQ(outcome.kind, Kind::current) << outcome.detail;
    EXPECT_EQ(previews, 0);
    EXPECT_EQ(folderState(f.deck()), before);
    EXPECT_EQ(outcome.proof.deckRoot, stdfs::canonical(f.deck()).string());
    EXPECT_EQ(outcome.proof.releaseManifestSHA256, f.kit.releaseSHA256);
    EXPECT_EQ(outcome.proof.exactPaths,
              (std::vector<std::string>{"deck-runtime.js", "styles/deck.css", "tools/run.sh",
                                        ".deck-kit.json", ".dudodozo.json"}));
    EXPECT_TRUE(outcome.proof.verification.ownershipSHA256.size() == 64);
    expectNothingPending();

    // Other formatting of the same stamp is still current; a stamp with mode 0755 is rewritten.
    auto stamp = platform::parseJson(testing::readText(f.deck() / ".dudodozo.json")).value();
    writeFile(f.deck() / ".dudodozo.json", stamp.dump());
    EXPECT_EQ(f.refresh().kind, Kind::current);
    writeFile(f.deck() / ".dudodozo.json", stamp.dump(), 0755);
    auto rewritten = f.refresh();
    ASSERT_EQ(rewritten.kind, Kind::refreshed) << rewritten.detail;
    EXPECT_EQ(testing::modeOf(f.deck() / ".dudodozo.json"), 0644);
    EXPECT_EQ(testing::readText(f.deck() / ".dudodozo.json"),
              stampOf("1", testing::defaultRuntimeFiles()));
    expectNothingPending();
}

TEST_F(RefreshTest, AStaleDeckIsBroughtToTheReleaseAndRetiredMembersGo) {
    const FolderState old = f.staleDeck();
    std::vector<std::string> previews;
    auto outcome =
        f.refresh([&](const platform::Bytes& b) { previews.push_back(platform::toString(b)); });
    ASSERT_EQ(outcome.kind, Kind::refreshed) << outcome.detail;
    EXPECT_EQ(previews, std::vector<std::string>{"// runtime v2\n"});
    EXPECT_EQ(outcome.proof.version, "2");
    EXPECT_EQ(outcome.proof.exactPaths,
              (std::vector<std::string>{"deck-runtime.js", "extra/new.js", "styles/deck.css",
                                        "tools/run.sh", ".deck-kit.json", ".dudodozo.json"}));

    FolderState now = folderState(f.deck());
    EXPECT_EQ(now.at("deck-runtime.js").first, "// runtime v2\n");
    EXPECT_EQ(now.at("extra/new.js").first, "// new in release 2\n");
    EXPECT_FALSE(now.contains("tools/run.sh"));
    EXPECT_TRUE(stdfs::is_directory(f.deck() / "tools"));
    EXPECT_EQ(now.at("deck.html"), old.at("deck.html"));
    EXPECT_EQ(now.at(".dudodozo.json").first, stampOf("2", testing::secondReleaseFiles()));
    EXPECT_TRUE(NativeRuntimeVerifier::verifyCurrent(f.kitPath(), f.deckPath(), f.kit.releaseSHA256)
                    .isCurrent());
    expectNothingPending();
    EXPECT_EQ(f.refresh().kind, Kind::current);
}

TEST_F(RefreshTest, TheLegacyStampIsReplacedAndADeckWithoutStampNeedsExplicitAdoption) {
    f.staleDeck();
    stdfs::rename(f.deck() / ".dudodozo.json", f.deck() / ".deck-kit.json");
    auto legacy = f.refresh();
    ASSERT_EQ(legacy.kind, Kind::refreshed) << legacy.detail;
    EXPECT_FALSE(stdfs::exists(f.deck() / ".deck-kit.json"));
    EXPECT_TRUE(stdfs::exists(f.deck() / ".dudodozo.json"));

    stdfs::remove(f.deck() / ".dudodozo.json");
    EXPECT_EQ(f.refresh().detail,
              "no runtime provenance stamp exists; explicit adoption is required");

    const std::string stage = (f.temp / "stage").string();
    stdfs::create_directories(stage);
    auto adopted = f.adopt(stage);
    ASSERT_EQ(adopted.kind, Kind::refreshed) << adopted.detail;
    EXPECT_EQ(adopted.proof.deckRoot, stdfs::canonical(stage).string());
    EXPECT_TRUE(stdfs::exists(f.temp / "stage" / "deck-langs.json"));
    EXPECT_EQ(testing::modeOf(f.temp / "stage" / "deck-runtime.js"), 0644);

    const std::string foreign = (f.temp / "foreign").string();
    writeFile(f.temp / "foreign" / "deck-runtime.js", "// mine\n");
    EXPECT_EQ(f.adopt(foreign).detail,
              "runtime member deck-runtime.js contains local or unproven bytes");
}

TEST_F(RefreshTest, FilesTheUserChangedAreNeverReplaced) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path&)> edit;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"edited member",
         [](const stdfs::path& d) { writeFile(d / "deck-runtime.js", "// mine\n"); },
         "runtime member deck-runtime.js contains local or unproven bytes"},
        {"member made executable",
         [](const stdfs::path& d) {
             writeFile(d / "extra" / "new.js", "// new in release 2\n", 0755);
         },
         "runtime member extra/new.js contains local or unproven bytes"},
        {"shared member made executable",
         [](const stdfs::path& d) {
             writeFile(d / "styles" / "deck.css", "body { margin: 0 }\n", 0755);
         },
         "runtime member styles/deck.css contains a local or unproven mode"},
        {"edited retired member",
         [](const stdfs::path& d) { writeFile(d / "tools" / "run.sh", "echo mine\n", 0755); },
         "retired runtime member tools/run.sh contains local or unproven bytes"},
        {"retired member lost its execute bit",
         [](const stdfs::path& d) {
             writeFile(d / "tools" / "run.sh", "#!/bin/bash\necho run\n", 0644);
         },
         "retired runtime member tools/run.sh contains a local or unproven mode"},
        {"language table that is not an object",
         [](const stdfs::path& d) { writeFile(d / "deck-langs.json", "[]"); },
         "deck language table is not a JSON object"},
        {"a marker without a journal",
         [](const stdfs::path& d) { writeFile(d / ".dudodozo-runtime-syncing", "{}"); },
         "an unowned .dudodozo-runtime-syncing marker blocks native recovery"},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(f.temp.path());
        stdfs::create_directories(f.temp.path());
        f.staleDeck();
        c.edit(f.deck());
        const FolderState before = folderState(f.deck());
        auto outcome = f.refresh();
        EXPECT_EQ(outcome.code, "native-runtime-refresh-blocked") << c.name;
        EXPECT_EQ(outcome.detail, c.detail) << c.name;
        EXPECT_EQ(folderState(f.deck()), before) << c.name;
    }
}

TEST_F(RefreshTest, TheLanguageTableIsOnlyEverSeeded) {
    f.staleDeck();
    writeFile(f.deck() / "deck-langs.json", "{\"sk\": {}}");
    ASSERT_TRUE(f.refresh().isProved());
    EXPECT_EQ(testing::readText(f.deck() / "deck-langs.json"), "{\"sk\": {}}");

    stdfs::remove(f.deck() / "deck-langs.json");
    auto seeded = f.refresh();
    ASSERT_EQ(seeded.kind, Kind::refreshed) << seeded.detail;
    EXPECT_EQ(testing::readText(f.deck() / "deck-langs.json"),
              testing::readText(f.kitPath() + "/template/deck-langs.json"));
    EXPECT_EQ(seeded.proof.exactPaths[0], "deck-langs.json");
}

TEST_F(RefreshTest, AKitOrDeckReplacedDuringTheRunIsRefusedAndTheTransactionDiscarded) {
    const FolderState old = f.staleDeck();
    auto republished = f.refresh([&](const platform::Bytes&) {
        auto record = f.kit.record;
        record["releaseSequence"] = 9;
        testing::RuntimeKit other = f.kit;
        testing::rewriteRelease(other, record);
    });
    EXPECT_EQ(republished.detail,
              "dudodozo-release.json no longer matches the selected release identity");
    EXPECT_EQ(folderState(f.deck()), old);
    expectNothingPending();

    f.kit = testing::writeRuntimeKit(f.kitPath(), testing::secondReleaseFiles(), "2");
    auto replaced = f.refresh([&](const platform::Bytes&) {
        stdfs::rename(f.deck(), f.temp / "original");
        stdfs::copy(f.temp / "original", f.deck(), stdfs::copy_options::recursive);
    });
    EXPECT_EQ(replaced.detail, "selected deck root changed during native runtime refresh");
    EXPECT_EQ(folderState(f.temp / "original"), old);
}

TEST_F(RefreshTest, TwoRefreshesOfOneDeckRunOneAfterTheOther) {
    f.staleDeck();
    NativeRuntimeRefreshOutcome first, second;
    std::thread a([&] { first = f.refresh(); });
    std::thread b([&] { second = f.refresh(); });
    a.join();
    b.join();
    std::multiset<Kind> kinds{first.kind, second.kind};
    EXPECT_EQ(kinds, (std::multiset<Kind>{Kind::current, Kind::refreshed}))
        << first.detail << " / " << second.detail;
}

// Every mutating step of a refresh failing once in turn: the refresh answers, the deck holds
// exactly its old or its new runtime (a marker may stay for the next recovery), and the next
// refresh ends at the new runtime.
TEST_F(RefreshTest, AFailureAtAnyStepLeavesTheOldOrTheNewDeckAndTheNextRefreshWorks) {
    const FolderState old = f.staleDeck();
    const FolderState expected = f.refreshedState();
    const stdfs::path pristine = f.temp / "pristine";
    stdfs::copy(f.deck(), pristine, stdfs::copy_options::recursive);
    const auto restart = [&] {
        stdfs::remove_all(f.deck());
        stdfs::remove_all(f.statePath());
        stdfs::copy(pristine, f.deck(), stdfs::copy_options::recursive);
    };
    platform::fs::failpoint::resetCount();
    ASSERT_TRUE(f.refresh().isProved());
    const std::uint64_t steps = platform::fs::failpoint::mutatingCalls();
    ASSERT_GT(steps, 20u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        restart();
        ASSERT_EQ(folderState(f.deck()), old);
        platform::fs::failpoint::armFailureAt(n, n % 2 ? EIO : ENOSPC);
        auto outcome = f.refresh();
        platform::fs::failpoint::disarm();
        FolderState now = folderState(f.deck());
        now.erase(".dudodozo-runtime-syncing");
        EXPECT_TRUE(now == old || now == expected) << "step " << n << ": " << outcome.detail;
        auto next = f.refresh();
        EXPECT_TRUE(next.isProved()) << "step " << n << ": " << next.detail;
        EXPECT_EQ(folderState(f.deck()), expected) << "step " << n;
    }
}

}  // namespace
}  // namespace dudodozo
