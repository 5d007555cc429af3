// The preview of a change made outside the application: the current slides that differ from the
// deck before it, while that change is the last undo step.
#include "coordinator/fenced/CoordinatorOutsideChange.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/history/CoordinatorHistoryMessages.h"
#include "coordinator/unified/DeckUnifiedHistorySession.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::readText;
using testing::slideSection;
using testing::writeText;

class OutsideChange : public testing::CoordinatorDeckTest {};

TEST_F(OutsideChange, ThePreviewListsTheCurrentSlidesThatDiffer) {
    auto deck = makeDeck(true);
    const std::string path = stdfs::canonical(deck).string();
    auto edit = write(deck, "edit",
                      Json{{"id", "s1"},
                           {"html", slideSection("s1", "Changed", 1)},
                           {"token", tokenOf(deck, "s1")},
                           {"editSessionID", "session-1"}});
    ASSERT_EQ(edit.status, 200) << edit.json();
    // Another program rewrites slide s2; opening the history records that as a step.
    std::string text = readText(deck / "deck.html");
    const std::string old = slideSection("s2", "s2", 2);
    ASSERT_NE(text.find(old), std::string::npos);
    text.replace(text.find(old), old.size(), slideSection("s2", "Outside", 2));
    writeText(deck / "deck.html", text);
    ASSERT_TRUE(DeckUnifiedHistorySession::open(path, {"presenter-notes-EN.md"}));
    auto receiptID = CoordinatorCore::recordedOutsideChange(path);
    ASSERT_TRUE(receiptID);

    auto previewed = CoordinatorCore::previewOutsideChange(engine(), path, *receiptID);
    ASSERT_EQ(previewed.status, 200) << previewed.json();
    EXPECT_EQ(previewed.body["receiptID"], *receiptID);
    EXPECT_EQ(previewed.body["currentChangedSlideIDs"], Json::array({"s2"}));
    EXPECT_EQ(previewed.body["currentChangedPositions"], Json::array({2}));
    EXPECT_TRUE(previewed.wrote.empty());

    auto unknown = CoordinatorCore::previewOutsideChange(engine(), path, "no-such-receipt");
    EXPECT_EQ(unknown.status, 409) << unknown.json();
    EXPECT_EQ(unknown.body["error"], "outside-change-unavailable");
    EXPECT_EQ(unknown.body["detail"], "This change is no longer the last step in Undo.");
}

}  // namespace
}  // namespace dudodozo
