// The fenced landing's answers when another writer, the store or the watcher gets in the way.
#include "coordinator/fenced/CoordinatorFencedLanding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "store/deck/DeckReceiptStore.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::readText;
using testing::slideSection;
using testing::writeText;

// The production store with hooks around its transactions and a few answers to replace.
class HookedStore : public CoordinatorWriteStoreWrapper {
  public:
    HookedStore() : CoordinatorWriteStoreWrapper(std::make_shared<ProductionCoordinatorStore>()) {}

    std::function<void(int)> beforeMutate, afterMutate;  // given the transaction's number (1, 2)
    std::function<std::optional<CoordinatorStoreResult>(int)> replaceMutate;
    std::optional<FileStore::OperationWALPublication> publication;
    std::optional<FileStore::AuthorityPresence> journal;

    CoordinatorStoreResult mutate(const MutateRequest& request) override {
        const int n = ++mutations;
        if (beforeMutate) beforeMutate(n);
        if (replaceMutate) {
            if (auto replaced = replaceMutate(n)) return *replaced;
        }
        auto result = target().mutate(request);
        if (afterMutate) afterMutate(n);
        return result;
    }
    FileStore::OperationWALPublication publishOperationWAL(const std::string& deckPath,
                                                           const std::string& receiptID,
                                                           const platform::Bytes& data,
                                                           RootIdentity root) override {
        if (publication) return *publication;
        return target().publishOperationWAL(deckPath, receiptID, data, root);
    }
    FileStore::AuthorityPresence mutationJournalStatus(const std::string& deckPath,
                                                       RootIdentity root) override {
        return journal ? *journal : target().mutationJournalStatus(deckPath, root);
    }

    int mutations = 0;
};

class FencedLanding : public testing::CoordinatorDeckTest {
  protected:
    void SetUp() override {
        CoordinatorDeckTest::SetUp();
        hooked_ = std::make_shared<HookedStore>();
        store_ = hooked_;
    }

    CoordinatorResponse edit(const stdfs::path& deck, const std::string& heading) {
        return write(deck, "edit",
                     Json{{"id", "s1"},
                          {"html", slideSection("s1", heading, 1)},
                          {"token", tokenOf(deck, "s1")}});
    }

    static std::size_t records(const stdfs::path& deck) {
        auto snapshot = FileStore::operationWALSnapshot(deck.string());
        return snapshot.records.size();
    }

    std::shared_ptr<HookedStore> hooked_;
};

TEST_F(FencedLanding, ASourceEditedBeforeTheLandingIsRefusedAndItsRecordRetired) {
    auto deck = makeDeck(true);
    const std::string outside = testing::deckWithSlides({"s1", "s2", "outside"});
    hooked_->beforeMutate = [&](int n) {
        if (n == 1) writeText(deck / "deck.html", outside);
    };
    auto response = edit(deck, "Changed");
    EXPECT_EQ(response.status, 409) << response.json();
    EXPECT_EQ(response.body["error"], "source-changed");
    EXPECT_TRUE(response.body["detail"].get<std::string>().starts_with("write precondition"));
    EXPECT_EQ(readText(deck / "deck.html"), outside);
    EXPECT_EQ(records(deck), 0u);
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-native"));
    EXPECT_EQ(git(deck, {"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(FencedLanding, AStoreFailureBeforeAnythingMovedIsAWriteFailure) {
    auto deck = makeDeck(false);
    const std::string before = readText(deck / "deck.html");
    hooked_->replaceMutate = [](int) {
        CoordinatorStoreResult refused;
        refused.error = "disk on fire";
        return std::optional<CoordinatorStoreResult>(refused);
    };
    auto response = edit(deck, "Changed");
    EXPECT_EQ(response.status, 500) << response.json();
    EXPECT_EQ(response.body["error"], "write failed: disk on fire");
    EXPECT_EQ(readText(deck / "deck.html"), before);
    EXPECT_EQ(records(deck), 0u);
}

TEST_F(FencedLanding, AnUnprovenSourcePhaseIsPendingAndBlocksTheNextWrite) {
    auto deck = makeDeck(false);
    hooked_->replaceMutate = [](int) {
        CoordinatorStoreResult failed;
        failed.error = "transaction interrupted";
        return std::optional<CoordinatorStoreResult>(failed);
    };
    hooked_->journal = FileStore::AuthorityPresence::present;
    auto response = edit(deck, "Changed");
    ASSERT_EQ(response.status, 200) << response.json();
    EXPECT_EQ(response.body["source"], "saved");
    EXPECT_EQ(response.body["derived"], "pending");
    EXPECT_EQ(response.body["history"], "pending");
    EXPECT_EQ(response.body["historyReason"], "source-recovery");
    EXPECT_EQ(response.body["sourceRecovery"],
              (Json{{"code", "source-recovery"}, {"message", "transaction interrupted"}}));
    EXPECT_FALSE(response.body.contains("_operationWALAuthority"));
    EXPECT_EQ(records(deck), 1u);
    // The published receipt keeps the record's authority until recovery settles it.
    auto receipts = DeckReceiptStore::make(stdfs::canonical(deck).string())->snapshot();
    ASSERT_TRUE(receipts);
    ASSERT_EQ(receipts->rows.size(), 1u);
    EXPECT_TRUE(receipts->rows[0].contains("_operationWALAuthority"));

    hooked_->replaceMutate = nullptr;
    hooked_->journal.reset();
    auto next = edit(deck, "Again");
    EXPECT_EQ(next.status, 503) << next.json();
    EXPECT_EQ(next.body["error"], "content-recovery-unfinished");
    EXPECT_EQ(next.body["detail"], "an interrupted derived transaction is still pending recovery");
}

TEST_F(FencedLanding, ADerivedOutputEditedAfterItsCertificateIsSuperseded) {
    auto deck = makeDeck(true);
    hooked_->afterMutate = [&](int n) {
        if (n == 2) writeText(deck / "deck-presented.html", "edited outside");
    };
    auto response = edit(deck, "Changed");
    ASSERT_EQ(response.status, 200) << response.json();
    EXPECT_EQ(response.body["source"], "saved");
    EXPECT_EQ(response.body["derived"], "failed");
    EXPECT_EQ(response.body["history"], "failed");
    EXPECT_EQ(response.body["historyReason"], "content-superseded");
    EXPECT_EQ(response.body["derivedFailure"]["code"], "content-superseded");
    EXPECT_EQ(response.body["derivedFailure"]["message"],
              "derived output changed after its exact movement certificate");
    EXPECT_EQ(readText(deck / "deck-presented.html"), "edited outside");
    EXPECT_EQ(records(deck), 0u);  // terminal: the record is retired
    EXPECT_EQ(git(deck, {"rev-list", "--count", "HEAD"}), "1\n");
    // The deck takes the next write.
    EXPECT_EQ(edit(deck, "Again").status, 200);
}

TEST_F(FencedLanding, ARefusedRecordStopsTheWriteBeforeAnythingMoves) {
    auto deck = makeDeck(false);
    const std::string before = readText(deck / "deck.html");
    hooked_->publication =
        FileStore::OperationWALPublication{FileStore::OperationWALPublication::Kind::refused, {}};
    auto response = edit(deck, "Changed");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body["error"], "content-journal-unavailable");
    EXPECT_EQ(response.body["detail"], "could not persist the native operation journal");
    EXPECT_EQ(readText(deck / "deck.html"), before);
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-native"));
    EXPECT_EQ(hooked_->mutations, 0);
    EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                        "native operation journal publication was refused"),
              logged_.end());
}

TEST_F(FencedLanding, ANewerMarkerIsNeverRemoved) {
    auto deck = makeDeck(false);
    hooked_->replaceMutate = [&](int) {
        writeText(deck / ".dudodozo-native", "another-client");
        CoordinatorStoreResult refused;
        refused.error = "write precondition refused";
        return std::optional<CoordinatorStoreResult>(refused);
    };
    auto response = edit(deck, "Changed");
    EXPECT_EQ(response.status, 409) << response.json();
    EXPECT_EQ(readText(deck / ".dudodozo-native"), "another-client");
    EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                        "native sidecar cleanup on deck: newer marker preserved"),
              logged_.end());
}

// The landing driven directly with a watcher window (natively authored writes reach it only
// with a history gesture).
class FencedLandingWindow : public FencedLanding {
  protected:
    CoordinatorCore::LandingInput input(const stdfs::path& deck,
                                        const CoordinatorWriteObservationSink& sink) {
        auto files = engine().readFiles(deck.string(), Json::parse(testing::kEnglishTable));
        EXPECT_TRUE(files);
        context_ = *engine().loadContext(deck.string());
        const std::string newDeck = testing::deckWithSlides({"s1", "s2"}) + "<!-- edited -->\n";
        CoordinatorCore::LandingInput in;
        in.deckPath = deck.string();
        in.operation = "edit";
        in.client = "host";
        in.claimedSlug = "deck";
        in.observation = sink;
        in.sourceFiles = {{"deck.html", newDeck}};
        in.newSourceText = newDeck;
        in.readDeck = files->deck;
        in.sourceClaim = files->sourceClaim;
        auto plan = CoordinatorCore::derive("deck.html", newDeck, files->hidden, files->notes,
                                            files->noteFiles, files->languageTable, in.sourceFiles,
                                            *context_);
        EXPECT_TRUE(plan);
        in.derivedPlan = *plan;
        in.requestBody = Json{{"id", "s1"}};
        in.context = context_.get();
        return in;
    }
    std::shared_ptr<platform::JsContext> context_;
};

TEST_F(FencedLandingWindow, TheWindowOpensBeforeAnythingMovesAndClosesOnEveryExit) {
    auto deck = makeDeck(false);
    std::vector<std::string> calls;
    CoordinatorWriteObservationPlan plan;
    CoordinatorWriteObservationSink sink{
        .begin = [&](const CoordinatorWriteObservationPlan& p) -> std::expected<void, std::string> {
            calls.push_back("begin");
            plan = p;
            return {};
        },
        .checkpoint = [&](const std::string& id) -> std::expected<void, std::string> {
            calls.push_back("checkpoint " + id);
            return std::unexpected(std::string("watcher busy"));
        },
        .finish = [&](const std::string& id) -> std::expected<void, std::string> {
            calls.push_back("finish " + id);
            return {};
        }};
    auto in = input(deck, sink);
    const std::string newDeck = in.newSourceText,
                      renumbered = in.derivedPlan->files.at("deck.html");
    auto response = CoordinatorCore::landFenced(engine(), std::move(in));
    ASSERT_EQ(response.status, 200) << response.json();
    const std::string id = response.body["receiptID"];
    EXPECT_EQ(calls, (std::vector<std::string>{"begin", "checkpoint " + id, "checkpoint " + id,
                                               "finish " + id}));
    EXPECT_EQ(plan.transactionID, id);
    // A file both phases write is announced with both contents.
    EXPECT_TRUE(plan.expectedRegularFiles.at("deck.html").contains(platform::toBytes(newDeck)));
    EXPECT_TRUE(plan.expectedRegularFiles.at("deck.html").contains(platform::toBytes(renumbered)));
    EXPECT_TRUE(plan.expectedRegularFiles.contains("deck-presented.html"));
    EXPECT_EQ(std::count_if(
                  logged_.begin(), logged_.end(),
                  [](const std::string& l) { return l.starts_with("native watcher lost the"); }),
              2);
}

TEST_F(FencedLandingWindow, ARefusedWindowLeavesNoRecordAndNoMarker) {
    auto deck = makeDeck(false);
    bool finished = false;
    CoordinatorWriteObservationSink sink{
        .begin = [](const CoordinatorWriteObservationPlan&) -> std::expected<void, std::string> {
            return std::unexpected(std::string("outside change pending"));
        },
        .checkpoint = nullptr,
        .finish = [&](const std::string&) -> std::expected<void, std::string> {
            finished = true;
            return {};
        }};
    auto response = CoordinatorCore::landFenced(engine(), input(deck, sink));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body["error"], "content-write-window-unavailable");
    EXPECT_EQ(response.body["detail"],
              "native watcher refused the write window: outside change pending");
    EXPECT_FALSE(finished);
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-native"));
    EXPECT_EQ(records(deck), 0u);
}

}  // namespace
}  // namespace dudodozo
