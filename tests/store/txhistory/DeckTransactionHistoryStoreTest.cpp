// Construction, binding, private files, the state envelope, blobs, the opening source and the
// managed manifest.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "store/txhistory/HistoryStoreFixture.h"

namespace dudodozo::historytest {
namespace {

using platform::Json;

DeckTransactionHistoryFailure::Kind openFailure(
    const std::expected<Store, DeckTransactionHistoryOpenFailure>& opened) {
    EXPECT_FALSE(opened);
    if (opened) return FailureKind::disabled;
    const auto* failure = std::get_if<DeckTransactionHistoryFailure>(&opened.error());
    EXPECT_TRUE(failure);
    return failure ? failure->kind : FailureKind::disabled;
}

// ---- Construction ----------------------------------------------------------------------------

TEST(DeckTransactionHistoryStore, ManagedPathCountAndRules) {
    DeckFixture f;
    auto open = [&](std::vector<std::string> paths) {
        return Store::open(f.deck.string(), paths, f.base.string());
    };
    std::vector<std::string> many;
    for (int i = 0; i < 2048; ++i)
        many.push_back("notes/" + std::to_string(i) + ".md");
    EXPECT_TRUE(open(many));
    many.push_back("one-more.md");
    EXPECT_EQ(openFailure(open(many)), FailureKind::oversizedState);
    EXPECT_EQ(openFailure(open({})), FailureKind::oversizedState);
    EXPECT_EQ(openFailure(open({"deck.html", "deck.html"})), FailureKind::invalidManagedManifest);

    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {".dudodozo/feedback-editable.json", true},
        {".dudodozo/other.json", false},
        {".DUDODOZO/x", false},
        {".dudodozo-x/y", false},
        {".git/config", false},
        {".GIT/config", false},
        {".github/workflow.yml", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open({"deck.html", c.path}).has_value(), c.accepted) << c.path;
        EXPECT_EQ(Store::validManagedPath(c.path), c.accepted) << c.path;
    }
    auto bounds = Store::open(f.deck.string(), kBaseline, f.base.string(), 0);
    EXPECT_EQ(openFailure(bounds), FailureKind::oversizedState);
}

TEST(DeckTransactionHistoryStore, PrivateRootMustNotIntersectTheDeck) {
    DeckFixture f;
    for (const auto& base : {f.deck, f.deck / "inside", f.dir.path()}) {
        auto opened = Store::open(f.deck.string(), kBaseline, base.string());
        EXPECT_EQ(openFailure(opened), FailureKind::privateRootIntersectsDeck) << base;
    }
    EXPECT_FALSE(stdfs::exists(f.deck / "inside"));
    EXPECT_TRUE(Store::pathsIntersect("/a/b", "/a/b/c"));
    EXPECT_TRUE(Store::pathsIntersect("/a/b/c", "/a/b"));
    EXPECT_FALSE(Store::pathsIntersect((f.dir / "talk").string(), (f.dir / "talk2").string()));
}

TEST(DeckTransactionHistoryStore, DeckRootIdentityAndFolders) {
    DeckFixture f;
    stdfs::create_directory_symlink(f.deck, f.dir / "link");
    Store direct = f.open();
    auto viaLink = Store::open((f.dir / "link").string(), kBaseline, f.base.string());
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(viaLink->storeRoot(), direct.storeRoot());
    EXPECT_EQ(viaLink->canonicalDeckRoot(), Store::canonical(f.deck.string()));

    stdfs::create_directories(f.dir / "other");
    auto other = Store::open((f.dir / "other").string(), kBaseline, f.base.string());
    ASSERT_TRUE(other);
    EXPECT_NE(other->storeRoot(), direct.storeRoot());

    ASSERT_TRUE(direct.resetFromCurrent());
    // A new directory at the same path gets a new folder; the old one is left alone.
    stdfs::rename(f.deck, f.dir / "moved");
    stdfs::create_directories(f.deck);
    f.put("deck.html", "new deck");
    Store replaced = f.open();
    EXPECT_NE(replaced.storeRoot(), direct.storeRoot());
    EXPECT_TRUE(stdfs::exists(direct.statePath()));
    // The old object now refuses the deck root it was bound to.
    EXPECT_EQ(failureOf(direct.openBoundDeckRoot()), FailureKind::unsafeDeckRoot);

    auto missing = Store::open((f.dir / "nowhere").string(), kBaseline, f.base.string());
    EXPECT_EQ(openFailure(missing), FailureKind::unsafeDeckRoot);
    testing::writeText(f.dir / "plain", "x");
    EXPECT_EQ(openFailure(Store::open((f.dir / "plain").string(), kBaseline, f.base.string())),
              FailureKind::unsafeDeckRoot);
}

TEST(DeckTransactionHistoryStore, DeckRootReplacedByALinkIsRefusedLater) {
    DeckFixture f;
    Store store = f.started();
    stdfs::rename(f.deck, f.dir / "real");
    stdfs::create_directory_symlink(f.dir / "real", f.deck);
    EXPECT_EQ(failureOf(store.openBoundDeckRoot()), FailureKind::unsafeDeckRoot);
    EXPECT_EQ(store.recover().status, Status::failed);
}

TEST(DeckTransactionHistoryStore, LegacyFolderIsKeptUnlessBoundElsewhere) {
    DeckFixture f;
    Store first = f.open();
    std::string legacy = first.privateBase() + "/" + first.binding().canonicalPathSHA256;
    stdfs::create_directories(legacy + "/blobs");
    stdfs::permissions(legacy, stdfs::perms(0700));
    stdfs::permissions(legacy + "/blobs", stdfs::perms(0700));
    // Missing, malformed or foreign-version state files keep the legacy folder in use.
    for (const char* content : {"", "not json", R"({"version":2})"}) {
        if (*content) {
            testing::writeText(legacy + "/state.json", content);
            stdfs::permissions(legacy + "/state.json", stdfs::perms(0600));
        }
        EXPECT_EQ(f.open().storeRoot(), legacy) << content;
    }
    // A state bound to another directory once at this path moves the store to a new folder.
    Store::Envelope envelope;
    envelope.binding = first.binding();
    envelope.binding.rootInode += 1;
    envelope.status = Store::EnvelopeStatus::disabled;
    envelope.manifestID = sha("m");
    testing::writeText(legacy + "/state.json",
                       platform::writeCanonicalJson(envelope.toJSON()).value());
    EXPECT_EQ(f.open().storeRoot(), first.storeRoot());
    EXPECT_NE(first.storeRoot(), legacy);
}

TEST(DeckTransactionHistoryStore, WithoutCreationTheHierarchyMustExist) {
    DeckFixture f;
    auto opened =
        Store::open(f.deck.string(), kBaseline, f.base.string(), 32, 1 << 20, 1 << 20, false);
    EXPECT_EQ(openFailure(opened), FailureKind::unsafePrivateRoot);
    Store created = f.open();
    EXPECT_TRUE(
        Store::open(f.deck.string(), kBaseline, f.base.string(), 32, 1 << 20, 1 << 20, false));
    stdfs::permissions(created.blobRoot(), stdfs::perms(0750));
    EXPECT_EQ(openFailure(Store::open(f.deck.string(), kBaseline, f.base.string(), 32, 1 << 20,
                                      1 << 20, false)),
              FailureKind::unsafePrivateRoot);
}

TEST(DeckTransactionHistoryStore, HierarchyIsCreatedPrivatelyLevelByLevel) {
    DeckFixture f;
    stdfs::create_directories(f.base);
    stdfs::permissions(f.base, stdfs::perms(0755));
    auto nested = f.base / "a" / "b" / "c";
    auto store = Store::open(f.deck.string(), kBaseline, nested.string());
    ASSERT_TRUE(store);
    for (const auto& folder : {f.base / "a", f.base / "a" / "b", nested,
                               stdfs::path(store->storeRoot()), stdfs::path(store->blobRoot())}) {
        EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms(0700))
            << folder;
    }
    // An own folder found with looser permissions is repaired.
    EXPECT_EQ(stdfs::status(f.base).permissions() & stdfs::perms::all, stdfs::perms(0755));
    stdfs::permissions(nested, stdfs::perms(0755));
    ASSERT_TRUE(Store::open(f.deck.string(), kBaseline, nested.string()));
    EXPECT_EQ(stdfs::status(nested).permissions() & stdfs::perms::all, stdfs::perms(0700));
}

TEST(DeckTransactionHistoryStore, DefaultPrivateBase) {
    const std::string home = "/home/someone";
    const std::string support = platform::paths::applicationSupport().value();
    struct Case {
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    const Case cases[] = {
        {{{"DUDODOZO_PROFILE_STATE_ROOT", "/srv/state"}}, "/srv/state/deck-transaction-history-v3"},
        // An empty value counts as unset instead of naming the file-system root.
        {{{"DUDODOZO_PROFILE_STATE_ROOT", ""}},
         Store::canonical(support + "/Dudodozo/deck-transaction-history-v3")},
        {{}, Store::canonical(support + "/Dudodozo/deck-transaction-history-v3")},
        {{{"DUDODOZO_PROFILE_STATE_ROOT", "/srv/./x/../state"}},
         "/srv/state/deck-transaction-history-v3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Store::defaultPrivateBase(c.environment, home), c.expected);
    }
}

TEST(DeckTransactionHistoryStore, DefaultPrivateBaseFollowsTheEnvironment) {
    DeckFixture f;
    testing::ScopedEnv root("DUDODOZO_PROFILE_STATE_ROOT", (f.dir / "profile").string());
    auto store = Store::open(f.deck.string(), kBaseline);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->privateBase(),
              Store::canonical((f.dir / "profile/deck-transaction-history-v3").string()));
}

// ---- Private files ---------------------------------------------------------------------------

TEST(DeckTransactionHistoryPrivateFiles, ReadRefusals) {
    DeckFixture f;
    Store store = f.open();
    auto make = [&](const std::string& name, const std::string& text, int mode = 0600) {
        std::string path = store.storeRoot() + "/" + name;
        testing::writeText(path, text);
        stdfs::permissions(path, stdfs::perms(mode));
        return path;
    };
    std::string good = make("good", "12345");
    EXPECT_EQ(platform::toString(store.readPrivateFile(good, 5).value()), "12345");
    EXPECT_EQ(failureOf(store.readPrivateFile(good, 4)), FailureKind::unsafePrivateRoot);
    EXPECT_EQ(store.readPrivateFile(make("empty", ""), 0).value().size(), 0u);

    stdfs::create_symlink(good, store.storeRoot() + "/link");
    std::string linked = make("linked", "x");
    stdfs::create_hard_link(linked, store.storeRoot() + "/second-name");
    stdfs::create_directory(store.storeRoot() + "/folder");
    std::string loose = make("loose", "x", 0640);
    std::string foreign = make("foreign", "x");
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    for (const auto& path : {store.storeRoot() + "/link", linked, store.storeRoot() + "/folder",
                             loose, foreign, store.storeRoot() + "/missing"}) {
        EXPECT_EQ(failureOf(store.readPrivateFile(path, 100)), FailureKind::unsafePrivateRoot)
            << path;
    }
}

TEST(DeckTransactionHistoryPrivateFiles, ReadAllNoticesAFileThatChanged) {
    DeckFixture f;
    Store store = f.open();
    std::string path = store.storeRoot() + "/f";
    testing::writeText(path, "123456");
    auto fd = platform::fs::open(path, O_RDONLY).value();
    EXPECT_EQ(failureOf(Store::readAll(fd.get(), 5, 100)), FailureKind::staleState);
    auto again = platform::fs::open(path, O_RDONLY).value();
    EXPECT_EQ(failureOf(Store::readAll(again.get(), 7, 100)), FailureKind::staleState);
    auto third = platform::fs::open(path, O_RDONLY).value();
    EXPECT_EQ(failureOf(Store::readAll(third.get(), 5, 5)), FailureKind::oversizedState);
    EXPECT_EQ(failureOf(Store::readAll(third.get(), -1, 5)), FailureKind::oversizedState);
}

TEST(DeckTransactionHistoryPrivateFiles, AtomicWriteLeavesAPrivateFileAndNoTemporary) {
    DeckFixture f;
    Store store = f.open();
    std::string path = store.storeRoot() + "/target.json";
    ASSERT_TRUE(store.atomicWrite(platform::asBytes("first"), path));
    ASSERT_TRUE(store.atomicWrite(platform::asBytes(""), path));
    EXPECT_EQ(testing::readText(path), "");
    EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all, stdfs::perms(0600));
    for (const auto& name : listing(store.storeRoot())) {
        EXPECT_FALSE(name.starts_with(".history-")) << name;
    }
}

// ---- State envelope --------------------------------------------------------------------------

struct EnvelopeFixture : DeckFixture {
    Store store = started();
    Json state() { return Json::parse(testing::readText(store.statePath())); }
    void replace(const Json& value) {
        testing::writeText(store.statePath(), platform::writeCanonicalJson(value).value());
        stdfs::permissions(store.statePath(), stdfs::perms(0600));
    }
};

TEST(DeckTransactionHistoryEnvelope, LoadRefusals) {
    EnvelopeFixture f;
    const Json good = f.state();
    ASSERT_TRUE(f.store.loadEnvelope());
    struct Case {
        const char* what;
        std::function<void(Json&)> damage;
        FailureKind expected;
    };
    const Case cases[] = {
        {"extra top-level key", [](Json& j) { j["extra"] = 1; }, FailureKind::malformedState},
        {"empty object", [](Json& j) { j = Json::object(); }, FailureKind::malformedState},
        {"array", [](Json& j) { j = Json::array(); }, FailureKind::malformedState},
        {"disabled with timeline", [](Json& j) { j["status"] = "disabled"; },
         FailureKind::malformedState},
        {"active without timeline", [](Json& j) { j.erase("timeline"); },
         FailureKind::malformedState},
        {"bound 16", [](Json& j) { j["timeline"]["maximumEntries"] = 16; },
         FailureKind::malformedState},
        {"upper-case manifest",
         [](Json& j) {
             std::string id = j["manifestID"];
             for (auto& c : id)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             j["manifestID"] = id;
         },
         FailureKind::malformedState},
        {"unknown status", [](Json& j) { j["status"] = "paused"; }, FailureKind::malformedState},
        {"version 2", [](Json& j) { j["version"] = 2; }, FailureKind::malformedState},
        {"other binding", [](Json& j) { j["binding"]["rootInode"] = 1; },
         FailureKind::malformedState},
    };
    for (const auto& c : cases) {
        Json damaged = good;
        c.damage(damaged);
        f.replace(damaged);
        EXPECT_EQ(failureOf(f.store.loadEnvelope()), c.expected) << c.what;
    }
    Json extraInBinding = good;
    extraInBinding["binding"]["extra"] = true;
    f.replace(extraInBinding);
    EXPECT_TRUE(f.store.loadEnvelope());
    stdfs::remove(f.store.statePath());
    EXPECT_EQ(failureOf(f.store.loadEnvelope()), FailureKind::disabled);
}

TEST(DeckTransactionHistoryEnvelope, CandidatesAndIntents) {
    EnvelopeFixture f;
    auto envelope = f.store.loadEnvelope().value();
    auto candidate = Store::candidate(envelope);
    EXPECT_EQ(candidate.sha256, sha(platform::writeCanonicalJson(envelope.toJSON()).value()));
    EXPECT_TRUE(f.store.validate(candidate));
    // A digest over an escaped or pretty encoding is not the candidate's.
    auto escaped =
        platform::writeJson(envelope.toJSON(), {.prettyPrinted = true, .escapeSlashes = true});
    Store::Candidate wrong{sha(*escaped), envelope};
    EXPECT_EQ(failureOf(f.store.validate(wrong)), FailureKind::malformedState);

    Store::Intent intent;
    intent.intentID = "intent-1";
    intent.binding = f.store.binding();
    intent.sourceManifestID = envelope.manifestID;
    intent.targetManifestID = envelope.manifestID;
    intent.source = candidate;
    intent.target = candidate;
    ASSERT_TRUE(f.store.writeIntent(intent));
    EXPECT_EQ(failureOf(f.store.readIntent()), FailureKind::malformedState);
    stdfs::remove(f.store.intentPath());
    EXPECT_TRUE(f.store.install(envelope, true));
}

TEST(DeckTransactionHistoryEnvelope, PublicState) {
    EnvelopeFixture f;
    auto envelope = f.store.loadEnvelope().value();
    auto active = Store::publicState(envelope, Status::current);
    EXPECT_TRUE(active.timeline);
    EXPECT_FALSE(active.disabledManifestID);
    Store::Envelope disabled = envelope;
    disabled.status = Store::EnvelopeStatus::disabled;
    disabled.timeline.reset();
    auto off = Store::publicState(disabled, Status::disabled);
    EXPECT_FALSE(off.timeline);
    EXPECT_EQ(off.disabledManifestID, envelope.manifestID);
}

TEST(DeckTransactionHistoryEnvelope, StateFileIsCanonical) {
    EnvelopeFixture f;
    std::string text = testing::readText(f.store.statePath());
    EXPECT_TRUE(text.starts_with(R"({"binding":{"canonicalPathSHA256":")")) << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_LT(text.find("\"manifestID\""), text.find("\"status\""));
}

// ---- Blobs -----------------------------------------------------------------------------------

TEST(DeckTransactionHistoryBlobs, StoreAndVerify) {
    DeckFixture f;
    Store store = f.open();
    auto store1 = [&](const std::string& text) {
        return store.storeBlob(platform::asBytes(text), sha(text));
    };
    ASSERT_TRUE(store1("content"));
    ASSERT_TRUE(store1(""));
    std::string empty = store.blobRoot() + "/" + sha("");
    EXPECT_EQ(stdfs::file_size(empty), 0u);
    EXPECT_EQ(stdfs::status(empty).permissions() & stdfs::perms::all, stdfs::perms(0600));
    ASSERT_TRUE(store1("content"));  // already there: verified, not written

    auto reference = DeckHistoryBlobReference::create(sha("content"), 7).value();
    Store other = f.open();
    EXPECT_TRUE(other.verifyBlob(reference));
    EXPECT_TRUE(other.verifiedBlobStamps().contains(sha("content")));
    EXPECT_EQ(platform::toString(other.readBlob(reference, false).value()), "content");
    EXPECT_EQ(platform::toString(other.readBlob(reference, true).value()), "content");

    // Altered in place without a size change: the stamp moved, the hash fails.
    std::string path = store.blobRoot() + "/" + sha("content");
    testing::writeText(path, "CONTENT");
    EXPECT_EQ(failureOf(other.verifyBlob(reference)), FailureKind::missingBlob);
    // The damaged file is never overwritten by storing the right bytes again.
    EXPECT_EQ(failureOf(store1("content")), FailureKind::missingBlob);
    EXPECT_EQ(testing::readText(path), "CONTENT");
}

TEST(DeckTransactionHistoryBlobs, UntrustedFilesAreMissing) {
    DeckFixture f;
    Store store = f.open();
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> spoil;
    };
    const Case cases[] = {
        {"mode 0640", [](const std::string& p) { stdfs::permissions(p, stdfs::perms(0640)); }},
        {"second link", [](const std::string& p) { stdfs::create_hard_link(p, p + ".second"); }},
        {"symbolic link",
         [](const std::string& p) {
             stdfs::rename(p, p + ".real");
             stdfs::create_symlink(p + ".real", p);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string text = "blob " + std::to_string(n++);
        ASSERT_TRUE(store.storeBlob(platform::asBytes(text), sha(text)));
        std::string path = store.blobRoot() + "/" + sha(text);
        c.spoil(path);
        auto reference =
            DeckHistoryBlobReference::create(sha(text), static_cast<std::int64_t>(text.size()))
                .value();
        Store fresh = f.open();
        auto verified = fresh.verifyBlob(reference);
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error().description(),
                  "a private transaction-history blob is unavailable: " + sha(text));
        EXPECT_EQ(failureOf(fresh.readBlob(reference, false)), FailureKind::missingBlob) << c.what;
    }
}

TEST(DeckTransactionHistoryBlobs, TouchedBlobIsHashedAgainAndPasses) {
    DeckFixture f;
    Store store = f.open();
    ASSERT_TRUE(store.storeBlob(platform::asBytes("abc"), sha("abc")));
    auto before = store.verifiedBlobStamps().at(sha("abc"));
    std::string path = store.blobRoot() + "/" + sha("abc");
    stdfs::last_write_time(path, stdfs::last_write_time(path) + std::chrono::seconds(5));
    auto reference = DeckHistoryBlobReference::create(sha("abc"), 3).value();
    EXPECT_TRUE(store.verifyBlob(reference));
    EXPECT_NE(store.verifiedBlobStamps().at(sha("abc")), before);
}

TEST(DeckTransactionHistoryBlobs, ReachableBlobsOfAnEnvelope) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "two", 0644)}, "e1");
    auto envelope = store.loadEnvelope().value();
    EXPECT_EQ(Store::reachableDigests(envelope),
              (std::set<std::string>{sha("# Review\n"), sha("two")}));
    Store::Envelope disabled = envelope;
    disabled.status = Store::EnvelopeStatus::disabled;
    disabled.timeline.reset();
    EXPECT_TRUE(Store::reachableDigests(disabled).empty());
    stdfs::remove_all(store.blobRoot());
    EXPECT_TRUE(store.verifyReachableBlobs(disabled));

    // One digest with two byte counts in one timeline.
    auto json = envelope.toJSON();
    json["timeline"]["entries"][0]["changes"][0]["after"]["blob"]["_0"]["byteCount"] = 11;
    json["timeline"]["entries"][0]["changes"][0]["before"]["blob"]["_0"]["sha256"] = sha("two");
    auto conflicting = Store::Envelope::fromJSON(json).value();
    EXPECT_EQ(failureOf(store.verifyReachableBlobs(conflicting)), FailureKind::malformedState);
}

// ---- Opening source --------------------------------------------------------------------------

TEST(DeckTransactionHistoryOpeningSource, ClaimChecks) {
    DeckFixture f;
    Store store = f.started();
    EXPECT_TRUE(store.validateOpeningSource(f.claim()));
    auto tilde = f.claim();
    stdfs::create_directory_symlink(f.deck, f.dir / "alias");
    tilde.canonicalRoot = (f.dir / "alias").string();
    EXPECT_TRUE(store.validateOpeningSource(tilde));

    struct Case {
        const char* what;
        std::function<void(DeckTransactionOpeningSourceClaim&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"other root", [&](auto& c) { c.canonicalRoot = f.dir.str(); },
         "opening source canonical root does not match the history binding"},
        {"other root inode", [](auto& c) { c.rootInode += 1; },
         "opening source root identity does not match the history binding"},
        {"upper-case digest",
         [](auto& c) {
             for (auto& ch : c.sha256)
                 ch = static_cast<char>(std::toupper(ch));
         },
         "opening source winner is outside the history binding"},
        {"unmanaged", [](auto& c) { c.relativePath = "deck-2.html"; },
         "opening source winner is outside the history binding"},
        {"permissions", [](auto& c) { c.permissions = 01000; },
         "opening source winner is outside the history binding"},
        {"other bytes", [](auto& c) { c.sha256 = sha("other"); },
         "the managed deck changed outside the transaction-history cursor"},
    };
    for (const auto& c : cases) {
        auto claim = f.claim();
        c.change(claim);
        auto checked = store.validateOpeningSource(claim);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error().description(), c.message) << c.what;
    }
    auto exact = f.claim();
    exact.byteCount = store.maximumFileBytes();
    EXPECT_EQ(failureOf(store.validateOpeningSource(exact)), FailureKind::staleState);
}

TEST(DeckTransactionHistoryOpeningSource, ReplacedOrChangedSourceIsStale) {
    const std::string source = "deck-v2.html";
    struct Case {
        const char* what;
        std::function<void(DeckFixture&)> change;
    };
    const Case cases[] = {
        {"same bytes, new inode",
         [&](DeckFixture& f) {
             // Written beside it first, so the file system cannot hand back the same inode.
             f.put("copy.tmp", f.read(source));
             stdfs::rename(f.deck / "copy.tmp", f.deck / source);
         }},
        {"permissions only",
         [&](DeckFixture& f) { stdfs::permissions(f.deck / source, stdfs::perms(0600)); }},
        {"second hard link",
         [&](DeckFixture& f) { stdfs::create_hard_link(f.deck / source, f.dir / "copy"); }},
        {"deck.html now selected", [](DeckFixture& f) { f.put("deck.html", "x"); }},
    };
    for (const auto& c : cases) {
        DeckFixture f;
        f.erase("deck.html");
        f.put(source, "source");
        Store store = f.started({source, "hidden-slides.js", "review.md"});
        auto claim = f.claim(source);
        ASSERT_TRUE(store.validateOpeningSource(claim)) << c.what;
        c.change(f);
        EXPECT_EQ(failureOf(store.validateOpeningSource(claim)), FailureKind::staleState) << c.what;
    }
}

TEST(DeckTransactionHistoryOpeningSource, SelectedSourceRule) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> selected;
    };
    const Case cases[] = {
        {{"deck.html", "deck-v0.1.html"}, "deck.html"},
        {{"deck-v0.1.html", "deck-b.html"}, "deck-v0.1.html"},
        {{"deck-c.html", "deck-b.html", "zz.html"}, "deck-b.html"},
        {{"deck-presented.html", "deck-handout.html"}, std::nullopt},
        {{"slides.html"}, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        testing::TempDir base;
        for (const auto& name : c.names)
            testing::writeText(dir / name, "x");
        auto store = Store::open(dir.str(), {"review.md"}, base.str());
        ASSERT_TRUE(store);
        EXPECT_EQ(store->selectedSourceName().value(), c.selected);
    }
}

// ---- Managed manifest ------------------------------------------------------------------------

TEST(DeckTransactionManagedAuthority, Rules) {
    using F = DeckTransactionManagedAuthorityFailure;
    auto make = [](std::string source, std::vector<std::string> notes = {},
                   std::vector<std::string> assets = {}, std::vector<std::string> feedback = {}) {
        return DeckTransactionManagedAuthority::create(source, notes, assets, feedback);
    };
    EXPECT_EQ(make("deck.html", {"presenter-notes-EN.md"})->paths(),
              (std::vector<std::string>{"deck.html", "hidden-slides.js", "presenter-notes-EN.md",
                                        "review.md"}));
    struct Case {
        const char* what;
        std::expected<DeckTransactionManagedAuthority, F> result;
        std::optional<F> expected;
    };
    std::vector<std::string> many(2046, "n.md");
    const Case cases[] = {
        {"subfolder source", make("decks/deck.html"), F::invalidSource},
        {"no prefix", make("slides.html"), F::invalidSource},
        {"presented", make("deck-presented.html"), F::invalidSource},
        {"handout", make("deck-handout.html"), F::invalidSource},
        {"deck-v2", make("deck-v2.html"), std::nullopt},
        {"review notes", make("deck.html", {"review.md"}), F::duplicatePath},
        {"txt notes", make("deck.html", {"notes.txt"}), F::invalidNotePath},
        {"assets notes", make("deck.html", {"assets/en.md"}), F::invalidNotePath},
        {"git notes", make("deck.html", {".git/x.md"}), F::invalidNotePath},
        {"private notes", make("deck.html", {".DuDoDoZo/x.md"}), F::invalidNotePath},
        {"subfolder notes", make("deck.html", {"sub/notes.md"}), std::nullopt},
        {"bare assets", make("deck.html", {}, {"assets/"}), F::invalidAssetPath},
        {"one-character asset", make("deck.html", {}, {"assets/a"}), std::nullopt},
        {"other feedback", make("deck.html", {}, {}, {"feedback.json"}), F::invalidFeedbackPath},
        {"too many", make("deck.html", many), F::oversizedAuthority},
        {"1025 bytes", make("deck.html", {std::string(1022, 'n') + ".md"}), F::invalidNotePath},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            ASSERT_FALSE(c.result) << c.what;
            EXPECT_EQ(c.result.error(), *c.expected) << c.what;
        } else {
            EXPECT_TRUE(c.result) << c.what;
        }
    }
    EXPECT_TRUE(DeckHistoryTimeline::validRelativePath(std::string(1022, 'n') + ".md"));
}

TEST(DeckTransactionManagedManifest, IdentifierIsOrderFreeAndCoversEveryField) {
    auto blob = [](const std::string& seed, std::int64_t size, std::uint16_t perms) {
        return DeckHistoryPathState::blob(
            DeckHistoryBlobReference::create(sha(seed), size, perms).value());
    };
    std::vector<DeckTransactionManagedPath> paths{{"b", blob("x", 1, 0644)},
                                                  {"a", DeckHistoryPathState::absent()}};
    auto one = Store::manifest(paths);
    std::reverse(paths.begin(), paths.end());
    EXPECT_EQ(Store::manifest(paths).manifestID, one.manifestID);
    EXPECT_EQ(one.paths[0].relativePath, "a");
    std::string prefix = "dudodozo-managed-manifest-v3";
    prefix += '\0';
    EXPECT_EQ(Store::manifest({}).manifestID, sha(prefix));
    std::set<std::string> ids{one.manifestID};
    for (const auto& changed : {blob("y", 1, 0644), blob("x", 2, 0644), blob("x", 1, 0600)}) {
        ids.insert(
            Store::manifest({{"a", DeckHistoryPathState::absent()}, {"b", changed}}).manifestID);
    }
    ids.insert(Store::manifest({{"b", blob("x", 1, 0644)}}).manifestID);
    EXPECT_EQ(ids.size(), 5u);
}

TEST(DeckTransactionManagedManifest, ReadingManagedPaths) {
    DeckFixture f;
    f.put("sub/real.md", "real");
    stdfs::create_symlink(f.deck / "sub/real.md", f.deck / "link.md");
    stdfs::create_hard_link(f.deck / "sub/real.md", f.deck / "hard.md");
    stdfs::create_directory(f.deck / "folder.md");
    Store store = f.open({"deck.html", "sub/real.md", "missing/x.md", "link.md", "hard.md",
                          "folder.md", "absent.md"});
    auto root = store.openBoundDeckRoot().value();
    EXPECT_TRUE(store.readManagedPath("missing/x.md", root.get(), false)->isAbsent());
    EXPECT_TRUE(store.readManagedPath("absent.md", root.get(), false)->isAbsent());
    for (const char* unsafe : {"link.md", "hard.md", "folder.md"}) {
        auto state = store.readManagedPath(unsafe, root.get(), false);
        ASSERT_FALSE(state) << unsafe;
        EXPECT_EQ(state.error().description(),
                  std::string("the managed authored path is unsafe: ") + unsafe);
    }
    // The sub-folder itself must not be a link either.
    stdfs::create_directory_symlink(f.deck / "sub", f.deck / "alias");
    EXPECT_EQ(failureOf(store.readManagedPath("alias/real.md", root.get(), false)),
              FailureKind::unsafeManagedPath);
}

TEST(DeckTransactionManagedManifest, FileSizeBoundIsExact) {
    DeckFixture f;
    f.put("review.md", std::string(16, 'r'));
    auto store = Store::open(f.deck.string(), {"review.md"}, f.base.string(), 32, 16, 1 << 20);
    ASSERT_TRUE(store);
    auto root = store->openBoundDeckRoot().value();
    EXPECT_TRUE(store->readManagedPath("review.md", root.get(), false));
    f.put("review.md", std::string(17, 'r'));
    EXPECT_EQ(failureOf(store->readManagedPath("review.md", root.get(), false)),
              FailureKind::unsafeManagedPath);
}

TEST(DeckTransactionManagedManifest, DeletedBlobOfACachedFileIsStoredAgain) {
    DeckFixture f;
    Store store = f.open();
    ASSERT_TRUE(store.captureManagedManifest());
    std::string blob = store.blobRoot() + "/" + sha(f.read("review.md"));
    ASSERT_TRUE(stdfs::exists(blob));
    stdfs::remove(blob);
    ASSERT_TRUE(store.captureManagedManifest());
    EXPECT_TRUE(stdfs::exists(blob));
}

TEST(DeckTransactionManagedManifest, CaptureWithAClaimThatNoLongerMatches) {
    DeckFixture f;
    Store store = f.started();
    auto claim = f.claim();
    EXPECT_TRUE(store.captureManagedManifest(false, claim));
    claim.sha256 = sha("something else");
    EXPECT_EQ(failureOf(store.captureManagedManifest(false, claim)), FailureKind::staleState);
}

}  // namespace
}  // namespace dudodozo::historytest
