// Setting the demo, its records and earlier feedback aside: moved, never deleted, and every
// failure leaving things where they were or saying where they are.
#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/refresh/HelpDeckFixture.h"
#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "platform/Fs.h"

namespace dudodozo::NativeHelpDeckRestore {
namespace {

using testing::FolderState;
using testing::folderState;
using testing::HelpDeckFixture;
using testing::writeFile;
namespace stdfs = std::filesystem;
using platform::Json;

TEST(HelpDeckSetAside, TheDemoMovesToAFreeKeptNameAfterItsRegistryEntryIsProved) {
    HelpDeckFixture f;
    f.shipDeck();
    const auto snapshot = f.registry();
    stdfs::create_directories(stdfs::path(f.root) / "decks" / "kept");
    auto moved = setAside(f.deckPath(), f.registryPath(), snapshot, "kept");
    ASSERT_TRUE(moved) << moved.error().description();
    EXPECT_EQ(moved->keptPath, f.root + "/decks/kept 2");
    EXPECT_TRUE(stdfs::exists(stdfs::path(moved->keptPath) / "deck.html"));
    EXPECT_FALSE(stdfs::exists(f.deck()));
    EXPECT_EQ(moved->registrySnapshot, f.registry());

    for (const std::string& unsafe :
         std::vector<std::string>{".kept", "a/b", std::string(201, 'k'), ""}) {
        HelpDeckFixture g;
        g.shipDeck();
        auto refused = setAside(g.deckPath(), g.registryPath(), g.registry(), unsafe);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().detail(), "the kept demo folder name is unsafe");
        EXPECT_TRUE(stdfs::exists(g.deck()));
    }

    HelpDeckFixture full;
    full.shipDeck();
    stdfs::create_directories(stdfs::path(full.root) / "decks" / "kept");
    for (int n = 2; n <= 100; ++n)
        stdfs::create_directories(stdfs::path(full.root) / "decks" / ("kept " + std::to_string(n)));
    auto taken = setAside(full.deckPath(), full.registryPath(), full.registry(), "kept");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().description(),
              "[native-help-restore-transaction-refused] no free name was left for the kept demo "
              "folder");
    EXPECT_TRUE(stdfs::exists(full.deck() / "deck.html"));

    // A registry that moved on since the caller read it refuses.
    const auto stale = full.registry();
    writeFile(full.root + "/decks/other/deck.html", "x");
    ASSERT_TRUE(NativeDeckRegistry(full.registryPath())
                    .registerDeck("other", full.root + "/decks/other", stale));
    EXPECT_EQ(setAside(full.deckPath(), full.registryPath(), stale, "aside").error().detail(),
              "the strict starter registry authority changed before set-aside");
}

TEST(HelpDeckSetAside, RecordsMoveIntoTheRecoveryFolder) {
    HelpDeckFixture f;
    f.shipDeck();
    const auto now = std::chrono::system_clock::now();
    auto recovery = makeRecoveryFolder(f.deckPath(), now);
    ASSERT_TRUE(recovery) << recovery.error().description();
    EXPECT_EQ(stdfs::path(recovery->path).filename().string(), clearedFolderName(now));
    const stdfs::path source = f.temp / "records";
    stdfs::create_directories(source / "chat");
    writeFile(source / "new-slides.json", "{}");
    stdfs::create_symlink("chat", source / "link");

    EXPECT_EQ(moveRecord("chat", source.string(), *recovery, "chat-keep", true), "chat-keep/chat");
    EXPECT_EQ(moveRecord("new-slides.json", source.string(), *recovery, "new-slides", true),
              std::nullopt);
    EXPECT_EQ(moveRecord("link", source.string(), *recovery, "chat-log", true), std::nullopt);
    EXPECT_EQ(moveRecord("new-slides.json", source.string(), *recovery, "../x", false),
              std::nullopt);
    stdfs::create_directories(source / "chat");
    EXPECT_EQ(moveRecord("chat", source.string(), *recovery, "chat-keep", true),
              "chat-keep/chat 2");
    EXPECT_EQ(moveRecord("new-slides.json", source.string(), *recovery, "new-slides", false),
              "new-slides/new-slides.json");

    ASSERT_TRUE(
        writeRecordsRecord(*recovery, {"chat-keep"}, {"the demo\u2019s record of new slides"}));
    ASSERT_TRUE(writeRecordsRecord(*recovery, {"chat-keep", "new-slides"}, {}));
    auto record =
        platform::parseJson(testing::readText(stdfs::path(recovery->path) / "Restore record.json"))
            .value();
    EXPECT_EQ(record["state"], "records");
    EXPECT_EQ(record["records"], Json::array({"chat-keep", "new-slides"}));
    EXPECT_EQ(record["recordsLeftAtSource"], Json::array());
    EXPECT_EQ(record["moved"], Json::array());
    stdfs::remove_all(stdfs::path(recovery->path) / "corvantis records");
    EXPECT_EQ(moveRecord("chat", source.string(), *recovery, "chat-keep", true), std::nullopt);
}

class EarlierFeedbackTest : public ::testing::Test {
  protected:
    void SetUp() override { f.shipDeck(); }
    HelpResult<EarlierFeedbackMove> move() {
        auto deck = captureRoot(f.deckPath(), Failure::destination("x")).value();
        return setAsideEarlierFeedback(f.deckPath(), deck.device, deck.inode, date);
    }
    HelpDeckFixture f;
    const Date date = std::chrono::system_clock::now();
};

TEST_F(EarlierFeedbackTest, TheEarlierBuildsFilesMoveIntoANewFolderWithANote) {
    EXPECT_EQ(move().error().detail(), "the deck's earlier feedback store is not there");
    writeFile(f.deck() / ".dudodozo" / "feedback.json", "{}");
    auto only = move();
    ASSERT_TRUE(only) << only.error().description();
    EXPECT_EQ(only->folder, earlierFeedbackFolderName(date));
    EXPECT_EQ(only->moved, std::vector<std::string>{".dudodozo/feedback.json"});
    const stdfs::path folder = f.deck() / only->folder;
    EXPECT_EQ(testing::readText(folder / ".gitignore"), "*\n");
    const std::string note = testing::readText(folder / "About this folder.txt");
    EXPECT_NE(note.find("- .dudodozo: the earlier feedback"), std::string::npos);
    EXPECT_EQ(note.find("- Sends:"), std::string::npos);
    EXPECT_EQ(note.find("- feedback:"), std::string::npos);
    EXPECT_EQ(testing::readText(folder / ".dudodozo" / "feedback.json"), "{}");

    // The next one on the same day gets " 2"; rounds that hold only rounds move whole.
    writeFile(f.deck() / ".dudodozo" / "feedback.json", "{}");
    const std::string round = "r-0123abcd-0123-4567-89ab-0123456789ab";
    writeFile(f.deck() / "rounds" / round / "manifest.json", "{}");
    writeFile(f.deck() / "rounds" / ".DS_Store", "");
    writeFile(f.deck() / "feedback" / "open.md", "<!-- dudodozo-open-list v1 -->\n- item\n");
    writeFile(f.deck() / "feedback" / "done.md", "no marker\n");
    auto second = move();
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_EQ(second->folder, earlierFeedbackFolderName(date) + " 2");
    EXPECT_EQ(second->moved,
              (std::vector<std::string>{".dudodozo/feedback.json", "rounds", "feedback/open.md"}));
    EXPECT_TRUE(stdfs::exists(f.deck() / second->folder / "Sends" / round / "manifest.json"));
    EXPECT_TRUE(stdfs::exists(f.deck() / "feedback" / "done.md"));
    EXPECT_FALSE(stdfs::exists(f.deck() / "rounds"));
}

TEST_F(EarlierFeedbackTest, RoundsBesideOtherEntriesMoveOneByOne) {
    writeFile(f.deck() / ".dudodozo" / "feedback.json", "{}");
    const std::string a = "r-0123abcd-0123-4567-89ab-0123456789ab";
    const std::string b = "r-1123abcd-0123-4567-89ab-0123456789ab";
    const std::string capital = "r-0123ABCD-0123-4567-89ab-0123456789ab";
    for (const auto& name : {a, b, capital})
        writeFile(f.deck() / "rounds" / name / "m.json", "{}");
    auto moved = move();
    ASSERT_TRUE(moved) << moved.error().description();
    EXPECT_EQ(moved->moved,
              (std::vector<std::string>{".dudodozo/feedback.json", "rounds/" + a, "rounds/" + b}));
    EXPECT_EQ(testing::entryNames(f.deck() / "rounds"), std::vector<std::string>{capital});
    EXPECT_EQ(testing::entryNames(f.deck() / moved->folder / "Sends"),
              (std::vector<std::string>{a, b}));
}

// Every mutating step of the set-aside failing once: it moves everything, or nothing stays moved
// and its folder is gone.
TEST_F(EarlierFeedbackTest, AFailedMoveBringsEverythingBack) {
    const auto fill = [&] {
        writeFile(f.deck() / ".dudodozo" / "feedback.json", "{}");
        writeFile(f.deck() / ".dudodozo" / "private-marks.json", "{}");
        writeFile(f.deck() / ".dudodozo" / "agent-rounds.json", "{}");
        writeFile(f.deck() / ".dudodozo" / "feedback-archive" / "a.json", "{}");
        writeFile(f.deck() / "feedback" / "open.md", "<!-- dudodozo-open-list v1 -->\n");
    };
    fill();
    const FolderState before = folderState(f.deck());
    platform::fs::failpoint::resetCount();
    ASSERT_TRUE(move());
    const std::uint64_t steps = platform::fs::failpoint::mutatingCalls();
    int everythingBack = 0;
    for (std::uint64_t n = 1; n <= steps; ++n) {
        for (const auto& name : testing::entryNames(f.deck()))
            if (name.starts_with("Feedback from an earlier build"))
                stdfs::remove_all(f.deck() / name);
        fill();
        platform::fs::failpoint::armFailureAt(n, EIO);
        auto outcome = move();
        platform::fs::failpoint::disarm();
        if (outcome) continue;
        const std::string detail = outcome.error().detail();
        EXPECT_FALSE(detail.find("is still in") != std::string::npos)
            << "step " << n << ": " << detail;
        EXPECT_EQ(folderState(f.deck()), before) << "step " << n << ": " << detail;
        everythingBack += detail.ends_with("could not be moved; everything is back where it was");
    }
    EXPECT_GT(everythingBack, 0);
}

}  // namespace
}  // namespace dudodozo::NativeHelpDeckRestore
