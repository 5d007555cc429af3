#include "store/history/DeckHistoryTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Json.h"
#include "store/history/HistoryJson.h"

namespace dudodozo {
namespace {

using F = DeckHistoryTimelineFailure;
using K = DeckHistoryTransactionKind;
using platform::Json;

std::string digest(const std::string& seed) {
    return platform::sha256Hex(seed);
}

DeckHistoryPathState blob(const std::string& seed, std::int64_t size = 10,
                          std::uint16_t permissions = 0644) {
    return DeckHistoryPathState::blob(
        DeckHistoryBlobReference::create(digest(seed), size, permissions).value());
}
DeckHistoryPathState absent() {
    return DeckHistoryPathState::absent();
}

DeckHistoryPathChange change(const std::string& path, DeckHistoryPathState before,
                             DeckHistoryPathState after) {
    return DeckHistoryPathChange::create(path, std::move(before), std::move(after)).value();
}

DeckHistoryTimelineEntry entry(const std::string& id, const std::string& before,
                               const std::string& after, std::vector<DeckHistoryPathChange> changes,
                               std::optional<std::string> key = std::nullopt,
                               const std::string& interaction = "i1", K kind = K::slideEdit) {
    return DeckHistoryTimelineEntry::create(id, interaction, kind, std::move(key), digest(before),
                                            digest(after), std::move(changes))
        .value();
}

// A simple step of deck.html from state `from` to state `to`, manifests named after the states.
DeckHistoryTimelineEntry step(const std::string& id, const std::string& from, const std::string& to,
                              std::optional<std::string> key = std::nullopt,
                              std::int64_t size = 10) {
    return entry(id, "m" + from, "m" + to, {change("deck.html", blob(from, size), blob(to, size))},
                 std::move(key));
}

DeckHistoryTimeline timelineAt(const std::string& manifest, std::int64_t bound = 32) {
    return DeckHistoryTimeline::create(digest(manifest), bound).value();
}

// ---- Text forms ------------------------------------------------------------------------------

TEST(DeckHistoryRecords, OpaqueIdentifiers) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"a b", false},
        {"a/b", false},
        {"caf\xC3\xA9", false},
        {"Az09-._:x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeckHistoryTimeline::validOpaque(c.text), c.valid) << c.text;
    }
}

TEST(DeckHistoryRecords, RelativePaths) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"a/b", true},
        {".hidden/x", true},
        {"a/.../b", true},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {".", false},
        {"..", false},
        {"./a", false},
        {"a/./b", false},
        {"a/../b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"", false},
        {std::string(4096, 'x'), true},
        {std::string(4097, 'x'), false},
        {"dir with space/caf\xC3\xA9.md", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeckHistoryTimeline::validRelativePath(c.text), c.valid) << c.text;
    }
}

TEST(DeckHistoryRecords, BlobReferenceRules) {
    EXPECT_EQ(DeckHistoryBlobReference::create(std::string(64, 'A'), 1).error(), F::invalidBlob);
    EXPECT_EQ(DeckHistoryBlobReference::create(std::string(63, 'a'), 1).error(), F::invalidBlob);
    EXPECT_EQ(DeckHistoryBlobReference::create(digest("x"), -1).error(), F::invalidBlob);
    EXPECT_EQ(DeckHistoryBlobReference::create(digest("x"), 1, 512).error(), F::invalidBlob);
    EXPECT_TRUE(DeckHistoryBlobReference::create(digest("x"), 0, 511));
    EXPECT_EQ(DeckHistoryBlobReference::create(digest("x"), 0)->permissions(), 0600);
}

TEST(DeckHistoryRecords, PathChangeRules) {
    EXPECT_EQ(DeckHistoryPathChange::create("a", absent(), absent()).error(), F::invalidEntry);
    EXPECT_EQ(DeckHistoryPathChange::create("a", blob("x"), blob("x")).error(), F::invalidEntry);
    EXPECT_TRUE(DeckHistoryPathChange::create("a", blob("x", 10, 0644), blob("x", 10, 0755)));
    // The path is reported before the states.
    EXPECT_EQ(DeckHistoryPathChange::create("/a", absent(), absent()).error(), F::invalidPath);
    auto c = change("a", absent(), blob("x"));
    EXPECT_EQ(c.reversed().before(), blob("x"));
    EXPECT_EQ(c.reversed().after(), absent());
}

TEST(DeckHistoryRecords, EntryRules) {
    auto one = std::vector{change("a", absent(), blob("x"))};
    auto make = [&](std::string id, std::optional<std::string> key, std::string before,
                    std::string after, std::vector<DeckHistoryPathChange> changes) {
        return DeckHistoryTimelineEntry::create(id, "i", K::other, key, before, after, changes);
    };
    EXPECT_EQ(make("e", {}, digest("m"), digest("m"), one).error(), F::invalidEntry);
    EXPECT_EQ(make("e", {}, digest("m"), digest("n"), {}).error(), F::invalidEntry);
    EXPECT_EQ(make("e", "", digest("m"), digest("n"), one).error(), F::invalidEntry);
    EXPECT_EQ(make("bad id", {}, digest("m"), digest("n"), one).error(), F::invalidEntry);
    EXPECT_EQ(make("e", {}, "A", digest("n"), one).error(), F::invalidEntry);

    auto sorted = make("e", {}, digest("m"), digest("n"),
                       {change("b", absent(), blob("x")), change("a", absent(), blob("y"))});
    ASSERT_TRUE(sorted);
    EXPECT_EQ(sorted->changes()[0].relativePath(), "a");
    EXPECT_EQ(sorted->changes()[1].relativePath(), "b");

    // A repeated path is reported before the invalid change that repeats it: an entry read from
    // JSON may hold a change whose before equals its after.
    auto badChange =
        DeckHistoryPathChange::fromJSON(Json::parse(R"({"relativePath":"a","before":{"absent":{}},
                                         "after":{"absent":{}}})"))
            .value();
    EXPECT_EQ(make("e", {}, digest("m"), digest("n"), {change("a", absent(), blob("x")), badChange})
                  .error(),
              F::duplicatePath);
}

TEST(DeckHistoryRecords, PathStateJSON) {
    struct Case {
        const char* json;
        bool ok;
        bool isAbsent;
    };
    const Case cases[] = {
        {R"({"absent":{}})", true, true},  {R"({"absent":{"x":1},"other":2})", true, true},
        {R"({})", false, false},           {R"({"absent":{},"blob":{"_0":{}}})", false, false},
        {R"({"absent":1})", false, false}, {R"({"blob":{}})", false, false},
    };
    for (const auto& c : cases) {
        auto state = DeckHistoryPathState::fromJSON(Json::parse(c.json));
        EXPECT_EQ(state.has_value(), c.ok) << c.json;
        if (state) {
            EXPECT_EQ(state->isAbsent(), c.isAbsent);
        }
    }
    auto empty = DeckHistoryPathState::fromJSON(Json::parse("{}"));
    EXPECT_EQ(empty.error(), "Invalid number of keys found, expected one.");

    auto b = blob("x", 3, 0600);
    auto text = platform::writeCanonicalJson(b.toJSON()).value();
    EXPECT_EQ(text, R"({"blob":{"_0":{"byteCount":3,"permissions":384,"sha256":")" + digest("x") +
                        R"("}}})");
    EXPECT_EQ(DeckHistoryPathState::fromJSON(Json::parse(text)).value(), b);
}

TEST(DeckHistoryRecords, EntryJSONOmitsAbsentKeyAndReadsUnchecked) {
    auto e = step("e1", "a", "b");
    auto json = e.toJSON();
    EXPECT_FALSE(json.contains("coalescingKey"));
    EXPECT_EQ(DeckHistoryTimelineEntry::fromJSON(json).value(), e);
    json["coalescingKey"] = nullptr;
    EXPECT_FALSE(DeckHistoryTimelineEntry::fromJSON(json)->coalescingKey());

    // Unsorted changes read as written.
    auto two =
        entry("e2", "m", "n", {change("a", absent(), blob("x")), change("b", absent(), blob("y"))});
    auto unsorted = two.toJSON();
    std::swap(unsorted["changes"][0], unsorted["changes"][1]);
    EXPECT_EQ(DeckHistoryTimelineEntry::fromJSON(unsorted)->changes()[0].relativePath(), "b");

    struct Refused {
        const char* what;
        std::function<void(Json&)> damage;
    };
    const Refused refused[] = {
        {"missing entryID", [](Json& j) { j.erase("entryID"); }},
        {"wrong type", [](Json& j) { j["kind"] = 1; }},
        {"unknown kind", [](Json& j) { j["kind"] = "Other"; }},
        {"fractional permissions",
         [](Json& j) { j["changes"][0]["after"]["blob"]["_0"]["permissions"] = 1.5; }},
        {"permissions too large",
         [](Json& j) { j["changes"][0]["after"]["blob"]["_0"]["permissions"] = 65536; }},
    };
    for (const auto& r : refused) {
        Json j = e.toJSON();
        r.damage(j);
        EXPECT_FALSE(DeckHistoryTimelineEntry::fromJSON(j)) << r.what;
    }
}

TEST(DeckHistoryRecords, EnumerationRawValuesAreExact) {
    EXPECT_EQ(parseDeckHistoryTransactionKind("presenterEdit"), K::presenterEdit);
    EXPECT_FALSE(parseDeckHistoryTransactionKind("PresenterEdit"));
    EXPECT_EQ(parseDeckHistoryAppendOutcome("coalescedToNoop"),
              DeckHistoryAppendOutcome::coalescedToNoop);
    EXPECT_FALSE(parseDeckHistoryDirection("Undo"));
    EXPECT_EQ(description(F::stalePlan), "history command plan is stale");
    EXPECT_EQ(description(F::invalidIdentifier), "history identifier is invalid");
}

// ---- Creation, append and coalescing ---------------------------------------------------------

TEST(DeckHistoryTimeline, Creation) {
    EXPECT_EQ(DeckHistoryTimeline::create(std::string(64, 'A'), 0).error(), F::invalidManifest);
    EXPECT_EQ(DeckHistoryTimeline::create(digest("m"), 0).error(), F::invalidEntry);
    auto t = timelineAt("m");
    auto s = t.state();
    EXPECT_FALSE(s.canUndo);
    EXPECT_FALSE(s.canRedo);
    EXPECT_FALSE(s.undoTopEntryID);
    EXPECT_FALSE(s.redoTopEntryID);
    EXPECT_FALSE(s.undoFloorTruncated);
    EXPECT_EQ(s.currentManifestID, digest("m"));
    EXPECT_EQ(s.revisionID.size(), 36u);
    EXPECT_TRUE(DeckHistoryTimeline::validOpaque(s.revisionID));
}

TEST(DeckHistoryTimeline, AppendRefusals) {
    auto t = timelineAt("ma");
    ASSERT_TRUE(t.append(step("e1", "a", "b"), false));
    auto before = t;
    EXPECT_EQ(t.append(step("e2", "x", "y"), false).error(), F::manifestMismatch);
    EXPECT_EQ(t.append(step("e1", "b", "c"), false).error(), F::duplicateEntry);
    // Same digest, another byte count, below the cursor.
    EXPECT_EQ(t.append(entry("e3", "mb", "mc", {change("other", absent(), blob("a", 99))}), false)
                  .error(),
              F::invalidBlob);
    EXPECT_EQ(t, before);
}

TEST(DeckHistoryTimeline, AppendAfterUndoDropsRedoAndNeverCoalesces) {
    auto t = timelineAt("ma");
    ASSERT_TRUE(t.append(step("e1", "a", "b", "k"), true));
    ASSERT_TRUE(t.append(step("e2", "b", "c", "k2"), true));
    // Undo e2 by hand through a command.
    auto prep = t.prepare({DeckHistoryDirection::undo, t.revisionID(), "e2", "c1", digest("mc")});
    ASSERT_TRUE(prep && prep->isPlanned());
    ASSERT_TRUE(t.settle(prep->plan(), digest("mb")));
    // The redo step's identifier is still refused although the append would drop it.
    EXPECT_EQ(t.append(step("e2", "b", "d", "k"), true).error(), F::duplicateEntry);
    auto r = t.append(step("e3", "b", "d", "k"), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, DeckHistoryAppendOutcome::appended);
    EXPECT_FALSE(r->state.canRedo);
    EXPECT_EQ(t.entries().size(), 2u);
}

TEST(DeckHistoryTimeline, CoalescingCombinesPerPathAndKeepsTheOlderIdentity) {
    auto t = timelineAt("m0");
    ASSERT_TRUE(t.append(
        entry("e1", "m0", "m1",
              {change("b.md", blob("b0"), blob("b1")), change("deck.html", blob("d0"), blob("d1"))},
              "k"),
        true));
    auto r = t.append(
        entry("e2", "m1", "m2",
              {change("deck.html", blob("d1"), blob("d2")), change("a.md", absent(), blob("a1"))},
              "k"),
        true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, DeckHistoryAppendOutcome::coalesced);
    ASSERT_EQ(t.entries().size(), 1u);
    const auto& merged = t.entries()[0];
    EXPECT_EQ(merged.entryID(), "e1");
    EXPECT_EQ(merged.beforeManifestID(), digest("m0"));
    EXPECT_EQ(merged.afterManifestID(), digest("m2"));
    ASSERT_EQ(merged.changes().size(), 3u);
    EXPECT_EQ(merged.changes()[0].relativePath(), "a.md");
    EXPECT_EQ(merged.changes()[2], change("deck.html", blob("d0"), blob("d2")));
}

TEST(DeckHistoryTimeline, CoalescingBackToTheStartCancelsTheStep) {
    auto t = timelineAt("m0");
    ASSERT_TRUE(t.append(step("e0", "0", "1"), false));
    ASSERT_TRUE(t.append(step("e1", "1", "2", "k"), true));
    auto revision = t.revisionID();
    auto r = t.append(step("e2", "2", "1", "k"), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, DeckHistoryAppendOutcome::coalescedToNoop);
    EXPECT_EQ(t.entries().size(), 1u);
    EXPECT_EQ(t.cursor(), 1);
    EXPECT_EQ(t.currentManifestID(), digest("m1"));
    EXPECT_NE(t.revisionID(), revision);
}

TEST(DeckHistoryTimeline, MergeMismatchesLeaveTheTimelineUnchanged) {
    auto t = timelineAt("m0");
    ASSERT_TRUE(t.append(step("e1", "0", "1", "k"), true));
    auto before = t;
    // The path's before does not continue where the step left it.
    EXPECT_EQ(
        t.append(entry("e2", "m1", "m2", {change("deck.html", blob("zz"), blob("2"))}, "k"), true)
            .error(),
        F::coalescingMismatch);
    // Every path returns but the manifests do not meet.
    EXPECT_EQ(
        t.append(entry("e3", "m1", "mX", {change("deck.html", blob("1"), blob("0"))}, "k"), true)
            .error(),
        F::coalescingMismatch);
    EXPECT_EQ(t, before);
}

TEST(DeckHistoryTimeline, CoalescingNeedsKeyInteractionKindAndPermission) {
    struct Case {
        const char* what;
        std::optional<std::string> firstKey, secondKey;
        std::string secondInteraction;
        K secondKind;
        bool allow;
        std::size_t expectedEntries;
    };
    const Case cases[] = {
        {"all equal", "k", "k", "i1", K::slideEdit, true, 1},
        {"not allowed", "k", "k", "i1", K::slideEdit, false, 2},
        {"first key absent", std::nullopt, "k", "i1", K::slideEdit, true, 2},
        {"second key absent", "k", std::nullopt, "i1", K::slideEdit, true, 2},
        {"other key", "k", "j", "i1", K::slideEdit, true, 2},
        {"other interaction", "k", "k", "i2", K::slideEdit, true, 2},
        {"other kind", "k", "k", "i1", K::order, true, 2},
    };
    for (const auto& c : cases) {
        auto t = timelineAt("m0");
        ASSERT_TRUE(t.append(
            entry("e1", "m0", "m1", {change("deck.html", blob("0"), blob("1"))}, c.firstKey),
            true));
        ASSERT_TRUE(t.append(entry("e2", "m1", "m2", {change("deck.html", blob("1"), blob("2"))},
                                   c.secondKey, c.secondInteraction, c.secondKind),
                             c.allow));
        EXPECT_EQ(t.entries().size(), c.expectedEntries) << c.what;
    }
}

TEST(DeckHistoryTimeline, EntryBoundDropsTheOldestAndMarksTruncation) {
    auto t = timelineAt("m0", 2);
    std::vector<std::string> revisions{t.revisionID()};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.append(
            step("e" + std::to_string(i), std::to_string(i), std::to_string(i + 1)), false));
        revisions.push_back(t.revisionID());
    }
    EXPECT_EQ(t.entries().size(), 2u);
    EXPECT_EQ(t.floorManifestID(), digest("m1"));
    EXPECT_TRUE(t.undoFloorTruncated());
    std::sort(revisions.begin(), revisions.end());
    EXPECT_EQ(std::unique(revisions.begin(), revisions.end()), revisions.end());
}

TEST(DeckHistoryTimeline, ReachableBytesCountEachDigestOnce) {
    auto t = timelineAt("m0");
    ASSERT_TRUE(t.append(step("e1", "0", "1", std::nullopt, 10), false));
    ASSERT_TRUE(t.append(step("e2", "1", "2", std::nullopt, 10), false));
    EXPECT_EQ(t.reachableBlobByteCount().value(), 30);
    // One digest, two byte counts: the check that append makes below the cursor.
    std::vector<DeckHistoryTimelineEntry> conflicting{step("a", "0", "1", std::nullopt, 10),
                                                      step("b", "1", "2", std::nullopt, 11)};
    EXPECT_EQ(DeckHistoryTimeline::reachableBlobByteCount(conflicting).error(), F::invalidBlob);
}

TEST(DeckHistoryTimeline, TrimToReachableBytes) {
    auto t = timelineAt("m0");
    EXPECT_EQ(t.trimToReachableBlobBytes(-1).error(), F::invalidBlob);
    ASSERT_TRUE(
        t.append(entry("e1", "m0", "m1", {change("a", absent(), blob("empty", 0))}), false));
    ASSERT_TRUE(t.append(step("e2", "1", "2", std::nullopt, 5), false));
    auto revision = t.revisionID();
    ASSERT_TRUE(t.trimToReachableBlobBytes(1000));
    EXPECT_EQ(t.revisionID(), revision);

    auto undone = t;
    auto prep =
        undone.prepare({DeckHistoryDirection::undo, undone.revisionID(), "e2", "c", digest("m2")});
    ASSERT_TRUE(undone.settle(prep->plan(), digest("m1")));
    EXPECT_EQ(undone.trimToReachableBlobBytes(0).error(), F::retentionRequiresTip);

    auto state = t.trimToReachableBlobBytes(0);
    ASSERT_TRUE(state);
    EXPECT_TRUE(t.entries().empty());
    EXPECT_EQ(t.floorManifestID(), digest("m2"));
    EXPECT_EQ(state->currentManifestID, digest("m2"));
    EXPECT_TRUE(state->undoFloorTruncated);
    EXPECT_NE(t.revisionID(), revision);
}

TEST(DeckHistoryTimeline, TrimKeepsEntriesThatNameOnlyEmptyFiles) {
    auto t = timelineAt("m0");
    ASSERT_TRUE(t.append(step("e1", "0", "1", std::nullopt, 5), false));
    ASSERT_TRUE(
        t.append(entry("e2", "m1", "m2", {change("a", absent(), blob("empty", 0))}), false));
    ASSERT_TRUE(t.trimToReachableBlobBytes(0));
    ASSERT_EQ(t.entries().size(), 1u);
    EXPECT_EQ(t.entries()[0].entryID(), "e2");
}

// ---- Commands --------------------------------------------------------------------------------

struct TwoSteps {
    DeckHistoryTimeline t = timelineAt("m0");
    TwoSteps() {
        EXPECT_TRUE(t.append(
            entry("e1", "m0", "m1",
                  {change("b", blob("b0"), blob("b1")), change("a", absent(), blob("a1"))}),
            false));
        EXPECT_TRUE(t.append(step("e2", "1", "2"), false));
    }
    DeckHistoryCommandRequest undo(const std::string& command, const std::string& top = "e2") {
        return {DeckHistoryDirection::undo, t.revisionID(), top, command, t.currentManifestID()};
    }
};

TEST(DeckHistoryTimelineCommands, PrepareRefusals) {
    TwoSteps f;
    auto fresh = timelineAt("m0");
    EXPECT_EQ(
        fresh.prepare({DeckHistoryDirection::undo, fresh.revisionID(), "e", "c", digest("m0")})
            .error(),
        F::emptyDirection);
    EXPECT_EQ(
        f.t.prepare({DeckHistoryDirection::redo, f.t.revisionID(), "e", "c", digest("m2")}).error(),
        F::emptyDirection);
    auto request = f.undo("c");
    request.commandID = "";
    EXPECT_EQ(f.t.prepare(request).error(), F::invalidIdentifier);
    request.commandID = std::string(129, 'c');
    EXPECT_EQ(f.t.prepare(request).error(), F::invalidIdentifier);
    request = f.undo("c");
    request.currentManifestID = std::string(64, 'A');
    EXPECT_EQ(f.t.prepare(request).error(), F::invalidIdentifier);
    request = f.undo("c");
    request.expectedRevisionID = "old-revision";
    EXPECT_EQ(f.t.prepare(request).error(), F::staleRevision);
    EXPECT_EQ(f.t.prepare(f.undo("c", "e1")).error(), F::staleTopEntry);
    request = f.undo("c");
    request.currentManifestID = digest("elsewhere");
    EXPECT_EQ(f.t.prepare(request).error(), F::manifestMismatch);
}

TEST(DeckHistoryTimelineCommands, PlansOrientChangesAndMintFreshPlanIDs) {
    TwoSteps f;
    ASSERT_TRUE(f.t.settle(f.t.prepare(f.undo("u1"))->plan(), digest("m1")));
    auto undo =
        f.t.prepare({DeckHistoryDirection::undo, f.t.revisionID(), "e1", "u2", digest("m1")});
    ASSERT_TRUE(undo && undo->isPlanned());
    const auto& plan = undo->plan();
    EXPECT_EQ(plan.targetManifestID, digest("m0"));
    ASSERT_EQ(plan.changes.size(), 2u);
    EXPECT_EQ(plan.changes[0], change("a", blob("a1"), absent()));
    EXPECT_EQ(plan.changes[1], change("b", blob("b1"), blob("b0")));
    EXPECT_EQ(plan.planID.size(), 36u);
    EXPECT_TRUE(DeckHistoryTimeline::validOpaque(plan.planID));
    auto again =
        f.t.prepare({DeckHistoryDirection::undo, f.t.revisionID(), "e1", "u2", digest("m1")});
    EXPECT_NE(again->plan().planID, plan.planID);
    auto sameButID = again->plan();
    sameButID.planID = plan.planID;
    EXPECT_EQ(sameButID, plan);

    auto redo =
        f.t.prepare({DeckHistoryDirection::redo, f.t.revisionID(), "e2", "r1", digest("m1")});
    ASSERT_TRUE(redo && redo->isPlanned());
    EXPECT_EQ(redo->plan().targetManifestID, digest("m2"));
    EXPECT_EQ(redo->plan().changes, f.t.entries()[1].changes());
}

TEST(DeckHistoryTimelineCommands, SettleRefusalsChangeNothing) {
    TwoSteps f;
    auto plan = f.t.prepare(f.undo("u"))->plan();
    auto before = f.t;
    EXPECT_EQ(f.t.settle(plan, digest("m0")).error(), F::manifestMismatch);
    EXPECT_EQ(f.t.settle(plan, "not-hex").error(), F::manifestMismatch);
    EXPECT_EQ(f.t, before);
    ASSERT_TRUE(f.t.append(step("e3", "2", "3"), false));
    EXPECT_EQ(f.t.settle(plan, digest("m1")).error(), F::stalePlan);
}

TEST(DeckHistoryTimelineCommands, ReplayAndReuse) {
    TwoSteps f;
    auto request = f.undo("u");
    auto plan = f.t.prepare(request)->plan();
    auto otherPlan = f.t.prepare(request)->plan();
    auto result = f.t.settle(plan, digest("m1"));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->replayed);
    EXPECT_TRUE(result->canUndo);
    EXPECT_EQ(result->undoTopEntryID, "e1");
    EXPECT_EQ(result->redoTopEntryID, "e2");
    auto revision = f.t.revisionID();

    // Asked again with the manifest the command led to.
    auto repeated = request;
    repeated.currentManifestID = digest("m1");
    auto replay = f.t.prepare(repeated);
    ASSERT_TRUE(replay);
    ASSERT_FALSE(replay->isPlanned());
    auto expected = *result;
    expected.replayed = true;
    EXPECT_EQ(replay->replayedResult(), expected);
    EXPECT_EQ(f.t.revisionID(), revision);

    EXPECT_EQ(f.t.settle(plan, digest("m1")).value(), expected);
    EXPECT_EQ(f.t.revisionID(), revision);
    EXPECT_EQ(f.t.settle(otherPlan, digest("m1")).error(), F::commandReuse);

    ASSERT_TRUE(f.t.append(step("e9", "1", "9"), false));
    EXPECT_EQ(f.t.prepare(repeated).error(), F::commandReuse);
}

TEST(DeckHistoryTimelineCommands, OnlyThe32NewestReceiptsAreKept) {
    TwoSteps f;
    std::string firstRevision;
    for (int i = 0; i < 33; ++i) {
        bool undo = i % 2 == 0;
        DeckHistoryCommandRequest request{
            undo ? DeckHistoryDirection::undo : DeckHistoryDirection::redo, f.t.revisionID(), "e2",
            "c" + std::to_string(i), f.t.currentManifestID()};
        if (i == 0) firstRevision = f.t.revisionID();
        auto prep = f.t.prepare(request);
        ASSERT_TRUE(prep && prep->isPlanned()) << i;
        ASSERT_TRUE(f.t.settle(prep->plan(), prep->plan().targetManifestID)) << i;
    }
    EXPECT_EQ(f.t.replays().size(), 32u);
    auto first = DeckHistoryCommandRequest{DeckHistoryDirection::undo, firstRevision, "e2", "c0",
                                           f.t.currentManifestID()};
    EXPECT_EQ(f.t.prepare(first).error(), F::staleRevision);
}

// ---- Snapshot and rebuild --------------------------------------------------------------------

TEST(DeckHistoryTimelineSnapshot, EmptySnapshotJSONRoundTrip) {
    auto t = timelineAt("m0");
    auto snapshot = t.snapshot();
    auto json = snapshot.toJSON();
    EXPECT_EQ(json["entries"], Json::array());
    EXPECT_EQ(json["replayReceipts"], Json::array());
    EXPECT_EQ(json["cursor"], 0);
    auto text = platform::writeCanonicalJson(json).value();
    EXPECT_EQ(DeckHistoryTimelineSnapshot::fromJSON(Json::parse(text)).value(), snapshot);
}

TEST(DeckHistoryTimelineSnapshot, CarriesOnlyTheLiveReceiptAndRebuilds) {
    TwoSteps f;
    auto result = f.t.settle(f.t.prepare(f.undo("u"))->plan(), digest("m1")).value();
    EXPECT_TRUE(result.toJSON().contains("replayed"));
    auto afterSettle = f.t.snapshot();
    ASSERT_EQ(afterSettle.replayReceipts.size(), 1u);
    EXPECT_EQ(afterSettle.replayReceipts[0].plan.request.commandID, "u");
    auto rebuilt = DeckHistoryTimeline::fromSnapshot(
        DeckHistoryTimelineSnapshot::fromJSON(afterSettle.toJSON()).value());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->snapshot(), afterSettle);
    EXPECT_EQ(rebuilt->replays().size(), 1u);

    ASSERT_TRUE(f.t.append(step("e5", "1", "5"), false));
    auto afterAppend = f.t.snapshot();
    EXPECT_TRUE(afterAppend.replayReceipts.empty());
    auto again = DeckHistoryTimeline::fromSnapshot(afterAppend);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries(), f.t.entries());
    EXPECT_EQ(again->cursor(), f.t.cursor());
    EXPECT_EQ(again->revisionID(), f.t.revisionID());
}

TEST(DeckHistoryTimelineSnapshot, CommandResultWithoutUndoOmitsItsKey) {
    auto t = timelineAt("m0");
    ASSERT_TRUE(t.append(step("e1", "0", "1"), false));
    auto result =
        t.settle(t.prepare({DeckHistoryDirection::undo, t.revisionID(), "e1", "c", digest("m1")})
                     ->plan(),
                 digest("m0"))
            .value();
    EXPECT_FALSE(result.canUndo);
    auto json = result.toJSON();
    EXPECT_FALSE(json.contains("undoTopEntryID"));
    EXPECT_FALSE(DeckHistoryCommandResult::fromJSON(json)->undoTopEntryID);
    EXPECT_EQ(DeckHistoryCommandResult::fromJSON(json).value(), result);
    auto receipt = t.snapshot().replayReceipts.at(0);
    EXPECT_EQ(DeckHistoryReplayReceipt::fromJSON(receipt.toJSON()).value(), receipt);

    Json request = receipt.plan.request.toJSON();
    request["direction"] = "sideways";
    EXPECT_FALSE(DeckHistoryCommandRequest::fromJSON(request));
}

TEST(DeckHistoryTimelineSnapshot, RebuildRefusals) {
    TwoSteps f;
    ASSERT_TRUE(f.t.settle(f.t.prepare(f.undo("u"))->plan(), digest("m1")));
    const auto good = f.t.snapshot();
    ASSERT_TRUE(DeckHistoryTimeline::fromSnapshot(good));
    struct Case {
        const char* what;
        std::function<void(DeckHistoryTimelineSnapshot&)> damage;
    };
    const Case cases[] = {
        {"version 2", [](auto& s) { s.version = 2; }},
        {"version 4", [](auto& s) { s.version = 4; }},
        {"bound 0", [](auto& s) { s.maximumEntries = 0; }},
        {"more entries than bound", [](auto& s) { s.maximumEntries = 1; }},
        {"cursor above entries", [](auto& s) { s.cursor = 3; }},
        {"two receipts", [](auto& s) { s.replayReceipts.push_back(s.replayReceipts[0]); }},
        {"broken chain", [](auto& s) { s.floorManifestID = digest("other"); }},
        {"repeated entry id",
         [](auto& s) {
             auto json = s.entries[1].toJSON();
             json["entryID"] = "e1";
             s.entries[1] = DeckHistoryTimelineEntry::fromJSON(json).value();
         }},
        {"invalid entry",
         [](auto& s) {
             auto json = s.entries[1].toJSON();
             json["interactionID"] = "";
             s.entries[1] = DeckHistoryTimelineEntry::fromJSON(json).value();
         }},
        {"digest with two byte counts",
         [](auto& s) {
             auto json = s.entries[1].toJSON();
             json["changes"][0]["before"]["blob"]["_0"]["byteCount"] = 11;
             s.entries[1] = DeckHistoryTimelineEntry::fromJSON(json).value();
         }},
        {"receipt not at the cursor", [](auto& s) { s.replayReceipts[0].cursorAfter = 2; }},
    };
    for (const auto& c : cases) {
        auto s = good;
        c.damage(s);
        EXPECT_EQ(DeckHistoryTimeline::fromSnapshot(s).error(), F::invalidSnapshot) << c.what;
    }
    // A damaged version reads as JSON; only the rebuild refuses it.
    auto json = good.toJSON();
    json["version"] = 2;
    EXPECT_TRUE(DeckHistoryTimelineSnapshot::fromJSON(json));
}

}  // namespace
}  // namespace dudodozo
