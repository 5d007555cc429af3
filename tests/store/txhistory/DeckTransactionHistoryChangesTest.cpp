// Outside changes, admission of absent paths, managed binding changes, historical settlements,
// feedback source conflicts and retained feedback values.
#include <gtest/gtest.h>

#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "store/txhistory/HistoryStoreFixture.h"

namespace dudodozo::historytest {
namespace {

using platform::Json;
const std::string kFeedback(DeckTransactionManagedAuthority::editableFeedbackPath);

std::string receiptPath(const Store& store) {
    return store.storeRoot() + "/outside-change.json";
}

// ---- Outside changes -------------------------------------------------------------------------

TEST(DeckTransactionHistoryOutsideChange, RecordedAsAStepWithAReceipt) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "ours")}, "e1");
    f.put("review.md", "theirs");
    f.put("hidden-slides.js", "window.hidden=['s1'];");
    auto state = Store(f.open()).recover();
    ASSERT_EQ(state.status, Status::recorded);
    auto receipt = store.outsideChangeReceipt();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->entryID, state.timeline->undoTopEntryID);
    EXPECT_EQ(receipt->manifestID, state.timeline->currentManifestID);
    EXPECT_FALSE(receipt->rebind);
    EXPECT_FALSE(Json::parse(testing::readText(receiptPath(store))).contains("rebind"));
    EXPECT_TRUE(receipt->detectedAt.ends_with("Z"));
    auto top = store.undoTopEntry()->value();
    EXPECT_EQ(top.kind(), DeckHistoryTransactionKind::other);
    EXPECT_TRUE(top.interactionID().starts_with("outside-change."));
    EXPECT_EQ(top.coalescingKey(), top.interactionID());

    using Before = DeckTransactionOutsideChangeBefore;
    auto before = store.outsideChangeBefore(receipt->receiptID, "review.md");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->kind, Before::Kind::file);
    EXPECT_EQ(platform::toString(before->bytes), "ours");
    EXPECT_EQ(store.outsideChangeBefore(receipt->receiptID, "deck.html")->kind,
              Before::Kind::unchanged);
    EXPECT_FALSE(store.outsideChangeBefore("another", "review.md"));

    // Undo takes the outside change back; its receipt is retired with that install.
    f.command(store, DeckHistoryDirection::undo, "u");
    EXPECT_EQ(f.read("review.md"), "ours");
    EXPECT_FALSE(store.outsideChangeReceipt());
    EXPECT_FALSE(stdfs::exists(receiptPath(store)));
    f.command(store, DeckHistoryDirection::redo, "r");
    EXPECT_FALSE(store.outsideChangeReceipt());
}

TEST(DeckTransactionHistoryOutsideChange, CreatedFileAndAcknowledgement) {
    DeckFixture f;
    f.erase("review.md");
    Store store = f.started();
    f.put("review.md", "created outside");
    ASSERT_EQ(store.recover().status, Status::recorded);
    auto receipt = store.outsideChangeReceipt().value();
    EXPECT_EQ(store.outsideChangeBefore(receipt.receiptID, "review.md")->kind,
              DeckTransactionOutsideChangeBefore::Kind::absent);
    EXPECT_FALSE(store.acknowledgeOutsideChange("other"));
    EXPECT_TRUE(stdfs::exists(receiptPath(store)));
    EXPECT_TRUE(store.acknowledgeOutsideChange(receipt.receiptID));
    EXPECT_FALSE(stdfs::exists(receiptPath(store)));
    EXPECT_FALSE(store.acknowledgeOutsideChange(receipt.receiptID));
    // The step stays.
    EXPECT_EQ(store.undoTopEntry()->value().entryID(), *receipt.entryID);
}

TEST(DeckTransactionHistoryOutsideChange, ChangesInOnePeriodMergeAndCanCancel) {
    DeckFixture f;
    Store store = f.started();
    f.put("review.md", "first");
    ASSERT_EQ(store.recover().status, Status::recorded);
    auto first = store.undoTopEntry()->value().entryID();
    f.put("review.md", "second");
    ASSERT_EQ(store.recover().status, Status::recorded);
    // Within one 120-second period the two merge into the first step (a period boundary falling
    // between the two recoveries would keep them apart).
    auto top = store.undoTopEntry()->value();
    if (top.entryID() == first) {
        EXPECT_EQ(store.recover().timeline->canUndo, true);
        f.put("review.md", "# Review\n");
        auto state = store.recover();
        EXPECT_EQ(state.status, Status::current);
        EXPECT_FALSE(state.timeline->canUndo);
        EXPECT_FALSE(stdfs::exists(receiptPath(store)));
    }
}

TEST(DeckTransactionHistoryOutsideChange, FeedbackFileAloneIsNeverAStep) {
    DeckFixture f;
    f.put(kFeedback, "{\"v\":1}", stdfs::perms(0600));
    Store store = f.started();
    f.write(store, {fileChange("review.md", "ours")}, "e1");
    f.put(kFeedback, "{\"v\":2}", stdfs::perms(0600));
    auto state = store.recover();
    EXPECT_EQ(state.status, Status::current);
    EXPECT_EQ(state.timeline->undoTopEntryID, "e1");
    EXPECT_FALSE(stdfs::exists(receiptPath(store)));
    // Every state the history knows now holds the file's present content.
    f.command(store, DeckHistoryDirection::undo, "u");
    EXPECT_EQ(f.read(kFeedback), "{\"v\":2}");
}

TEST(DeckTransactionHistoryOutsideChange, NothingRecordedWithoutASettledManifest) {
    DeckFixture f;
    Store store = f.started();
    stdfs::remove(store.storeRoot() + "/settled-manifest.json");
    f.put("review.md", "theirs");
    auto envelope = store.loadEnvelope().value();
    auto current = store.captureManagedManifest(false, {}).value();
    EXPECT_FALSE(store.recordOutsideChange(envelope, current, std::nullopt));
    EXPECT_EQ(store.recover().status, Status::disabled);
}

TEST(DeckTransactionHistoryOutsideChange, DamagedReceiptsCountAsNoneAndAreRetired) {
    const std::vector<std::string> damaged = {
        R"({"receiptID":"r","detectedAt":"x","extra":1})",
        R"({})",
        R"({"receiptID":"","detectedAt":"x"})",
        R"({"receiptID":"r","detectedAt":"x","entryID":"e","manifestID":"ABC"})",
        R"({"receiptID":"r","detectedAt":")" + std::string(70000, 'x') + "\"}",
    };
    for (const auto& text : damaged) {
        DeckFixture f;
        Store store = f.started();
        testing::writeText(receiptPath(store), text);
        stdfs::permissions(receiptPath(store), stdfs::perms(0600));
        EXPECT_FALSE(store.outsideChangeReceipt()) << text.substr(0, 60);
        ASSERT_TRUE(store.install(store.loadEnvelope().value(), false));
        EXPECT_FALSE(stdfs::exists(receiptPath(store))) << text.substr(0, 60);
    }
}

TEST(DeckTransactionHistoryOutsideChange, RebindReceiptCurrency) {
    DeckFixture f;
    Store store = f.started();
    auto envelope = store.loadEnvelope().value();
    DeckTransactionOutsideChangeReceipt rebind{"r", std::nullopt, "t", sha("m"), true};
    EXPECT_TRUE(Store::outsideChangeReceiptIsCurrent(rebind, envelope));
    rebind.entryID = "e";
    EXPECT_FALSE(Store::outsideChangeReceiptIsCurrent(rebind, envelope));
    Store::Envelope disabled = envelope;
    disabled.status = Store::EnvelopeStatus::disabled;
    disabled.timeline.reset();
    rebind.entryID.reset();
    EXPECT_FALSE(Store::outsideChangeReceiptIsCurrent(rebind, disabled));
}

// ---- Admission -------------------------------------------------------------------------------

TEST(DeckTransactionHistoryAdmission, RefusalsAndProof) {
    DeckFixture f;
    Store store = f.started();
    struct Case {
        const char* what;
        std::vector<std::string> admit;
        std::vector<std::string> preserve;
        FailureKind expected;
    };
    f.put("assets/present.png", "png");
    const Case cases[] = {
        {"nothing", {}, {}, FailureKind::invalidManagedManifest},
        {"outside assets", {"notes.md"}, {}, FailureKind::invalidManagedManifest},
        {"twice", {"assets/a.png", "assets/a.png"}, {}, FailureKind::invalidManagedManifest},
        {"already managed", {"review.md"}, {}, FailureKind::invalidManagedManifest},
        {"baseline preserved",
         {"assets/a.png"},
         {"review.md"},
         FailureKind::invalidManagedManifest},
        {"exists on disk", {"assets/present.png"}, {}, FailureKind::unsafeManagedPath},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(store.admitAbsentAuthoredPaths(c.admit, c.preserve)), c.expected)
            << c.what;
        EXPECT_EQ(failureOf(store.previewManagedPaths(c.admit, c.preserve)), c.expected) << c.what;
    }
    f.put(kFeedback, "{}", stdfs::perms(0600));
    EXPECT_EQ(failureOf(store.admitAbsentAuthoredPaths({kFeedback}, {})),
              FailureKind::unsafeManagedPath);
    f.erase(kFeedback);
    EXPECT_TRUE(store.admitAbsentAuthoredPaths({kFeedback}, {}));
}

TEST(DeckTransactionHistoryAdmission, RewritesEveryManifestAndDropsUnusedAbsentAssets) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "two")}, "e1");
    auto before = store.loadEnvelope().value();
    auto preview = store.previewManagedPaths({"assets/new.png"}, {});
    ASSERT_TRUE(preview);
    auto admitted = store.admitAbsentAuthoredPaths({"assets/new.png"}, {});
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->status, Status::current);
    EXPECT_EQ(store.binding().managedPaths, *preview);
    auto after = store.loadEnvelope().value();
    EXPECT_EQ(after.timeline->entries[0].entryID(), "e1");
    EXPECT_NE(after.timeline->entries[0].beforeManifestID(),
              before.timeline->entries[0].beforeManifestID());
    EXPECT_NE(after.timeline->floorManifestID, before.timeline->floorManifestID);
    // The admitted path is absent at the floor.
    auto nodes =
        Store::timelineNodes(*after.timeline, store.captureManagedManifest(false, {}).value())
            .value();
    EXPECT_TRUE(nodes[0].at("assets/new.png").isAbsent());

    // The write that creates it is an ordinary step; undoing it removes the file.
    f.write(store, {fileChange("assets/new.png", "png")}, "e2");
    f.command(store, DeckHistoryDirection::undo, "u");
    EXPECT_FALSE(f.has("assets/new.png"));
    // Now absent and named by a step above the cursor: it stays managed.
    ASSERT_TRUE(store.admitAbsentAuthoredPaths({"assets/other.png"}, {}));
    auto paths = store.binding().managedPaths;
    EXPECT_NE(std::find(paths.begin(), paths.end(), "assets/new.png"), paths.end());
    // A fresh store adopts the widened binding.
    EXPECT_EQ(f.open().binding().managedPaths, paths);
    // Absent and named by no step: kept while preserved, dropped by an admission that does not.
    ASSERT_TRUE(store.admitAbsentAuthoredPaths({"assets/third.png"}, {"assets/other.png"}));
    paths = store.binding().managedPaths;
    EXPECT_NE(std::find(paths.begin(), paths.end(), "assets/other.png"), paths.end());
    ASSERT_TRUE(store.admitAbsentAuthoredPaths({"assets/fourth.png"}, {}));
    paths = store.binding().managedPaths;
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "assets/other.png"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "assets/third.png"), paths.end());
}

TEST(DeckTransactionHistoryAdmission, RefusedWhileAnIntentIsPending) {
    DeckFixture f;
    Store store = f.started();
    ASSERT_TRUE(preparePlainWrite(store, {fileChange("review.md", "x")}, "e"));
    EXPECT_EQ(failureOf(store.previewManagedPaths({"assets/a.png"}, {})),
              FailureKind::invalidManagedManifest);
}

// ---- Managed binding changes -----------------------------------------------------------------

TEST(DeckTransactionHistoryRebind, NewNotesLanguageIsPinnedInEveryStep) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "two")}, "e1");
    f.put("presenter-notes-DE.md", "Notizen");
    auto paths = kBaseline;
    paths.push_back("presenter-notes-DE.md");
    Store rebound = f.open(paths);
    ASSERT_TRUE(rebound.pendingManagedRebind());
    auto state = rebound.recover();
    EXPECT_EQ(state.status, Status::current);
    EXPECT_FALSE(rebound.pendingManagedRebind());
    EXPECT_EQ(state.timeline->undoTopEntryID, "e1");
    auto receipt = rebound.outsideChangeReceipt();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->rebind, true);
    EXPECT_FALSE(receipt->entryID);
    f.command(rebound, DeckHistoryDirection::undo, "u");
    EXPECT_EQ(f.read("presenter-notes-DE.md"), "Notizen");
    EXPECT_EQ(f.read("review.md"), "# Review\n");
}

TEST(DeckTransactionHistoryRebind, RemovedNotesLanguageDropsItsSteps) {
    DeckFixture f;
    f.put("notes-EN.md", "en");
    auto paths = kBaseline;
    paths.push_back("notes-EN.md");
    Store store = f.started(paths);
    f.write(store, {fileChange("notes-EN.md", "en 2")}, "e1");
    f.write(store, {fileChange("review.md", "two")}, "e2");
    f.erase("notes-EN.md");
    Store rebound = f.open(kBaseline);
    auto state = rebound.recover();
    EXPECT_EQ(state.status, Status::current);
    auto envelope = rebound.loadEnvelope().value();
    ASSERT_EQ(envelope.timeline->entries.size(), 1u);
    EXPECT_EQ(envelope.timeline->entries[0].entryID(), "e2");
    EXPECT_EQ(rebound.binding().managedPaths, kBaseline);
}

TEST(DeckTransactionHistoryRebind, OtherFileAlsoChangedBecomesAnOutsideStep) {
    DeckFixture f;
    Store store = f.started();
    f.put("notes-FR.md", "fr");
    f.put("review.md", "edited outside");
    auto paths = kBaseline;
    paths.push_back("notes-FR.md");
    Store rebound = f.open(paths);
    auto state = rebound.recover();
    EXPECT_EQ(state.status, Status::recorded);
    auto receipt = rebound.outsideChangeReceipt().value();
    EXPECT_EQ(receipt.entryID, state.timeline->undoTopEntryID);
}

TEST(DeckTransactionHistoryRebind, OtherSourceDisablesTheHistory) {
    DeckFixture f;
    Store store = f.started();
    f.erase("deck.html");
    f.put("deck-v2.html", "other source");
    Store rebound = f.open({"deck-v2.html", "hidden-slides.js", "review.md"});
    auto state = rebound.recover();
    EXPECT_EQ(state.status, Status::disabled);
    EXPECT_TRUE(state.disabledManifestID);
    auto invalidation = Json::parse(testing::readText(rebound.storeRoot() + "/invalidation.json"));
    EXPECT_EQ(invalidation["reason"], "managed-binding-changed-outside-timeline");
    EXPECT_EQ(invalidation["observedManifestID"], *state.disabledManifestID);
}

TEST(DeckTransactionHistoryRebind, StateRewrittenAfterArmingIsMalformed) {
    DeckFixture f;
    Store store = f.started();
    f.put("notes-FR.md", "fr");
    auto paths = kBaseline;
    paths.push_back("notes-FR.md");
    Store rebound = f.open(paths);
    ASSERT_TRUE(rebound.pendingManagedRebind());
    f.write(store, {fileChange("review.md", "two")}, "e1");
    EXPECT_EQ(failureOf(rebound.recoverManagedBindingChange(std::nullopt, std::nullopt)),
              FailureKind::malformedState);
}

TEST(DeckTransactionHistoryRebind, PendingIntentIsResolvedFirst) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "landed")}, "e1");
    ASSERT_TRUE(prepared);
    f.land(prepared->targets);
    f.put("notes-FR.md", "fr");
    auto paths = kBaseline;
    paths.push_back("notes-FR.md");
    Store rebound = f.open(paths);
    auto state = rebound.recover();
    EXPECT_EQ(state.status, Status::current);
    EXPECT_FALSE(stdfs::exists(rebound.intentPath()));
    EXPECT_EQ(state.timeline->undoTopEntryID, "e1");
}

TEST(DeckTransactionHistoryRebind, ForeignPersistedBindingRefusesConstruction) {
    DeckFixture f;
    Store store = f.started();
    auto json = Json::parse(testing::readText(store.statePath()));
    json["binding"]["managedPaths"] = Json::array({"review.md", "deck.html"});
    testing::writeText(store.statePath(), platform::writeCanonicalJson(json).value());
    auto opened = Store::open(f.deck.string(), kBaseline, f.base.string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(std::get<DeckTransactionHistoryFailure>(opened.error()).kind,
              FailureKind::malformedState);
}

// ---- Historical settlements ------------------------------------------------------------------

TEST(DeckTransactionHistorySettlement, ProofsFromTheLedger) {
    DeckFixture f;
    Store store = f.started();
    auto target = preparePlainWrite(store, {fileChange("review.md", "landed")}, "e1");
    ASSERT_TRUE(target);
    f.land(target->targets);
    ASSERT_TRUE(store.settleAppend(target->append));
    auto landed = expectationOf(target->append);
    auto proof = store.historicalSettlement(landed);
    ASSERT_TRUE(proof && *proof);
    EXPECT_EQ((*proof)->settledEnvelopeSHA256,
              Store::candidate(store.loadEnvelope().value()).sha256);
    EXPECT_FALSE(*store.hasHistoricalSourceSettlement(landed));
    auto wrongManifest = landed;
    wrongManifest.sourceManifestID = sha("other");
    EXPECT_FALSE(store.historicalSettlement(wrongManifest)->has_value());

    auto source = preparePlainWrite(store, {fileChange("review.md", "never")}, "e2");
    ASSERT_TRUE(source);
    ASSERT_TRUE(store.settleAppend(source->append));
    auto dropped = expectationOf(source->append);
    EXPECT_TRUE(*store.hasHistoricalSourceSettlement(dropped));
    EXPECT_FALSE(store.historicalSettlement(dropped)->has_value());

    stdfs::remove(store.statePath());
    EXPECT_EQ(failureOf(store.historicalSettlement(landed)), FailureKind::disabled);
}

TEST(DeckTransactionHistorySettlement, PermissionToRecoverPendingFeedback) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "x")}, "e1");
    ASSERT_TRUE(prepared);
    auto expectation = expectationOf(prepared->append);
    EXPECT_TRUE(*store.permitsPendingFeedbackRecovery(expectation, f.claim()));
    f.land(prepared->targets);
    EXPECT_TRUE(*store.permitsPendingFeedbackRecovery(expectation, f.claim()));
    auto other = expectation;
    other.intentID = "someone-else";
    EXPECT_FALSE(*store.permitsPendingFeedbackRecovery(other, f.claim()));
    f.put("review.md", "third");
    EXPECT_FALSE(*store.permitsPendingFeedbackRecovery(expectation, f.claim()));
    f.put("review.md", "x");
    ASSERT_TRUE(store.settleAppend(prepared->append));
    // Settled to the target, the deck there: permitted by the ledger.
    EXPECT_TRUE(*store.permitsPendingFeedbackRecovery(expectation, f.claim()));
    f.put("review.md", "# Review\n");
    EXPECT_FALSE(*store.permitsPendingFeedbackRecovery(expectation, f.claim()));
    EXPECT_FALSE(*store.permitsPendingFeedbackRecovery({"bad id!", sha("a"), sha("b")}, f.claim()));
}

// ---- Feedback source conflicts ---------------------------------------------------------------

struct ConflictFixture : DeckFixture {
    Store store = makeStore();
    DeckTransactionSettlementExpectation expectation;
    const Bytes operation = bytes("operation record");
    const Bytes certificate = bytes("certificate");
    const Bytes cleanup = bytes("cleanup claim");

    Store makeStore() {
        put(kFeedback, "{\"v\":1}", stdfs::perms(0600));
        return started();
    }

    // A feedback write the history settled to its source although its content reached the deck.
    ConflictFixture() {
        auto prepared =
            store.prepareWrite({fileChange(kFeedback, "{\"v\":2}", 0600)}, "e1", "i",
                               DeckHistoryTransactionKind::reviewEdit, std::nullopt, false, false);
        EXPECT_TRUE(prepared);
        expectation = {prepared->append.intentID, prepared->append.beforeManifestID,
                       prepared->append.afterManifestID};
        EXPECT_TRUE(store.abandon(prepared->append.intentID));
        land(prepared->targets);
    }

    HistoryResult<std::string> archive(const Bytes& claimBytes) {
        return store.archiveSourceConflict(expectation, operation, certificate, claimBytes,
                                           claim());
    }
};

TEST(DeckTransactionHistoryConflict, ArchiveIsIdempotentAndValidates) {
    ConflictFixture f;
    EXPECT_TRUE(f.store.requireSourceConflict(f.expectation, f.claim()));
    auto reference = f.archive(f.cleanup);
    ASSERT_TRUE(reference) << reference.error().description();
    EXPECT_EQ(reference->size(), 129u);
    auto state = f.store.recover();
    EXPECT_EQ(state.status, Status::disabled);
    EXPECT_EQ(state.disabledManifestID, f.expectation.targetManifestID);
    // Again after the history is disabled at the target: the same reference, one archive.
    auto again = f.archive(f.cleanup);
    ASSERT_TRUE(again) << again.error().description();
    EXPECT_EQ(*again, *reference);
    int archives = 0;
    for (const auto& name : listing(f.store.storeRoot())) {
        archives += name.starts_with("feedback-conflict-");
    }
    EXPECT_EQ(archives, 1);

    auto operation = f.store.validateSourceConflictArchive(
        *reference, sha("operation record"), sha("certificate"), f.cleanup, f.claim());
    ASSERT_TRUE(operation) << operation.error().description();
    EXPECT_EQ(*operation, f.operation);

    Bytes oneByteOff = f.cleanup;
    oneByteOff.back() ^= 1;
    EXPECT_EQ(failureOf(f.store.validateSourceConflictArchive(
                  *reference, sha("operation record"), sha("certificate"), oneByteOff, f.claim())),
              FailureKind::malformedState);
    for (const std::string& bad : {std::string(":") + *reference, *reference + ":" + sha("x"),
                                   std::string(64, 'A') + ":" + std::string(64, 'a')}) {
        EXPECT_EQ(failureOf(f.store.validateSourceConflictArchive(
                      bad, sha("operation record"), sha("certificate"), f.cleanup, f.claim())),
                  FailureKind::malformedState)
            << bad;
    }
    // Restarted, the history no longer carries the conflict.
    ASSERT_TRUE(f.store.restartDisabledHistory(f.claim()));
    EXPECT_EQ(failureOf(f.store.validateSourceConflictArchive(
                  *reference, sha("operation record"), sha("certificate"), f.cleanup, f.claim())),
              FailureKind::staleState);
}

TEST(DeckTransactionHistoryConflict, ArchiveWithAnotherClaimIsRefused) {
    ConflictFixture f;
    ASSERT_TRUE(f.archive(f.cleanup));
    // A second archive key: the history is already disabled at the target, so it still holds.
    Bytes other = f.cleanup;
    other.push_back('!');
    EXPECT_TRUE(f.archive(other));
    auto key =
        platform::sha256Hex(platform::toString(f.operation) + platform::toString(f.certificate) +
                            platform::toString(f.cleanup));
    // The stored archive's claim differs by a byte from what this call brings: refused.
    std::string path = f.store.storeRoot() + "/feedback-conflict-" + key + ".json";
    auto json = Json::parse(testing::readText(path));
    json["cleanupClaim"] = platform::base64::encode(other);
    testing::writeText(path, platform::writeCanonicalJson(json).value());
    EXPECT_EQ(failureOf(f.archive(f.cleanup)), FailureKind::malformedState);
}

TEST(DeckTransactionHistoryConflict, NoConflictWhenTheHistoryMovedOn) {
    ConflictFixture f;
    f.put(kFeedback, "{\"v\":1}", stdfs::perms(0600));
    EXPECT_EQ(failureOf(f.store.requireSourceConflict(f.expectation, f.claim())),
              FailureKind::staleState);
    EXPECT_EQ(failureOf(f.archive(f.cleanup)), FailureKind::staleState);
}

TEST(DeckTransactionHistoryConflict, ArchiveFileAndBlobsAreChecked) {
    ConflictFixture f;
    auto reference = f.archive(f.cleanup).value();
    auto validate = [&] {
        return f.store.validateSourceConflictArchive(reference, sha("operation record"),
                                                     sha("certificate"), f.cleanup, f.claim());
    };
    ASSERT_TRUE(validate());
    std::string path =
        f.store.storeRoot() + "/feedback-conflict-" + reference.substr(0, 64) + ".json";
    std::string original = testing::readText(path);
    std::string edited = original;
    edited[edited.size() / 2] ^= 1;
    testing::writeText(path, edited);
    EXPECT_EQ(failureOf(validate()), FailureKind::malformedState);
    testing::writeText(path, original);
    ASSERT_TRUE(validate());

    auto archived = Json::parse(original)["blobDigests"];
    ASSERT_FALSE(archived.empty());
    std::string blob = f.store.blobRoot() + "/" + archived[0].get<std::string>();
    std::string content = testing::readText(blob);
    std::string altered = content;
    altered[0] ^= 1;
    testing::writeText(blob, altered);
    EXPECT_EQ(failureOf(validate()), FailureKind::oversizedState);
    stdfs::remove(blob);
    EXPECT_EQ(failureOf(validate()), FailureKind::unsafePrivateRoot);
}

TEST(DeckTransactionHistoryConflict, AtMost32Archives) {
    ConflictFixture f;
    for (int i = 0; i < 32; ++i) {
        std::string path = f.store.storeRoot() + "/feedback-conflict-" + std::to_string(i);
        testing::writeText(path, "{}");
    }
    EXPECT_EQ(failureOf(f.archive(f.cleanup)), FailureKind::oversizedState);
    stdfs::remove(f.store.storeRoot() + "/feedback-conflict-0");
    auto reference = f.archive(f.cleanup);
    ASSERT_TRUE(reference);
    // Re-archiving one of the 32 still succeeds.
    EXPECT_EQ(f.archive(f.cleanup).value(), *reference);
}

TEST(DeckTransactionHistorySettlement, LookupUnderAPendingRebind) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "landed")}, "e1");
    ASSERT_TRUE(prepared);
    f.land(prepared->targets);
    ASSERT_TRUE(store.settleAppend(prepared->append));
    auto landed = expectationOf(prepared->append);
    f.put("notes-FR.md", "fr");
    auto paths = kBaseline;
    paths.push_back("notes-FR.md");
    Store rebound = f.open(paths);
    ASSERT_TRUE(rebound.pendingManagedRebind());
    auto binding = rebound.binding();
    auto proof = rebound.historicalSettlement(landed);
    ASSERT_TRUE(proof) << proof.error().description();
    EXPECT_TRUE(proof->has_value());
    EXPECT_EQ(rebound.binding(), binding);
    f.write(store, {fileChange("review.md", "later")}, "e2");
    EXPECT_EQ(failureOf(rebound.historicalSettlement(landed)), FailureKind::malformedState);
    EXPECT_EQ(rebound.binding(), binding);
    EXPECT_FALSE(*rebound.permitsPendingFeedbackRecovery(landed, f.claim()));
}

// ---- Retained feedback values ----------------------------------------------------------------

TEST(DeckTransactionHistoryRetainedFeedback, EveryRestorableValueOnce) {
    DeckFixture f;
    f.put(kFeedback, "{\"v\":1}", stdfs::perms(0600));
    Store store = f.started();
    EXPECT_TRUE(store.retainedFeedbackValueBytes()->empty());
    f.write(store, {fileChange(kFeedback, "{\"v\":2}", 0600)}, "e1");
    f.write(store, {fileChange(kFeedback, "{\"v\":3}", 0600)}, "e2");
    auto values = store.retainedFeedbackValueBytes().value();
    std::set<std::string> texts;
    for (const auto& value : values)
        texts.insert(platform::toString(value));
    EXPECT_EQ(values.size(), 3u);
    EXPECT_EQ(texts, (std::set<std::string>{"{\"v\":1}", "{\"v\":2}", "{\"v\":3}"}));

    // A pending intent's target contributes its new value.
    ASSERT_TRUE(preparePlainWrite(store, {fileChange(kFeedback, "{\"v\":4}", 0600)}, "e3"));
    EXPECT_EQ(store.retainedFeedbackValueBytes()->size(), 4u);
}

TEST(DeckTransactionHistoryRetainedFeedback, RetiredStatesContributeTheirValues) {
    DeckFixture f;
    f.put(kFeedback, "{\"v\":1}", stdfs::perms(0600));
    Store store = f.started();
    f.write(store, {fileChange(kFeedback, "{\"v\":2}", 0600)}, "e1");
    // A reset gives up the timeline; its retired copy still names both values.
    ASSERT_TRUE(store.retainInvalidatedEnvelope(store.loadEnvelope().value()));
    ASSERT_TRUE(store.resetFromCurrent());
    EXPECT_EQ(store.retainedFeedbackValueBytes()->size(), 2u);
    // A retired state that is not named after its content fails as the retention reads it.
    for (const auto& name : listing(store.storeRoot())) {
        if (!name.starts_with("retired-state-")) continue;
        stdfs::rename(store.storeRoot() + "/" + name,
                      store.storeRoot() + "/retired-state-" + sha("other") + ".json");
    }
    EXPECT_EQ(failureOf(store.retainedFeedbackValueBytes()), FailureKind::malformedState);
}

TEST(DeckTransactionHistoryRetainedFeedback, PinnedBlobsMakeTheAnswerUntrustworthy) {
    DeckFixture f;
    Store store = f.started();
    testing::writeText(store.storeRoot() + "/opaque-retention.json", "[\"" + sha("x") + "\"]");
    stdfs::permissions(store.storeRoot() + "/opaque-retention.json", stdfs::perms(0600));
    EXPECT_EQ(failureOf(store.retainedFeedbackValueBytes()), FailureKind::staleState);
}

}  // namespace
}  // namespace dudodozo::historytest
