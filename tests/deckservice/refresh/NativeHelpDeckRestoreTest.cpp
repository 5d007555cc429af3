// The help deck restore: the demo put back exactly as the release ships it, everything else set
// aside in a dated recovery folder, and every failure leaving the demo as it was or saying where
// its items are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "deckservice/refresh/HelpDeckFixture.h"
#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "store/transaction/FileStoreRecovery.h"
#include "support/CrashHarness.h"

namespace dudodozo::NativeHelpDeckRestore {
namespace {

using testing::FolderState;
using testing::HelpDeckFixture;
using testing::writeFile;
namespace stdfs = std::filesystem;
using platform::Json;
using Kind = NativeHelpDeckRestoreFailure::Kind;

std::string sha(const std::string& text) {
    return testing::sha256Text(text);
}

class RestoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        f.shipDeck();
        auto first = restore(f.request());
        ASSERT_TRUE(first) << first.error().description();
        shipped = f.deckFiles();
    }
    FolderState withoutMarks(FolderState state) const {
        state.erase(".dudodozo/private-marks.json");
        return state;
    }
    HelpDeckFixture f;
    FolderState shipped;
};

TEST_F(RestoreTest, AnUntouchedDemoIsRestoredWithoutARecoveryFolder) {
    EXPECT_EQ(shipped.at("deck.html").first, testing::starterSource());
    EXPECT_EQ(shipped.at("AGENTS.md").first, "# agents\n");
    EXPECT_EQ(shipped.at("assets/logo.svg").second, 0644);
    EXPECT_TRUE(shipped.contains("deck-presented.html"));
    EXPECT_TRUE(shipped.contains("notes-en.js"));
    // The example marks, bound to this demo and its deck.html.
    auto marks = platform::parseJson(shipped.at(".dudodozo/private-marks.json").first).value();
    EXPECT_EQ(marks["version"], 2);
    struct stat st {};
    ASSERT_EQ(::stat(f.deckPath().c_str(), &st), 0);
    EXPECT_EQ(marks["rootInode"], std::to_string(st.st_ino));
    EXPECT_EQ(marks["slides"]["practice-draft"]["annotation"]["baseRevision"],
              sha(testing::starterSource()));
    EXPECT_EQ(marks["slides"]["practice-draft"]["exampleRevision"], 2);

    auto again = restore(f.request());
    ASSERT_TRUE(again) << again.error().description();
    EXPECT_FALSE(again->recoveryPath);
    EXPECT_FALSE(again->recovery);
    EXPECT_TRUE(again->clearedPaths.empty());
    EXPECT_TRUE(again->keptVersions.empty());
    EXPECT_FALSE(again->exampleMarksMissing);
    EXPECT_EQ(again->deckRoot, f.deckPath());
    EXPECT_EQ(again->exactPaths,
              (std::vector<std::string>{"AGENTS.md", "DESIGN.md", "assets/logo.svg",
                                        "deck-presented.html", "deck.html", "hidden-slides.js",
                                        "notes-en.js", "presenter-notes-EN.md"}));
    EXPECT_TRUE(f.recoveryFolders().empty());
    EXPECT_EQ(f.deckFiles(), shipped);
}

TEST_F(RestoreTest, TheUsersChangesGoToADatedRecoveryFolderAndTheDemoComesBackAsShipped) {
    writeFile(f.deck() / "deck.html", testing::starterSource(4) + "<!-- mine -->\n");
    writeFile(f.deck() / "mine.txt", "my notes");
    writeFile(f.deck() / ".dudodozo" / "feedback.json", "{\"captures\": [1]}");
    writeFile(f.deck() / "assets" / "photo.png", "my photo");
    writeFile(f.deck() / "assets" / ".git" / "HEAD", "nested");
    writeFile(f.deck() / ".git" / "HEAD", "ref: refs/heads/main\n");
    writeFile(f.deck() / ".DS_Store", "x");
    writeFile(f.deck() / "presenter-notes-EN.md", "## welcome\nMy words.\n", 0600);

    auto proof = restore(f.request());
    ASSERT_TRUE(proof) << proof.error().description();
    ASSERT_TRUE(proof->recoveryPath);
    const stdfs::path recovery = *proof->recoveryPath;
    EXPECT_TRUE(recovery.filename().string().starts_with("demo slideshow cleared "));
    EXPECT_EQ(recovery.parent_path(), stdfs::path(f.root) / "decks");
    EXPECT_EQ(testing::modeOf(recovery), 0700);
    EXPECT_EQ(proof->clearedPaths, (std::vector<std::string>{".dudodozo", "assets/.git",
                                                             "assets/photo.png", "mine.txt"}));
    EXPECT_EQ(proof->keptVersions,
              (std::vector<std::string>{"deck.html", "presenter-notes-EN.md"}));

    FolderState now = f.deckFiles();
    EXPECT_EQ(now.erase(".DS_Store"), 1u);
    EXPECT_EQ(now.at(".git/HEAD").first, "ref: refs/heads/main\n");
    // The store's private git exclusions may have joined the deck's own git folder.
    std::erase_if(now, [](const auto& entry) { return entry.first.starts_with(".git/"); });
    EXPECT_EQ(now, shipped);
    const stdfs::path demoFiles = recovery / "Demo files";
    EXPECT_EQ(testing::readText(demoFiles / "mine.txt"), "my notes");
    EXPECT_EQ(testing::readText(demoFiles / "assets" / "photo.png"), "my photo");
    EXPECT_EQ(testing::readText(demoFiles / "assets" / ".git" / "HEAD"), "nested");
    EXPECT_EQ(testing::readText(demoFiles / ".dudodozo" / "feedback.json"), "{\"captures\": [1]}");
    EXPECT_EQ(testing::readText(demoFiles / "deck.html"),
              testing::starterSource(4) + "<!-- mine -->\n");
    EXPECT_EQ(testing::readText(demoFiles / "presenter-notes-EN.md"), "## welcome\nMy words.\n");
    EXPECT_TRUE(stdfs::is_directory(recovery / "corvantis records"));
    EXPECT_NE(testing::readText(recovery / "About this folder.txt")
                  .find("Nothing was deleted. Restore puts the demo back as it shipped"),
              std::string::npos);

    auto record = platform::parseJson(testing::readText(recovery / "Restore record.json")).value();
    EXPECT_EQ(record["schema"], "dudodozo-demo-restore-record-1");
    EXPECT_EQ(record["state"], "restored");
    EXPECT_EQ(record["moved"][3], (Json{{"from", "mine.txt"}, {"to", "Demo files/mine.txt"}}));
    EXPECT_EQ(record["kept"].size(), 2u);
    EXPECT_FALSE(record.contains("putBack"));
    EXPECT_NE(testing::readText(recovery / "Restore record.json").find("Demo files\\/mine.txt"),
              std::string::npos);

    // A second restore in the same minute needs a second name.
    writeFile(f.deck() / "more.txt", "more");
    auto second = restore(f.request());
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_EQ(*second->recoveryPath, recovery.string() + " 2");
}

TEST_F(RestoreTest, ReleaseFaultsAreRefusedBeforeTheDemoIsTouched) {
    writeFile(f.deck() / "mine.txt", "mine");
    const FolderState before = f.deckFiles();
    struct Case {
        std::string name;
        std::function<void(HelpDeckFixture&, RestoreRequest&)> change;
        std::string detail;
    };
    const auto rewrite = [](HelpDeckFixture& fx, const std::function<void(Json&)>& edit) {
        Json record = fx.kit.record;
        edit(record);
        testing::rewriteRelease(fx.kit, record);
    };
    const std::vector<Case> cases = {
        {"release digest",
         [](HelpDeckFixture&, RestoreRequest& r) {
             r.expectedReleaseManifestSHA256.back() =
                 r.expectedReleaseManifestSHA256.back() == 'a' ? 'b' : 'a';
         },
         "dudodozo-release.json does not match the selected release authority"},
        {"starter mode",
         [&](HelpDeckFixture& fx, RestoreRequest& r) {
             rewrite(fx, [](Json& rec) {
                 rec["runtimeManifest"]["files"]["starter/hidden-slides.js"]["mode"] = 493;
             });
             r.expectedReleaseManifestSHA256 = fx.kit.releaseSHA256;
         },
         "bundled help-deck member hidden-slides.js fails release validation"},
        {"missing starter member",
         [](HelpDeckFixture& fx, RestoreRequest&) {
             stdfs::remove(fx.kitPath() + "/starter/hidden-slides.js");
         },
         "the selected release's help-deck inventory is incomplete or unsupported"},
        {"missing release input",
         [](HelpDeckFixture& fx, RestoreRequest&) {
             stdfs::remove(fx.kitPath() + "/template/deck-langs.json");
         },
         "cannot open bundled help-deck member template/deck-langs.json"},
        {"a starter member the release may not ship",
         [&](HelpDeckFixture& fx, RestoreRequest& r) {
             writeFile(fx.kitPath() + "/starter/DESIGN.md", "x");
             rewrite(fx, [](Json& rec) {
                 rec["runtimeManifest"]["files"]["starter/DESIGN.md"] = {{"sha256", sha("x")},
                                                                         {"mode", 420}};
             });
             r.expectedReleaseManifestSHA256 = fx.kit.releaseSHA256;
         },
         "the selected release's help-deck inventory is incomplete or unsupported"},
        {"changed document",
         [](HelpDeckFixture& fx, RestoreRequest&) {
             writeFile(fx.kitPath() + "/DESIGN.md", "# other\n");
         },
         "release-owned help-deck document DESIGN.md changed"},
        {"plan without the presented deck",
         [](HelpDeckFixture&, RestoreRequest& r) {
             auto inner = r.initializeDerivedWithReleaseInputs;
             r.initializeDerivedWithReleaseInputs = [inner](const auto& s, const auto& i) {
                 auto plan = inner(s, i);
                 plan->erase("deck-presented.html");
                 return plan;
             };
         },
         "native help-deck derivation returned an incomplete or unsafe plan"},
        {"plan with a path outside the release",
         [](HelpDeckFixture&, RestoreRequest& r) {
             auto inner = r.initializeDerivedWithReleaseInputs;
             r.initializeDerivedWithReleaseInputs = [inner](const auto& s, const auto& i) {
                 auto plan = inner(s, i);
                 (*plan)["extra.js"] = platform::toBytes("x");
                 return plan;
             };
         },
         "native help-deck derivation returned an incomplete or unsafe plan"},
        {"plan rewriting a starter member",
         [](HelpDeckFixture&, RestoreRequest& r) {
             auto inner = r.initializeDerivedWithReleaseInputs;
             r.initializeDerivedWithReleaseInputs = [inner](const auto& s, const auto& i) {
                 auto plan = inner(s, i);
                 (*plan)["hidden-slides.js"] = platform::toBytes("changed");
                 return plan;
             };
         },
         "native help-deck derivation altered release-owned source bytes"},
        {"derivation refused",
         [](HelpDeckFixture&, RestoreRequest& r) {
             r.initializeDerivedWithReleaseInputs = [](const auto&, const auto&)
                 -> std::expected<std::map<std::string, platform::Bytes>, std::string> {
                 return std::unexpected(std::string("runtime said no"));
             };
         },
         "native help-deck derivation refused: runtime said no"},
    };
    for (const auto& c : cases) {
        HelpDeckFixture fx;
        fx.shipDeck();
        writeFile(fx.deck() / "mine.txt", "mine");
        RestoreRequest r = fx.request();
        c.change(fx, r);
        auto result = restore(r);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, Kind::source) << c.name;
        EXPECT_EQ(result.error().detail(), c.detail) << c.name;
        EXPECT_EQ(testing::readText(fx.deck() / "mine.txt"), "mine") << c.name;
        EXPECT_TRUE(fx.recoveryFolders().empty()) << c.name;
    }
    EXPECT_EQ(f.deckFiles(), before);
}

TEST_F(RestoreTest, TheRegistryAndTheSourceMustStillBeTheOnesTheCallerSaw) {
    RestoreRequest stale = f.request();
    writeFile(f.root + "/decks/other/deck.html", "x");
    auto moved = NativeDeckRegistry(f.registryPath())
                     .registerDeck("other", f.root + "/decks/other", f.registry());
    ASSERT_TRUE(moved);
    auto refused = restore(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(),
              "[native-help-restore-destination-changed] the strict starter registry authority "
              "changed before restore");

    stdfs::rename(f.deck() / "deck.html", f.deck() / "deck-v0.1.html");
    auto otherSource = restore(f.request());
    ASSERT_FALSE(otherSource);
    EXPECT_EQ(otherSource.error().detail(),
              "the managed help deck no longer selects exact deck.html source");
}

TEST_F(RestoreTest, AFailedTransactionPutsTheMovedItemsBackOrSaysWhereTheyAre) {
    writeFile(f.deck() / "mine.txt", "mine");
    writeFile(f.deck() / "deck.html", "<section data-id=\"x\"></section>");
    const FolderState before = f.deckFiles();

    RestoreRequest refusedBoundary = f.request();
    refusedBoundary.prepareFreshHistoryBoundary =
        [](const auto&) -> std::expected<HistorySettle, std::string> {
        return std::unexpected(std::string("boom"));
    };
    auto boundary = restore(refusedBoundary);
    ASSERT_FALSE(boundary);
    EXPECT_EQ(boundary.error().kind, Kind::transaction);
    EXPECT_EQ(boundary.error().detail(),
              "the fresh Demo Undo boundary could not be prepared: boom");
    EXPECT_EQ(f.deckFiles(), before);
    EXPECT_TRUE(f.recoveryFolders().empty());

    // The store refuses (deck.html changed under it) and mine.txt cannot go back.
    RestoreRequest raced = f.request();
    bool settledLanded = true;
    raced.prepareFreshHistoryBoundary =
        [&](const auto&) -> std::expected<HistorySettle, std::string> {
        writeFile(f.deck() / "deck.html", "<section data-id=\"y\"></section>");
        writeFile(f.deck() / "mine.txt", "taken meanwhile");
        return HistorySettle([&](bool landed) -> std::expected<void, std::string> {
            settledLanded = landed;
            return {};
        });
    };
    auto kept = restore(raced);
    ASSERT_FALSE(kept);
    EXPECT_FALSE(settledLanded);
    EXPECT_EQ(kept.error().kind, Kind::itemsKept);
    ASSERT_TRUE(kept.error().keptRecovery());
    EXPECT_TRUE(kept.error().detail().ends_with("; items Restore could not put back are in " +
                                                *kept.error().keptRecovery()));
    EXPECT_FALSE(kept.error().keptAfterInterruption());
    EXPECT_EQ(kept.error().keptItems().setAside, std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(kept.error().keptItems().earlierVersions, std::vector<std::string>{"deck.html"});
    const stdfs::path recovery = *kept.error().keptRecovery();
    EXPECT_EQ(testing::readText(recovery / "Demo files" / "mine.txt"), "mine");
    auto record = platform::parseJson(testing::readText(recovery / "Restore record.json")).value();
    EXPECT_EQ(record["state"], "kept");
    EXPECT_EQ(record["leftHere"][0]["from"], "deck.html");
    EXPECT_EQ(record["leftHere"][1]["from"], "mine.txt");
    EXPECT_TRUE(record["moved"].empty() || record["moved"][0]["from"] == "mine.txt");
    EXPECT_EQ(testing::readText(f.deck() / "deck.html"), "<section data-id=\"y\"></section>");
}

TEST(RestoreClearance, WhatStaysAndWhatMoves) {
    HelpDeckFixture f;
    f.shipDeck();
    stdfs::remove_all(f.deck() / "assets");
    writeFile(f.deck() / "assets", "a file where a folder ships");
    writeFile(f.deck() / ".dudodozo.json", "{}");
    writeFile(f.deck() / ".dudodozo-journal", "{}");
    stdfs::create_directories(f.deck() / ".dudodozo");
    auto deck = captureRoot(f.deckPath(), Failure::destination("x")).value();
    auto fd = openRoot(deck, Failure::destination("x")).value();
    const std::set<std::string> shipped{"deck.html", "assets/logo.svg"};
    auto plan = clearancePlan(fd.get(), deck, shipped, std::nullopt).value();
    EXPECT_TRUE(std::find(plan.begin(), plan.end(), "assets") != plan.end());
    // An empty private folder is not a shipped feedback store: it moves too.
    EXPECT_TRUE(std::find(plan.begin(), plan.end(), ".dudodozo") != plan.end());
    EXPECT_TRUE(std::find(plan.begin(), plan.end(), ".dudodozo.json") == plan.end());
    EXPECT_TRUE(std::find(plan.begin(), plan.end(), ".dudodozo-journal") == plan.end());
    EXPECT_EQ(parentDirectories("a/b/c"), (std::vector<std::string>{"a", "a/b"}));
    EXPECT_TRUE(parentDirectories("a").empty());
    for (const char* leaf : {"", ".", "..", "a/b", "a\\b"})
        EXPECT_FALSE(safeLeaf(leaf)) << leaf;
    EXPECT_FALSE(safeRelativePath(".git"));
    EXPECT_FALSE(safeRelativePath(".git/config"));
    EXPECT_FALSE(safeRelativePath("a//b"));
    EXPECT_TRUE(safeRelativePath("assets/logo.png"));

    // Moves and exclusive writes never replace a name.
    writeFile(f.deck() / "one.txt", "1");
    stdfs::create_directories(f.temp / "other");
    writeFile(f.temp / "other" / "one.txt", "other");
    auto other = platform::fs::open((f.temp / "other").string(), O_RDONLY | O_DIRECTORY).value();
    EXPECT_FALSE(moveItem("one.txt", fd.get(), other.get(), false));
    EXPECT_EQ(testing::readText(f.deck() / "one.txt"), "1");
    EXPECT_FALSE(writeHeld(other.get(), "one.txt", platform::asBytes("new"), false));
    EXPECT_TRUE(writeHeld(other.get(), "one.txt", platform::asBytes("new"), true));
    EXPECT_EQ(testing::readText(f.temp / "other" / "one.txt"), "new");
    EXPECT_EQ(testing::entryNames(f.temp / "other"), std::vector<std::string>{"one.txt"});
}

TEST(RestoreInventory, TheStarterInventoryAndThePlannedOutputs) {
    const auto inventory = [](std::vector<std::string> names) {
        Json files = Json::object();
        for (const auto& n : names)
            files["starter/" + n] = Json::object();
        files["template/deck-runtime.js"] = Json::object();
        return declaredInventory(files);
    };
    EXPECT_EQ(inventory({"deck.html", "a/b/c/d.png"}).value(),
              (std::vector<std::string>{"a/b/c/d.png", "deck.html"}));
    for (const auto& bad :
         std::vector<std::vector<std::string>>{{"a.png"},
                                               {"deck.html", "a/b/c/d/e.png"},
                                               {"deck.html", ".hidden"},
                                               {"deck.html", "notes-en.js"},
                                               {"deck.html", "AGENTS.md"},
                                               {"deck.html", "deck-presented.html"},
                                               {"deck.html", "a", "a/b"},
                                               {"deck.html", std::string(256, 'x')},
                                               {"deck.html", "a\\b"}}) {
        EXPECT_FALSE(inventory(bad)) << bad.back();
    }
    std::map<std::string, platform::Bytes> bundled{
        {"deck.html", {}}, {"presenter-notes-EN.md", {}}, {"presenter-notes-.md", {}}};
    EXPECT_EQ(plannedDerivedPaths(bundled, std::nullopt).value(),
              (std::set<std::string>{"deck-presented.html", "notes-en.js"}));
    EXPECT_EQ(
        plannedDerivedPaths(bundled, platform::toBytes(
                                         R"({"_c": {"file": "deck.html"}, "sk": {"file": "x.md"},
                                                   "en": {"file": "presenter-notes-EN.md"}})"))
            .value(),
        (std::set<std::string>{"deck-presented.html", "notes-en.js"}));
    EXPECT_EQ(plannedDerivedPaths(bundled, platform::toBytes("[]")).error().detail(),
              "release-owned native derivation input template/deck-langs.json is invalid");
    EXPECT_EQ(runtimeMembers(Json{{"template/deck-runtime.js", 1},
                                  {"template/kit-manifest.json", 1},
                                  {"template/.git/x", 1},
                                  {"template/t/b.py", 1},
                                  {"starter/x", 1}}),
              (std::set<std::string>{"deck-runtime.js"}));
}

// A restore crashed at every mutating step: after the store's recovery every file the restore
// writes holds its old or its new bytes, all from one side, and nothing of the user's is lost: it
// is in the demo or in the recovery folder.
TEST(RestoreCrash, RecoveryAfterACrashAtAnyStepEndsAtTheOldOrTheNewDemo) {
    HelpDeckFixture f(testing::smallHelpDeckKitFiles());
    f.shipDeck();
    writeFile(f.deck() / "deck.html", "<section data-id=\"mine\"></section>");
    writeFile(f.deck() / "mine" / "notes.txt", "my notes");
    const FolderState before = f.deckFiles();
    const stdfs::path pristine = f.temp / "pristine";
    stdfs::copy(f.deck(), pristine, stdfs::copy_options::recursive);
    const auto body = [&] { return restore(f.request()).has_value(); };
    auto steps = testing::countMutatingCalls(body);
    ASSERT_TRUE(steps) << steps.error();
    HelpDeckFixture clean(testing::smallHelpDeckKitFiles());
    clean.shipDeck();
    ASSERT_TRUE(restore(clean.request()));
    FolderState after = clean.deckFiles();
    after.erase(".dudodozo/private-marks.json");
    const std::vector<std::string> written = {"AGENTS.md", "DESIGN.md",   "deck-presented.html",
                                              "deck.html", "notes-en.js", "presenter-notes-EN.md"};
    for (std::uint64_t n = 1; n <= *steps; ++n) {
        for (const auto& name : f.recoveryFolders())
            stdfs::remove_all(stdfs::path(f.root) / "decks" / name);
        stdfs::remove_all(f.deck());
        stdfs::copy(pristine, f.deck(), stdfs::copy_options::recursive);
        auto child = testing::runCrashingBefore(n, body);
        ASSERT_EQ(child.ending, testing::ChildEnding::crashedAtFailPoint)
            << "step " << n << ": " << child;
        auto recovered = FileStore::recoverTransaction(f.deckPath(), std::nullopt, std::nullopt);
        EXPECT_TRUE(recovered.completed) << "step " << n << ": " << recovered.error.value_or("");
        FolderState now = f.deckFiles();
        bool allOld = true, allNew = true;
        for (const auto& path : written) {
            auto was = before.find(path);
            auto is = now.find(path);
            const bool sameAsOld = (was == before.end()) == (is == now.end()) &&
                                   (is == now.end() || is->second.first == was->second.first);
            const bool sameAsNew = is != now.end() && is->second.first == after.at(path).first;
            allOld = allOld && sameAsOld;
            allNew = allNew && sameAsNew;
        }
        EXPECT_TRUE(allOld || allNew) << "step " << n;
        // The user's notes and earlier deck.html are in the demo or in the recovery folder.
        bool notesKept = now.contains("mine/notes.txt");
        bool sourceKept = now.at("deck.html").first == "<section data-id=\"mine\"></section>";
        for (const auto& name : f.recoveryFolders()) {
            const stdfs::path demoFiles = stdfs::path(f.root) / "decks" / name / "Demo files";
            notesKept = notesKept || stdfs::exists(demoFiles / "mine" / "notes.txt");
            sourceKept = sourceKept || (stdfs::exists(demoFiles / "deck.html") &&
                                        testing::readText(demoFiles / "deck.html") ==
                                            "<section data-id=\"mine\"></section>");
        }
        EXPECT_TRUE(notesKept) << "step " << n;
        EXPECT_TRUE(sourceKept) << "step " << n;
    }
}

}  // namespace
}  // namespace dudodozo::NativeHelpDeckRestore
