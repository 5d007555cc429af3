#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "install/DeckRuntimeSyncPairGuard.h"
#include "install/DeckRuntimeSyncRunner.h"
#include "install/KitFixture.h"
#include "platform/Dispatch.h"
#include "support/TempDir.h"

namespace dudodozo {

void PrintTo(const DeckRuntimeSyncOutcome& o, std::ostream* out) {
    *out << (o.kind == DeckRuntimeSyncOutcome::Kind::ready ? "ready(" + o.status
                                                           : "refused(" + o.code + ", " + o.detail)
         << ")";
}

namespace {

namespace stdfs = std::filesystem;
using platform::asBytes;
using testing::KitSpec;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Outcome = DeckRuntimeSyncOutcome;

Outcome classify(int exit, const std::string& out, const std::string& err,
                 const std::string& deck = "/decks/a") {
    return DeckRuntimeSyncClassifier::classify(exit, asBytes(out), asBytes(err), deck);
}

TEST(DeckRuntimeSyncClassifierTest, VerdictsAndRefusals) {
    struct Case {
        const char* name;
        int exit;
        std::string out, err;
        Outcome expected;
    };
    const std::string tail = std::string(10, 'x') + std::string(4000, 'y');
    const Case cases[] = {
        {"current", 0, R"({"ok":true,"status":"current","deck":"/decks/a"})", "",
         Outcome::ready("current")},
        {"refreshed", 0, R"({"ok":true,"status":"refreshed","deck":"/decks/a/"})", "",
         Outcome::ready("refreshed")},
        {"another deck", 0, R"({"ok":true,"status":"current","deck":"/decks/b"})", "",
         Outcome::refused("runtime-sync-deck-mismatch",
                          "kit-sync result is not bound to the requested deck path")},
        {"refreshed but failing", 1, R"({"ok":true,"status":"refreshed","deck":"/decks/a"})", "",
         Outcome::refused("runtime-sync-refreshed", "kit-sync refused with refreshed (exit 1)")},
        {"two words and a mark", 3, R"({"ok":false,"status":"not ready!","detail":"later"})", "",
         Outcome::refused("runtime-sync-not-ready-", "later")},
        {"detail from stderr", 2, R"({"ok":false,"status":"busy"})", "  locked  \n",
         Outcome::refused("runtime-sync-busy", "locked")},
        {"empty status", 0, R"({"ok":true,"status":""})", "",
         Outcome::refused("runtime-sync-protocol", R"({"ok":true,"status":""})")},
        {"blank stderr hides stdout", 9, "", "   ",
         Outcome::refused("runtime-sync-protocol",
                          "kit-sync returned no complete JSON result (exit 9)")},
        {"stdout used when stderr is empty", 1, "Traceback: boom\n", "",
         Outcome::refused("runtime-sync-protocol", "Traceback: boom")},
        {"trailing text", 0, R"({"ok":true,"status":"current","deck":"/decks/a"} extra)", "",
         Outcome::refused("runtime-sync-protocol",
                          R"({"ok":true,"status":"current","deck":"/decks/a"} extra)")},
        {"long stderr", 1, "", tail,
         Outcome::refused("runtime-sync-protocol", std::string(4000, 'y'))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify(c.exit, c.out, c.err), c.expected) << c.name;
}

TEST(DeckRuntimeSyncClassifierTest, TheDeckIsComparedWithLinksResolved) {
    TempDir dir("sync");
    stdfs::create_directories(dir / "real");
    stdfs::create_directory_symlink(dir / "real", dir / "link");
    std::string out = R"({"ok":true,"status":"current","deck":")" + dir.str() + "/link\"}";
    EXPECT_EQ(classify(0, out, "", dir.str() + "/real"), Outcome::ready("current"));
}

class DeckRuntimeSync : public ::testing::Test {
  protected:
    TempDir dir{"sync"};
    std::string kit = dir.str() + "/kit";
    std::string deck = dir.str() + "/deck";
    std::string journal = dir.str() + "/support/Dudodozo/install-pair.json";
    KitInstaller::ReleaseSnapshot release;

    void SetUp() override {
        KitSpec spec;
        spec.files["kit-sync.py"] = {
            readText(std::string(CORVANTIS_SOURCE_DIR) + "/toolkit/kit-sync.py"), true};
        spec.files["template/deck-runtime.js"] = {"// runtime v1\n", false};
        release = testing::writeKit(kit, spec);
        writeText(stdfs::path(deck) / "deck.html",
                  "<section class=\"slide\" data-id=\"a\"></section>");
        DeckRuntimeSyncRunner::pairJournalPath() = journal;
    }
    void TearDown() override {
        DeckRuntimeSyncRunner::mayWrite() = [](const std::string&) { return true; };
        DeckRuntimeSyncRunner::pairJournalPath() = DeckRuntimeSyncPairGuard::canonicalJournalPath();
    }

    std::optional<Outcome> sync(const std::string& manifest) {
        std::optional<Outcome> got;
        DeckRuntimeSyncRunner::sync(kit, deck, dir.str() + "/registry.json", manifest,
                                    [&](Outcome o) { got = o; });
        platform::MainQueue::shared().runUntil([&] { return got.has_value(); },
                                               std::chrono::seconds(30));
        return got;
    }
    std::optional<Outcome> sync() { return sync(release.manifestSHA256); }

    std::string guardCode() {
        auto r = DeckRuntimeSyncPairGuard::acquireAndValidate(kit, release.manifestSHA256, journal);
        return r ? "" : r.error().code + ": " + r.error().detail;
    }
};

TEST_F(DeckRuntimeSync, TheScriptRefreshesThenFindsTheRuntimeCurrent) {
    auto first = sync();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Outcome::ready("refreshed")) << first->code << " " << first->detail;
    EXPECT_EQ(readText(stdfs::path(deck) / "deck-runtime.js"), "// runtime v1\n");
    EXPECT_EQ(sync(), Outcome::ready("current"));
}

TEST_F(DeckRuntimeSync, ADeckThatCannotSaveIsRefusedBeforeSyncReturns) {
    DeckRuntimeSyncRunner::mayWrite() = [](const std::string&) { return false; };
    std::optional<Outcome> got;
    DeckRuntimeSyncRunner::sync(kit, deck, "", release.manifestSHA256, [&](Outcome o) { got = o; });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Outcome::refused("deck-volume-cannot-save",
                                     "corvantis can\u2019t save changes to a deck on this drive."));
}

TEST_F(DeckRuntimeSync, AnUnfinishedPairInstallStopsTheSync) {
    writeText(journal, "{}");
    EXPECT_EQ(sync(),
              Outcome::refused("runtime-sync-pair-unresolved",
                               "the app/kit pair journal must converge before runtime sync"));
    EXPECT_FALSE(stdfs::exists(stdfs::path(deck) / "deck-runtime.js"));
}

TEST_F(DeckRuntimeSync, TheSelectedToolkitMustBeUnchanged) {
    EXPECT_EQ(guardCode(), "");
    EXPECT_EQ(sync(std::string(64, '0'))->detail,
              "selected release changed or no longer declares kit-sync.py");

    ::chmod((kit + "/kit-sync.py").c_str(), 0644);
    EXPECT_EQ(guardCode(),
              "runtime-sync-selected-kit-changed: kit-sync.py bytes or executable mode "
              "changed after selected preflight");
    ::chmod((kit + "/kit-sync.py").c_str(), 0755);

    // An identical record behind a link is still refused.
    stdfs::rename(kit + "/dudodozo-release.json", dir.str() + "/record.json");
    stdfs::create_symlink(dir.str() + "/record.json", kit + "/dudodozo-release.json");
    EXPECT_EQ(guardCode(),
              "runtime-sync-selected-kit-changed: selected release manifest is not a "
              "regular file");
}

TEST_F(DeckRuntimeSync, AKitWithoutItsRuntimeRefusesThroughTheScript) {
    stdfs::remove(kit + "/template/deck-runtime.js");
    auto got = sync();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, "runtime-sync-kit-runtime-missing");
}

}  // namespace
}  // namespace dudodozo
