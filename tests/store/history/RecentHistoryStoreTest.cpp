#include "store/history/RecentHistoryStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Paths.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;
using testing::readText;
using testing::TempDir;
using testing::writeText;
namespace stdfs = std::filesystem;

std::string slide(const std::string& id, const std::string& body) {
    return "<section class=\"slide\" data-id=\"" + id + "\">" + body + "</section>";
}

// A deck folder and a private profile state root of its own.
struct Fixture {
    TempDir dir;
    std::string deck = (dir / "deck").string();
    std::string profile = (dir / "profile").string();
    Store::Environment environment{{"DUDODOZO_PROFILE_STATE_ROOT", profile}};

    Fixture() { stdfs::create_directories(deck); }
    Store open() const {
        auto store = Store::open(deck, "deck.html", environment);
        if (!store) ADD_FAILURE() << store.error().description();
        return std::move(*store);
    }
};

TEST(RecentHistoryOpening, TheProfileStateRootFollowsItsSettings) {
    const std::string home = *platform::paths::home();
    const Store::Environment none;
    EXPECT_EQ(Store::configuredProfileStateParent({{"DUDODOZO_PROFILE_STATE_ROOT", "/p"}},
                                                  std::optional<std::string>("/i")),
              "/p");
    EXPECT_EQ(Store::configuredProfileStateParent(none, std::optional<std::string>("/i")), "/i");
    EXPECT_EQ(Store::configuredProfileStateParent(none, std::optional<std::string>("")),
              std::nullopt);
    EXPECT_EQ(Store::configuredProfileStateParent(none, std::optional<std::string>()),
              std::nullopt);
    // An empty variable counts as unset: the info value, else the default in the data folder.
    EXPECT_EQ(Store::configuredProfileStateParent({{"DUDODOZO_PROFILE_STATE_ROOT", ""}},
                                                  std::optional<std::string>("/i")),
              "/i");
    EXPECT_EQ(Store::profileStateRoot({{"DUDODOZO_PROFILE_STATE_ROOT", ""}}, home),
              Store::profileStateRoot(none, home));
    EXPECT_EQ(Store::profileStateRoot(none, home),
              DeckPathContainment::canonical(*platform::paths::applicationSupport() + "/Dudodozo"));

    stdfs::create_directories(home + "/state");
    stdfs::create_directory_symlink(home + "/state", home + "/state-link");
    const Store::Environment tilde{{"DUDODOZO_PROFILE_STATE_ROOT", "~/state-link"}};
    EXPECT_EQ(Store::profileStateRoot(tilde, home),
              DeckPathContainment::canonical(home) + "/state");
    EXPECT_EQ(Store::privateRoot(tilde, home),
              DeckPathContainment::canonical(home) + "/state/recent-history");
}

TEST(RecentHistoryOpening, PathsIntersectOnlyWhenOneContainsTheOther) {
    TempDir dir;
    stdfs::create_directories(dir / "talk/inner");
    stdfs::create_directories(dir / "talk2");
    stdfs::create_directory_symlink(dir / "talk", dir / "alias");
    const std::string t = (dir / "talk").string();
    EXPECT_TRUE(DeckPathContainment::pathsIntersect(t, t));
    EXPECT_TRUE(DeckPathContainment::pathsIntersect(t, t + "/inner"));
    EXPECT_TRUE(DeckPathContainment::pathsIntersect(t + "/inner/../inner/x", t));
    EXPECT_TRUE(DeckPathContainment::pathsIntersect((dir / "alias/inner").string(), t));
    EXPECT_FALSE(DeckPathContainment::pathsIntersect(t, (dir / "talk2").string()));
}

TEST(RecentHistoryOpening, OpensOnlyARealDeckFolderOutsideThePrivateRoot) {
    Fixture f;
    writeText(f.dir / "file", "x");
    stdfs::create_directory_symlink(f.deck, f.dir / "link");
    struct Case {
        std::string deck, source;
        std::optional<Kind> failure;
    } cases[] = {
        {f.deck, "deck.html", std::nullopt},
        {(f.dir / "file").string(), "deck.html", Kind::unsafeDeckRoot},
        {(f.dir / "missing").string(), "deck.html", Kind::unsafeDeckRoot},
        {f.deck, "", Kind::unsafeDeckRoot},
        {f.deck, ".", Kind::unsafeDeckRoot},
        {f.deck, "..", Kind::unsafeDeckRoot},
        {f.deck, "a/deck.html", Kind::unsafeDeckRoot},
        {f.profile, "deck.html", Kind::privateRootIntersectsDeck},
        {f.profile + "/recent-history/inside", "deck.html", Kind::privateRootIntersectsDeck},
    };
    for (const auto& c : cases) {
        auto store = Store::open(c.deck, c.source, f.environment);
        if (!c.failure) {
            EXPECT_TRUE(store) << c.deck << " " << c.source;
        } else {
            ASSERT_FALSE(store) << c.deck << " " << c.source;
            EXPECT_TRUE(store.error().is(*c.failure)) << store.error().description();
        }
    }
    auto direct = Store::open(f.deck, "deck.html", f.environment);
    auto viaLink = Store::open((f.dir / "link").string(), "deck.html", f.environment);
    ASSERT_TRUE(direct && viaLink);
    EXPECT_EQ(direct->statePath(), viaLink->statePath());
    EXPECT_EQ(direct->binding(), viaLink->binding());
    struct stat st {};
    ASSERT_EQ(::stat(f.deck.c_str(), &st), 0);
    EXPECT_EQ(direct->binding().rootInode, st.st_ino);
    EXPECT_TRUE(Store::requirePrivateSeparation(f.deck, f.environment));
    EXPECT_FALSE(Store::requirePrivateSeparation(f.profile, f.environment));
}

TEST(RecentHistoryOpening, ThePrivateRootIsOwnerOnly) {
    Fixture f;
    stdfs::create_directories(f.profile + "/recent-history");
    ::chmod(f.profile.c_str(), 0755);
    ::chmod((f.profile + "/recent-history").c_str(), 0777);
    Store store = f.open();
    EXPECT_EQ(stdfs::status(f.profile + "/recent-history").permissions(), stdfs::perms::owner_all);
    EXPECT_EQ(stdfs::status(f.profile).permissions() & stdfs::perms::all,
              stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                  stdfs::perms::others_read | stdfs::perms::others_exec);

    Fixture g;
    stdfs::create_directories(g.profile);
    stdfs::create_directory_symlink(g.dir / "deck", g.profile + "/recent-history");
    auto refused = Store::open((g.dir / "other").string(), "deck.html", g.environment);
    EXPECT_FALSE(refused);
}

TEST(RecentHistoryState, ReportsAndRepairsTheStoredJournal) {
    Fixture f;
    Store store = f.open();
    const std::string deck = slide("a", "A");

    // No journal file: current, a fresh revision each time, nothing written.
    auto first = store.state(deck), second = store.state(deck);
    EXPECT_EQ(first.status, RecentHistoryStatus::current);
    EXPECT_FALSE(first.canUndo || first.canRedo);
    EXPECT_NE(first.revisionID, second.revisionID);
    EXPECT_FALSE(stdfs::exists(store.statePath()));

    // A journal whose top entry is of another deck text: invalidated and replaced.
    Store::Journal j = store.emptyJournal();
    Store::Entry e;
    e.kind = Store::EntryKind::section;
    e.entryID = "e";
    e.editSessionID = "s";
    e.slideID = "a";
    e.beforeSectionHTML = slide("a", "0");
    e.afterSectionHTML = slide("a", "A");
    e.beforeDeckSHA256 = Store::deckDigest(slide("a", "0"));
    e.afterDeckSHA256 = Store::deckDigest(deck);
    j.undo = {e};
    ASSERT_TRUE(store.install(j, false));
    auto current = store.state(deck);
    EXPECT_EQ(current.status, RecentHistoryStatus::current);
    EXPECT_EQ(current.undoTopEntryID, "e");
    auto invalidated = store.state(slide("a", "other"));
    EXPECT_EQ(invalidated.status, RecentHistoryStatus::invalidated);
    auto reread = store.loadJournal();
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->undo.empty());
    EXPECT_EQ(reread->revisionID, invalidated.revisionID);

    // One extra key: disabled, and the file is replaced by the empty journal.
    platform::Json doc = *platform::parseJson(readText(store.statePath()));
    doc["extra"] = true;
    writeText(store.statePath(), *platform::writeJson(doc));
    EXPECT_EQ(store.state(deck).status, RecentHistoryStatus::disabled);
    EXPECT_TRUE(store.loadJournal());
}

TEST(RecentHistoryState, LeavesAJournalItCannotTrustWhereItIs) {
    Fixture f;
    Store store = f.open();
    ASSERT_TRUE(store.install(store.emptyJournal(), false));
    const std::string original = readText(store.statePath());

    stdfs::create_hard_link(store.statePath(), f.dir / "second-link");
    EXPECT_EQ(store.state("d").status, RecentHistoryStatus::disabled);
    EXPECT_TRUE(store.loadJournal().error().is(Kind::unsafePrivateRoot));
    EXPECT_EQ(readText(store.statePath()), original);
    stdfs::remove(f.dir / "second-link");

    writeText(store.statePath(), std::string(Store::journalByteLimit + 1, ' '));
    EXPECT_TRUE(store.loadJournal().error().is(Kind::oversizedState));
    EXPECT_EQ(store.state("d").status, RecentHistoryStatus::disabled);
    EXPECT_EQ(stdfs::file_size(store.statePath()), Store::journalByteLimit + 1);

    stdfs::remove(store.statePath());
    stdfs::create_symlink(f.dir / "elsewhere", store.statePath());
    EXPECT_EQ(store.state("d").status, RecentHistoryStatus::disabled);
    EXPECT_TRUE(stdfs::is_symlink(store.statePath()));
}

TEST(RecentHistoryState, AnOversizedInstallWritesNothing) {
    Fixture f;
    Store store = f.open();
    Store::Journal small = store.emptyJournal();
    ASSERT_TRUE(store.install(small, false));
    Store::Journal huge = store.emptyJournal();
    huge.revisionID = std::string(Store::journalByteLimit, 'r');
    auto refused = store.install(huge, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(Kind::oversizedState));
    EXPECT_EQ(store.loadJournal()->revisionID, small.revisionID);
    for (const auto& entry : stdfs::directory_iterator(store.privateRootPath())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".recent-history-"))
            << entry.path();
    }
}

TEST(RecentHistoryState, AFailedRenameKeepsTheOldJournalAndNoTemporary) {
    Fixture f;
    Store store = f.open();
    Store::Journal old = store.emptyJournal();
    ASSERT_TRUE(store.install(old, false));
    auto refused = store.atomicWrite("{}", store.privateRootPath() + "/missing-folder/x.json");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(Kind::persistence));
    EXPECT_EQ(refused.error().failure->carried, "No such file or directory");
    EXPECT_EQ(store.loadJournal()->revisionID, old.revisionID);
    for (const auto& entry : stdfs::directory_iterator(store.privateRootPath())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".recent-history-"))
            << entry.path();
    }
}

}  // namespace
}  // namespace dudodozo
