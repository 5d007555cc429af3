#include "coordinator/unified/DeckUnifiedHistoryWire.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using platform::Json;
using Status = DeckTransactionHistoryStatus;
using F = DeckUnifiedHistoryWireFailure;

DeckTransactionHistoryPublicState stateOf(Status status,
                                          std::optional<DeckHistoryTimelineState> timeline) {
    return {status, std::move(timeline), std::nullopt};
}

DeckHistoryTimelineState timeline(bool canUndo, std::optional<std::string> undo, bool canRedo,
                                  std::optional<std::string> redo) {
    return {"rev-1", std::string(64, 'a'), canUndo, canRedo, undo, redo, false};
}

TEST(UnifiedHistoryWire, CapabilityOfCoherentStatesOnly) {
    auto disabled = DeckUnifiedHistoryWire::capability(stateOf(Status::disabled, std::nullopt));
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->dictionary(), Json::parse(R"({"status":"disabled","revisionID":"",
        "canUndo":false,"canRedo":false,"undoTopEntryID":null,"redoTopEntryID":null,
        "undoFloorTruncated":false})"));
    EXPECT_EQ(disabled->toJSON().size(), 5u);

    auto current = DeckUnifiedHistoryWire::capability(
        stateOf(Status::recorded, timeline(true, "e-1", false, std::nullopt)));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->revisionID, "rev-1");
    EXPECT_EQ(current->undoTopEntryID, "e-1");
    EXPECT_EQ(DeckUnifiedHistoryCapability::fromJSON(current->toJSON()), current);

    const std::string longest(128, 'x');
    struct Case {
        DeckTransactionHistoryPublicState state;
        bool valid;
    } cases[] = {
        {stateOf(Status::current, std::nullopt), false},
        {stateOf(Status::disabled, timeline(false, std::nullopt, false, std::nullopt)), false},
        {stateOf(Status::current, timeline(true, std::nullopt, false, std::nullopt)), false},
        {stateOf(Status::current, timeline(false, std::nullopt, true, std::nullopt)), false},
        {stateOf(Status::current, timeline(false, std::nullopt, false, "e-2")), false},
        {stateOf(Status::current, timeline(true, longest, false, std::nullopt)), true},
        {stateOf(Status::current, timeline(true, longest + "x", false, std::nullopt)), false},
        {stateOf(Status::current, timeline(true, "a/b", false, std::nullopt)), false},
        {stateOf(Status::current, timeline(true, "a b", false, std::nullopt)), false},
    };
    for (const auto& c : cases) {
        auto capability = DeckUnifiedHistoryWire::capability(c.state);
        EXPECT_EQ(capability.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(capability.error(), F::invalidPublicState);
        }
    }
}

TEST(UnifiedHistoryWire, CommandsAreExact) {
    const std::string manifest(64, 'a');
    const Json body = {{"revisionID", "r"}, {"topEntryID", "t"}, {"mutationID", "m"}};
    auto request = DeckUnifiedHistoryWire::command(DeckHistoryDirection::redo, body, manifest);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->direction, DeckHistoryDirection::redo);
    EXPECT_EQ(request->expectedRevisionID, "r");
    EXPECT_EQ(request->expectedTopEntryID, "t");
    EXPECT_EQ(request->commandID, "m");
    EXPECT_EQ(request->currentManifestID, manifest);

    Json extra = body;
    extra["x"] = 1;
    Json badIdentity = extra;  // the shape is judged first
    badIdentity["mutationID"] = 3;
    Json numeric = body;
    numeric["mutationID"] = 3;
    Json missing = body;
    missing.erase("topEntryID");
    for (const auto& [b, m, failure] :
         {std::tuple{extra, manifest, F::invalidCommandShape},
          std::tuple{badIdentity, manifest, F::invalidCommandShape},
          std::tuple{missing, manifest, F::invalidCommandShape},
          std::tuple{numeric, manifest, F::invalidCommandIdentity},
          std::tuple{body, std::string(64, 'A'), F::invalidCurrentManifest}}) {
        auto refused = DeckUnifiedHistoryWire::command(DeckHistoryDirection::undo, b, m);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), failure);
    }
}

}  // namespace
}  // namespace dudodozo
