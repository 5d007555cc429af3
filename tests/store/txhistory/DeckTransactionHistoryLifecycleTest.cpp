// Fresh boundaries, reset, disabling, retention and garbage collection, the settled manifest and
// rebasing.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/Json.h"
#include "store/txhistory/HistoryStoreFixture.h"

namespace dudodozo::historytest {
namespace {

using platform::Json;

int countPrefixed(const Store& store, const std::string& prefix) {
    int n = 0;
    for (const auto& name : listing(store.storeRoot()))
        n += name.starts_with(prefix);
    return n;
}

// ---- Fresh boundaries ------------------------------------------------------------------------

TEST(DeckTransactionHistoryBoundary, NoChangeBoundary) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "two")}, "e1");
    auto boundary = store.prepareFreshBoundary({fileChange("review.md", "two")});
    ASSERT_TRUE(boundary);
    EXPECT_FALSE(boundary->intentID);
    EXPECT_EQ(boundary->sourceManifestID, boundary->targetManifestID);
    EXPECT_TRUE(boundary->targets.empty());

    auto unchanged = store.settleFreshBoundary(*boundary, false);
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->timeline->canUndo);

    auto reset = store.settleFreshBoundary(*boundary, true);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, Status::current);
    EXPECT_FALSE(reset->timeline->canUndo);
    EXPECT_EQ(countPrefixed(store, "retired-state-"), 1);

    auto bad = *boundary;
    bad.targetManifestID = sha("other");
    EXPECT_EQ(failureOf(store.settleFreshBoundary(bad, true)), FailureKind::malformedState);
}

TEST(DeckTransactionHistoryBoundary, AcceptedRefusedAndDisabledHistories) {
    DeckFixture f;
    Store store = f.started();
    auto refused = store.prepareFreshBoundary({fileChange("deck.html", "help")});
    ASSERT_TRUE(refused && refused->intentID);
    auto back = store.settleFreshBoundary(*refused, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, Status::current);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));

    // Disable, then let a boundary whose source is the disabled manifest re-anchor it.
    f.put("review.md", "outside");
    stdfs::remove(store.storeRoot() + "/settled-manifest.json");
    ASSERT_EQ(store.recover().status, Status::disabled);
    auto boundary = store.prepareFreshBoundary({fileChange("deck.html", "help")});
    ASSERT_TRUE(boundary && boundary->intentID);
    EXPECT_EQ(failureOf(store.settleFreshBoundary(*boundary, true)), FailureKind::staleState);
    f.land(boundary->targets);
    auto active = store.settleFreshBoundary(*boundary, true);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->status, Status::current);
    EXPECT_TRUE(active->timeline);
    EXPECT_EQ(store.recover().status, Status::current);
}

TEST(DeckTransactionHistoryBoundary, LandedSomethingElseDisables) {
    DeckFixture f;
    Store store = f.started();
    auto boundary = store.prepareFreshBoundary({fileChange("deck.html", "help")});
    ASSERT_TRUE(boundary);
    f.put("deck.html", "neither");
    EXPECT_EQ(failureOf(store.settleFreshBoundary(*boundary, true)), FailureKind::staleState);
    EXPECT_EQ(store.recover().status, Status::disabled);
}

// ---- Reset, restart, disable, read-only state ------------------------------------------------

TEST(DeckTransactionHistoryReset, WidensTheManagedPaths) {
    DeckFixture f;
    const std::string feedback(DeckTransactionManagedAuthority::editableFeedbackPath);
    f.put(feedback, "{}", stdfs::perms(0600));
    f.put("assets/cvn-timeline.json", "{}");
    Store store = f.started();
    auto paths = store.binding().managedPaths;
    EXPECT_NE(std::find(paths.begin(), paths.end(), feedback), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "assets/cvn-timeline.json"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "assets/cvn-photo-paths.json"), paths.end());
    // The widened list is what the next store adopts from the state file.
    EXPECT_EQ(f.open().binding().managedPaths, paths);

    DeckFixture plain;
    Store other = plain.started();
    EXPECT_EQ(other.binding().managedPaths, kBaseline);
}

TEST(DeckTransactionHistoryReset, FullListRefusesAPhotoStoryFileAndKeepsTheBinding) {
    DeckFixture f;
    std::vector<std::string> paths;
    for (int i = 0; i < 2048; ++i)
        paths.push_back("n/" + std::to_string(i) + ".md");
    f.put("assets/cvn-photo-paths.json", "{}");
    Store store = f.open(paths);
    EXPECT_EQ(failureOf(store.resetFromCurrent()), FailureKind::invalidManagedManifest);
    EXPECT_EQ(store.binding().managedPaths.size(), 2048u);
    EXPECT_FALSE(stdfs::exists(store.statePath()));
}

TEST(DeckTransactionHistoryDisable, TwiceAndRefusals) {
    DeckFixture f;
    Store store = f.started();
    auto manifest = store.loadEnvelope()->manifestID;
    std::string upper = manifest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(failureOf(store.disable(upper, std::nullopt)), FailureKind::invalidManagedManifest);
    ASSERT_TRUE(store.disable(manifest, std::nullopt));
    auto first = Json::parse(testing::readText(store.storeRoot() + "/invalidation.json"));
    EXPECT_EQ(first["reason"], "managed-manifest-changed-outside-timeline");
    EXPECT_EQ(first["observedManifestID"], manifest);
    EXPECT_TRUE(std::string(first["detectedAt"]).ends_with("Z"));
    int retired = countPrefixed(store, "retired-state-");
    ASSERT_TRUE(store.disable(manifest, std::nullopt));
    // The disabled envelope is retired once more; the same envelope is never written twice.
    EXPECT_EQ(countPrefixed(store, "retired-state-"), retired + 1);
    ASSERT_TRUE(store.disable(manifest, std::nullopt));
    EXPECT_EQ(countPrefixed(store, "retired-state-"), retired + 1);

    EXPECT_EQ(failureOf(store.readCurrentStateOnly(std::nullopt)), FailureKind::disabled);
    EXPECT_EQ(failureOf(preparePlainWrite(store, {fileChange("review.md", "x")}, "e")),
              FailureKind::disabled);
}

TEST(DeckTransactionHistoryDisable, RestartOnlyAtTheDisabledManifest) {
    DeckFixture f;
    Store store = f.started();
    ASSERT_TRUE(store.disable(store.loadEnvelope()->manifestID, std::nullopt));
    f.put("review.md", "changed again");
    EXPECT_EQ(failureOf(store.restartDisabledHistory(f.claim())), FailureKind::staleState);
    f.put("review.md", "# Review\n");
    auto restarted = store.restartDisabledHistory(f.claim());
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->status, Status::current);
    EXPECT_TRUE(restarted->timeline);
}

TEST(DeckTransactionHistoryReadOnly, NeverRepairs) {
    DeckFixture f;
    Store store = f.started();
    auto state = store.readCurrentStateOnly(f.claim());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, Status::current);
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "x")}, "e");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(failureOf(store.readCurrentStateOnly(std::nullopt)), FailureKind::staleState);
    EXPECT_TRUE(stdfs::exists(store.intentPath()));
    ASSERT_TRUE(store.abandon(prepared->append.intentID));
    f.put("review.md", "outside");
    EXPECT_EQ(failureOf(store.readCurrentStateOnly(std::nullopt)), FailureKind::staleState);
}

// ---- Retention and garbage collection --------------------------------------------------------

TEST(DeckTransactionHistoryRetention, CollectsUnreachableBlobsOnly) {
    DeckFixture f;
    Store store = f.open();
    stdfs::create_directories(store.blobRoot());
    for (const char* text : {"a", "b"}) {
        ASSERT_TRUE(store.storeBlob(platform::asBytes(text), sha(text)));
    }
    testing::writeText(store.blobRoot() + "/.blob-leftover.tmp", "x");
    testing::writeText(store.blobRoot() + "/not-a-digest", "x");
    stdfs::create_directory(store.blobRoot() + "/" + sha("dir"));
    ASSERT_TRUE(store.storeBlob(platform::asBytes("linked"), sha("linked")));
    stdfs::create_hard_link(store.blobRoot() + "/" + sha("linked"), f.dir / "outside-link");
    ASSERT_TRUE(store.garbageCollect());
    std::vector<std::string> kept{".blob-leftover.tmp", sha("dir"), sha("linked"), "not-a-digest"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listing(store.blobRoot()), kept);
    EXPECT_FALSE(store.cleanupDeferred());
}

TEST(DeckTransactionHistoryRetention, HistoryKeepsWhatItReaches) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "two")}, "e1");
    ASSERT_TRUE(store.garbageCollect());
    for (const char* text : {"# Review\n", "two"}) {
        EXPECT_TRUE(stdfs::exists(store.blobRoot() + "/" + sha(text))) << text;
    }
    // The settled manifest keeps the blobs of files no step names.
    EXPECT_TRUE(stdfs::exists(store.blobRoot() + "/" + sha(f.read("deck.html"))));
    // A corrupt state file stops the pass before anything is deleted.
    ASSERT_TRUE(store.storeBlob(platform::asBytes("orphan"), sha("orphan")));
    testing::writeText(store.statePath(), "{");
    EXPECT_FALSE(store.garbageCollect());
    EXPECT_TRUE(stdfs::exists(store.blobRoot() + "/" + sha("orphan")));
}

TEST(DeckTransactionHistoryRetention, NewestFourRetiredStatesStay) {
    DeckFixture f;
    Store store = f.started();
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        Store::Envelope envelope = store.loadEnvelope().value();
        envelope.manifestID = sha("m" + std::to_string(i));
        envelope.status = Store::EnvelopeStatus::disabled;
        envelope.timeline.reset();
        ASSERT_TRUE(store.retainInvalidatedEnvelope(envelope));
        names.push_back("retired-state-" + Store::candidate(envelope).sha256 + ".json");
    }
    // The first three share the oldest time: among them the smaller names count as older.
    auto when = stdfs::file_time_type::clock::now();
    for (int i = 0; i < 6; ++i) {
        stdfs::last_write_time(store.storeRoot() + "/" + names[i],
                               when + std::chrono::seconds(i < 3 ? 0 : i));
    }
    std::vector<std::string> oldest(names.begin(), names.begin() + 3);
    std::sort(oldest.begin(), oldest.end());
    auto ordered = store.retiredStateNamesNewestFirst().value();
    ASSERT_EQ(ordered.size(), 6u);
    EXPECT_EQ(ordered[0], names[5]);
    EXPECT_EQ(ordered[3], oldest[2]);
    ASSERT_TRUE(store.garbageCollect());
    EXPECT_FALSE(stdfs::exists(store.storeRoot() + "/" + oldest[0]));
    EXPECT_FALSE(stdfs::exists(store.storeRoot() + "/" + oldest[1]));
    EXPECT_TRUE(stdfs::exists(store.storeRoot() + "/" + oldest[2]));
    EXPECT_EQ(countPrefixed(store, "retired-state-"), 4);
}

TEST(DeckTransactionHistoryRetention, UntrustedRetiredStateIsQuarantinedWithItsBlobsPinned) {
    DeckFixture f;
    Store store = f.started();
    Store::Envelope envelope = store.loadEnvelope().value();
    envelope.binding.canonicalPathSHA256 = sha("another deck");
    std::string text = platform::writeCanonicalJson(envelope.toJSON()).value();
    std::string name = "retired-state-" + sha(text) + ".json";
    testing::writeText(store.storeRoot() + "/" + name, text);
    stdfs::permissions(store.storeRoot() + "/" + name, stdfs::perms(0600));
    ASSERT_TRUE(store.storeBlob(platform::asBytes("loose"), sha("loose")));
    ASSERT_TRUE(store.garbageCollect());
    EXPECT_FALSE(stdfs::exists(store.storeRoot() + "/" + name));
    EXPECT_EQ(countPrefixed(store, "opaque-"), 2);  // the quarantined state and the list
    EXPECT_TRUE(stdfs::exists(store.blobRoot() + "/" + sha("loose")));
    auto pinned = store.loadOpaqueRetainedDigests().value();
    EXPECT_TRUE(pinned.contains(sha("loose")));
    ASSERT_TRUE(store.garbageCollect());
    EXPECT_EQ(store.retiredStateNamesNewestFirst()->size(), 0u);
}

TEST(DeckTransactionHistoryRetention, LooseRetiredStateDefersTheCleanUp) {
    DeckFixture f;
    Store store = f.started();
    Store::Envelope envelope = store.loadEnvelope().value();
    ASSERT_TRUE(store.retainInvalidatedEnvelope(envelope));
    std::string name = "retired-state-" + Store::candidate(envelope).sha256 + ".json";
    stdfs::permissions(store.storeRoot() + "/" + name, stdfs::perms(0644));
    ASSERT_TRUE(store.storeBlob(platform::asBytes("orphan"), sha("orphan")));
    EXPECT_TRUE(store.garbageCollect());
    EXPECT_TRUE(store.cleanupDeferred());
    EXPECT_TRUE(stdfs::exists(store.blobRoot() + "/" + sha("orphan")));
    stdfs::permissions(store.storeRoot() + "/" + name, stdfs::perms(0600));
    EXPECT_TRUE(store.garbageCollect());
    EXPECT_FALSE(store.cleanupDeferred());
    EXPECT_FALSE(stdfs::exists(store.blobRoot() + "/" + sha("orphan")));
}

TEST(DeckTransactionHistoryRetention, RetentionListMustBeSortedAndUnique) {
    DeckFixture f;
    Store store = f.started();
    auto path = store.storeRoot() + "/opaque-retention.json";
    std::string low = std::min(sha("a"), sha("b"));
    std::string high = std::max(sha("a"), sha("b"));
    for (const auto& list :
         {Json::array({high, low}), Json::array({low, low}), Json::array({"short"})}) {
        testing::writeText(path, platform::writeCanonicalJson(list).value());
        stdfs::permissions(path, stdfs::perms(0600));
        EXPECT_EQ(failureOf(store.loadOpaqueRetainedDigests()), FailureKind::malformedState);
        EXPECT_TRUE(store.garbageCollect());
        EXPECT_TRUE(store.cleanupDeferred());
    }
}

// ---- Settled manifest and rebasing -----------------------------------------------------------

TEST(DeckTransactionHistorySettledManifest, KeptOnlyWhileItDescribesTheState) {
    DeckFixture f;
    Store store = f.started();
    std::string path = store.storeRoot() + "/settled-manifest.json";
    ASSERT_TRUE(stdfs::exists(path));
    auto loaded = store.loadSettledManifest(store.binding().managedPaths, true);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->manifestID, store.loadEnvelope()->manifestID);

    // A deleted blob of the live manifest is stored again at the next install.
    std::string deckBlob = store.blobRoot() + "/" + sha(f.read("deck.html"));
    stdfs::remove(deckBlob);
    EXPECT_FALSE(store.loadSettledManifest(store.binding().managedPaths, true));
    EXPECT_TRUE(store.loadSettledManifest(store.binding().managedPaths, false));
    ASSERT_TRUE(store.install(store.loadEnvelope().value(), false));
    EXPECT_TRUE(stdfs::exists(deckBlob));

    // Installed while the deck differs from the state: removed.
    f.put("review.md", "drift");
    ASSERT_TRUE(store.install(store.loadEnvelope().value(), false));
    EXPECT_FALSE(stdfs::exists(path));
    // A disabled state keeps none either.
    f.put("review.md", "# Review\n");
    ASSERT_TRUE(store.install(store.loadEnvelope().value(), false));
    ASSERT_TRUE(stdfs::exists(path));
    ASSERT_TRUE(store.disable(store.loadEnvelope()->manifestID, std::nullopt));
    EXPECT_FALSE(stdfs::exists(path));
}

TEST(DeckTransactionHistorySettledManifest, ForeignOrDamagedReadsAsNone) {
    DeckFixture f;
    Store store = f.started();
    std::string path = store.storeRoot() + "/settled-manifest.json";
    const Json good = Json::parse(testing::readText(path));
    struct Case {
        const char* what;
        std::function<void(Json&)> damage;
    };
    const Case cases[] = {
        {"third key", [](Json& j) { j["x"] = 1; }},
        {"version 2", [](Json& j) { j["version"] = 2; }},
        {"other order",
         [](Json& j) { std::swap(j["manifest"]["paths"][0], j["manifest"]["paths"][1]); }},
        {"changed identifier", [](Json& j) { j["manifest"]["manifestID"] = sha("x"); }},
    };
    for (const auto& c : cases) {
        Json damaged = good;
        c.damage(damaged);
        testing::writeText(path, platform::writeCanonicalJson(damaged).value());
        auto loaded = store.loadSettledManifest(store.binding().managedPaths, false);
        ASSERT_TRUE(loaded) << c.what;
        EXPECT_FALSE(*loaded) << c.what;
    }
}

TEST(DeckTransactionHistoryRebasing, NodesAndDroppedPaths) {
    DeckFixture f;
    f.put("notes.md", "n0");
    Store store = f.started({"deck.html", "hidden-slides.js", "notes.md", "review.md"});
    f.write(store, {fileChange("notes.md", "n1")}, "e1");
    f.write(store, {fileChange("review.md", "r1")}, "e2");
    f.command(store, DeckHistoryDirection::undo, "u");
    auto envelope = store.loadEnvelope().value();
    auto current = store.captureManagedManifest(false, {}).value();
    auto nodes = Store::timelineNodes(*envelope.timeline, current).value();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].at("notes.md").reference().sha256(), sha("n0"));
    EXPECT_EQ(nodes[2].at("review.md").reference().sha256(), sha("r1"));

    // Rebasing with nothing pinned or dropped reproduces every identifier.
    auto same = store.rebasedSnapshot(*envelope.timeline, nodes, {}, {});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->snapshot.entries, envelope.timeline->entries);
    EXPECT_EQ(same->snapshot.cursor, envelope.timeline->cursor);
    EXPECT_NE(same->snapshot.revisionID, envelope.timeline->revisionID);
    EXPECT_TRUE(same->snapshot.replayReceipts.empty());

    // Dropping notes.md removes e1, below the cursor: the cursor moves down.
    Store narrow = f.open({"deck.html", "hidden-slides.js", "review.md"});
    auto dropped = narrow.rebasedSnapshot(*envelope.timeline, nodes, {}, {"notes.md"});
    ASSERT_TRUE(dropped);
    ASSERT_EQ(dropped->snapshot.entries.size(), 1u);
    EXPECT_EQ(dropped->snapshot.entries[0].entryID(), "e2");
    EXPECT_EQ(dropped->snapshot.cursor, 0);
    EXPECT_EQ(dropped->current.paths.size(), 3u);
    EXPECT_TRUE(DeckHistoryTimeline::fromSnapshot(dropped->snapshot));

    // A node that does not fit its entry is malformed.
    auto wrong = current;
    wrong.paths[2].state = DeckHistoryPathState::absent();
    EXPECT_EQ(failureOf(Store::timelineNodes(*envelope.timeline, wrong)),
              FailureKind::malformedState);
}

}  // namespace
}  // namespace dudodozo::historytest
