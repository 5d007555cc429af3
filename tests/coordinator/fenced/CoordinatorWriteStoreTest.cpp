// The store seam, the response's JSON text, the quit gate and the undo-step observer.
#include "coordinator/fenced/CoordinatorWriteStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "coordinator/fenced/CoordinatorUndoStep.h"
#include "coordinator/fenced/NativeQuitAdmissionGate.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::TempDir;
using testing::writeText;

TEST(CoordinatorResponseJSON, WritesTheBodyOrTheFallback) {
    const std::string fallback =
        R"({"ok":false,"error":"internal","source":"refused","derived":"failed","history":"disabled"})";
    ASSERT_EQ(fallback.size(), 90u);
    EXPECT_EQ((CoordinatorResponse{200, Json::object(), {}}.json()), "{}");
    EXPECT_EQ((CoordinatorResponse{200, Json{{"path", "a/b"}}, {}}.json()), R"({"path":"a\/b"})");
    EXPECT_EQ((CoordinatorResponse{200, Json{{"x", std::nan("")}}, {}}.json()), fallback);
    EXPECT_EQ((CoordinatorResponse{200, Json::array(), {}}.json()), fallback);
    EXPECT_EQ((CoordinatorResponse{200, Json{{"x", std::string("\xff")}}, {}}.json()), fallback);
}

// A store that provides only what the interface requires.
class MinimalStore : public CoordinatorWriteStoreWrapper {
  public:
    MinimalStore() : CoordinatorWriteStoreWrapper(std::make_shared<ProductionCoordinatorStore>()) {}
    CoordinatorStoreResult mutate(const MutateRequest& request) override {
        return CoordinatorWriteStore::mutate(request);
    }
    using CoordinatorWriteStoreWrapper::captureWritePrecondition;
    std::optional<WritePrecondition> captureWritePrecondition(const std::string& deckPath,
                                                              const std::string& relativePath,
                                                              RootIdentity root) override {
        return CoordinatorWriteStore::captureWritePrecondition(deckPath, relativePath, root);
    }
    using CoordinatorWriteStoreWrapper::record;
    CoordinatorStoreResult record(const std::string& deckPath,
                                  const std::vector<std::string>& paths, const std::string& message,
                                  bool commit, const std::string& receiptID,
                                  const std::map<std::string, std::string>& expectedSHA256,
                                  RootIdentity root) override {
        return CoordinatorWriteStore::record(deckPath, paths, message, commit, receiptID,
                                             expectedSHA256, root);
    }
    FileStore::RegularFileSnapshot captureRegularFileSnapshot(const std::string& deckPath,
                                                              const std::string& relativePath,
                                                              RootIdentity root) override {
        return CoordinatorWriteStore::captureRegularFileSnapshot(deckPath, relativePath, root);
    }
};

TEST(CoordinatorWriteStore, AStoreWithoutAnOperationAnswersItsDefault) {
    MinimalStore store;
    struct Case {
        CoordinatorWriteStore::MutateRequest request;
        std::string error;
    } cases[] = {
        {{.deckPath = "/d"}, "residual mutation store unavailable"},
        {{.deckPath = "/d", .expectedRoot = FileStore::StableRootIdentity{1, 2}},
         "root-bound residual store unavailable"},
        {{.deckPath = "/d",
          .expectedRoot = FileStore::StableRootIdentity{1, 2},
          .operationHandoff = FileStore::OperationHandoffRequest{}},
         "operation handoff store unavailable"},
    };
    for (const auto& c : cases) {
        auto r = store.mutate(c.request);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.source, "refused");
        EXPECT_EQ(r.history, "disabled");
        EXPECT_EQ(r.historyReason, "source-refused");
        EXPECT_TRUE(r.wrote.empty());
    }
    auto recorded = store.record("/d", {"a"}, "m", true, "r", {{"a", "missing"}}, {1, 2});
    EXPECT_EQ(recorded.error, "root-bound history store unavailable");
    EXPECT_EQ(recorded.source, "refused");
    EXPECT_EQ(recorded.history, "pending");
    EXPECT_EQ(recorded.historyReason, "operation-recovery");
    EXPECT_EQ(store.captureWritePrecondition("/d", "a", {1, 2}), std::nullopt);
    EXPECT_EQ(store.captureRegularFileSnapshot("/d", "a", {1, 2}).kind,
              FileStore::RegularFileSnapshot::Kind::unsafe);
}

TEST(ProductionCoordinatorStore, StoreOutcomesBecomeStoreResults) {
    FileStore::Outcome outcome;
    outcome.wrote = {"deck.html"};
    outcome.source = FileStore::SourceState::saved;
    outcome.history = FileStore::HistoryState::failed;
    outcome.historyReason = "reason";
    outcome.historyFailure =
        FileStore::HistoryFailure{"c", "m", std::string("r1"), std::string("leaf")};
    outcome.historyHead = "abc";
    auto r = ProductionCoordinatorStore::result(outcome);
    EXPECT_EQ(r.wrote, outcome.wrote);
    EXPECT_EQ(r.source, "saved");
    EXPECT_EQ(r.history, "failed");
    EXPECT_EQ(r.historyReason, "reason");
    EXPECT_EQ(r.historyFailure, (Json{{"code", "c"}, {"message", "m"}, {"receiptID", "r1"}}));
}

TEST(ProductionCoordinatorStore, RecoveryWaitsForAMovingServerPublication) {
    ProductionCoordinatorStore store;
    TempDir deck;
    writeText(deck / ".dudodozo-export-journal", "x");
    auto withoutJournal = store.recoverTransaction(deck.str(), std::nullopt);
    EXPECT_FALSE(withoutJournal.found);
    EXPECT_FALSE(withoutJournal.completed);
    EXPECT_TRUE(withoutJournal.paths.empty());
    EXPECT_EQ(withoutJournal.error,
              "server publication recovery is pending: .dudodozo-export-journal");
    writeText(deck / std::string(FileStore::journalName), "{}");
    EXPECT_TRUE(store.recoverTransaction(deck.str(), std::nullopt).found);
    std::filesystem::create_directory(deck / ".dudodozo-source-journal");
    EXPECT_EQ(coordinatorPendingServerMovement(deck.str()), ".dudodozo-source-journal");

    TempDir clean;
    EXPECT_EQ(coordinatorPendingServerMovement(clean.str()), std::nullopt);
    EXPECT_EQ(coordinatorPendingServerMovement(clean.str() + "/missing"), ".dudodozo-receipts");
}

TEST(ProductionCoordinatorStore, ExportsPublishUnderTheFenceOrAreRefused) {
    ProductionCoordinatorStore store;
    TempDir deck;
    auto published = store.withExportPublicationFence(deck.str(), [] {
        CoordinatorExportPublication p;
        p.kind = CoordinatorExportPublication::Kind::published;
        p.published = CoordinatorPublishedExport{{}, std::string(64, 'a')};
        return p;
    });
    EXPECT_EQ(published.kind, CoordinatorExportPublication::Kind::published);

    // While the content fence is held, the export fence cannot be taken and the body never runs.
    auto fence = store.acquireContentPublicationFence(deck.str());
    ASSERT_TRUE(fence);
    bool ran = false;
    std::thread other([&] {
        auto refused = store.withExportPublicationFence(deck.str(), [&] {
            ran = true;
            return CoordinatorExportPublication{};
        });
        EXPECT_EQ(refused.kind, CoordinatorExportPublication::Kind::refused);
        ASSERT_TRUE(refused.refused);
        EXPECT_EQ(refused.refused->code(), "export-publication-failed");
        EXPECT_TRUE(refused.refused->detail().starts_with("export publication fence refused: "));
    });
    other.join();
    EXPECT_FALSE(ran);
}

TEST(NativeQuitAdmissionGate, OneDrainingGenerationAtATime) {
    NativeQuitAdmissionGate gate;
    EXPECT_TRUE(gate.allowsWrite());
    EXPECT_TRUE(gate.beginDrain(1));
    EXPECT_FALSE(gate.beginDrain(2));
    EXPECT_FALSE(gate.cancelDrain(2));
    EXPECT_FALSE(gate.allowsWrite());
    EXPECT_TRUE(gate.ownsDrain(1));
    EXPECT_FALSE(gate.ownsDrain(2));
    EXPECT_TRUE(gate.cancelDrain(1));
    EXPECT_TRUE(gate.allowsWrite());
    EXPECT_TRUE(gate.beginDrain(2));
}

TEST(CoordinatorUndoStep, TheObserverIsProcessWide) {
    EXPECT_FALSE(CoordinatorCore::onUnifiedHistoryStep());
    std::vector<CoordinatorUndoStep> seen;
    CoordinatorCore::setOnUnifiedHistoryStep(
        [&](const CoordinatorUndoStep& s) { seen.push_back(s); });
    CoordinatorCore::onUnifiedHistoryStep()({"/d", "e1", true, "edit", "Edit slide", {"s1"}});
    CoordinatorCore::setOnUnifiedHistoryStep(nullptr);
    EXPECT_FALSE(CoordinatorCore::onUnifiedHistoryStep());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].extended);
}

}  // namespace
}  // namespace dudodozo
