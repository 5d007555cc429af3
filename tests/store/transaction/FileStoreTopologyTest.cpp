#include <gtest/gtest.h>

#include <filesystem>

#include "store/StoreTestSupport.h"
#include "store/transaction/FileStoreTopologyInternal.h"

namespace dudodozo {
namespace {

using storetest::crashLeaving;
using storetest::Deck;
using storetest::exactOf;
using storetest::rootOf;
using M = FileStore::FileMutation;
using P = FileStore::WritePrecondition;
using S = FileStore::MutationTopologyState;
namespace stdfs = std::filesystem;

// deck.html replaced (the topology's winner, exact), notes.md created (absent), old.md deleted.
void fixture(const Deck& deck) {
    deck.write("deck.html", "<html>old</html>");
    deck.write("old.md", "old");
}

bool write(const Deck& deck) {
    const auto root = rootOf(deck.root);
    auto outcome = FileStore::mutate(
        {.deckPath = deck.path(),
         .mutations = {{"deck.html", M::write(platform::toBytes("<html>new</html>"))},
                       {"notes.md", M::write(platform::toBytes("notes"))},
                       {"old.md", M::delete_()}},
         .message = "t",
         .preconditions = {{"deck.html", exactOf(deck / "deck.html", "<html>old</html>")},
                           {"notes.md", P::absent()},
                           {"old.md", exactOf(deck / "old.md", "old")}},
         .sourceTopology = FileStore::SourceTopology{root.device, root.inode, "deck.html"}});
    return outcome.source == FileStore::SourceState::saved;
}

struct Prepared {
    Deck deck;
    FileStore::MutationJournal journal;
    std::unique_ptr<FileStore::MutationDirectorySession> session;
    // Taken after the crashes: a child forked while this thread held it could never take it.
    std::unique_lock<platform::RecursiveMutex> hold{FileStore::storeLock(), std::defer_lock};

    Prepared() {
        crashLeaving(deck, fixture, write, "prepared");
        hold.lock();
        auto authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
        auto decoded = FileStore::decodeMutationJournalBytes(
            platform::toBytes(deck.read(".dudodozo-journal")), authority);
        EXPECT_TRUE(decoded);
        if (decoded) journal = *decoded;
        reopen();
    }
    void reopen() { session = FileStore::openJournalSession(deck.path(), journal); }
    const FileStore::MutationEntry& entry(const std::string& path) const {
        for (const auto& e : journal.entries) {
            if (e.path == path) return e;
        }
        throw std::logic_error(path);
    }
    S state(const std::string& path) const {
        return FileStore::mutationTopologyState(*session, entry(path));
    }
};

TEST(FileStoreTopology, StatesOfAnUntouchedPreparedTransaction) {
    Prepared p;
    ASSERT_TRUE(p.session);
    EXPECT_EQ(p.state("deck.html"), S::unconsumed);
    EXPECT_EQ(p.state("notes.md"), S::unconsumed);
    EXPECT_EQ(p.state("old.md"), S::unconsumed);
    EXPECT_TRUE(FileStore::mutationTopologyMatches(p.deck.path(), p.journal, {}, {}));
}

TEST(FileStoreTopology, OtherWritersBeforeAnythingMoved) {
    Prepared p;
    p.deck.write("notes.md", "another writer");
    EXPECT_EQ(p.state("notes.md"), S::expectedAbsentOccupied);
    stdfs::remove(p.deck / "old.md");
    p.deck.write("old.md", "edited");
    EXPECT_EQ(p.state("old.md"), S::exactSupersededBeforeMovement);
    stdfs::remove(p.deck / "deck.html");
    EXPECT_EQ(p.state("deck.html"), S::exactSupersededBeforeMovement);
    // The winner is gone: the source topology no longer fits.
    EXPECT_FALSE(FileStore::mutationTopologyMatches(p.deck.path(), p.journal, {}, {}));
}

TEST(FileStoreTopology, HalfLandedWinnerStillFits) {
    Prepared p;
    const auto& deckEntry = p.entry("deck.html");
    ASSERT_EQ(FileStore::renameMutationExclusive("deck.html", *deckEntry.tombstonePath, *p.session),
              0);
    EXPECT_EQ(p.state("deck.html"), S::exactPredecessorDisplaced);
    EXPECT_FALSE(
        FileStore::sourceTopologyMatches(p.deck.path(), p.journal.sourceTopology, *p.session));
    EXPECT_TRUE(FileStore::mutationSourceTopologyMatches(p.deck.path(), p.journal, *p.session));
    EXPECT_TRUE(FileStore::mutationTopologyMatches(p.deck.path(), p.journal, {}, {}));
    // With its winner counted back, the folder still selects deck.html over any other source.
    p.deck.write("deck-v0.1.html", "other");
    EXPECT_TRUE(FileStore::mutationTopologyMatches(p.deck.path(), p.journal, {}, {}));

    // Landing it does not displace a second time.
    auto landed = FileStore::landMutationEntry(p.deck.path(), p.journal, deckEntry);
    EXPECT_EQ(landed.kind, FileStore::MutationLandingResult::Kind::landed) << landed.failure;
    EXPECT_EQ(p.deck.read("deck.html"), "<html>new</html>");
    EXPECT_EQ(p.state("deck.html"), S::consumed);
}

TEST(FileStoreTopology, EditAfterTheMove) {
    Prepared p;
    const auto& deckEntry = p.entry("deck.html");
    ASSERT_EQ(FileStore::renameMutationExclusive("deck.html", *deckEntry.tombstonePath, *p.session),
              0);
    p.deck.write("deck.html", "<html>editor</html>");
    EXPECT_EQ(p.state("deck.html"), S::exactSupersededAfterMovement);
}

TEST(FileStoreTopology, LandedThenOvertaken) {
    Prepared p;
    auto landed = FileStore::landMutationEntry(p.deck.path(), p.journal, p.entry("notes.md"));
    ASSERT_EQ(landed.kind, FileStore::MutationLandingResult::Kind::landed) << landed.failure;
    EXPECT_EQ(p.state("notes.md"), S::consumed);
    EXPECT_TRUE(FileStore::mutationTopologyMatches(p.deck.path(), p.journal, {"notes.md"}, {}));
    stdfs::remove(p.deck / "notes.md");
    EXPECT_EQ(p.state("notes.md"), S::overtakenAfterMovement);
    EXPECT_FALSE(FileStore::mutationTopologyMatches(p.deck.path(), p.journal, {"notes.md"}, {}));
    EXPECT_EQ(
        FileStore::refreshedOvertakenMutationPaths(p.deck.path(), p.journal, {"notes.md"}, {}),
        (std::set<std::string>{"notes.md"}));
    EXPECT_TRUE(
        FileStore::mutationTopologyMatches(p.deck.path(), p.journal, {"notes.md"}, {"notes.md"}));
}

TEST(FileStoreTopology, OneFileInTwoPlacesIsInvalid) {
    Prepared p;
    const auto& notes = p.entry("notes.md");
    ASSERT_EQ(::link((p.deck / *notes.candidatePath).c_str(), (p.deck / "notes.md").c_str()), 0);
    EXPECT_EQ(p.state("notes.md"), S::invalid);
}

TEST(FileStoreTopology, LandingRefusesWhatChanged) {
    Prepared p;
    p.deck.write("notes.md", "occupied");
    EXPECT_EQ(FileStore::landMutationEntry(p.deck.path(), p.journal, p.entry("notes.md")).kind,
              FileStore::MutationLandingResult::Kind::expectedAbsentOccupied);
    EXPECT_EQ(p.deck.read("notes.md"), "occupied");

    stdfs::remove(p.deck / "old.md");
    p.deck.write("old.md", "replaced");
    auto deleted = FileStore::landMutationEntry(p.deck.path(), p.journal, p.entry("old.md"));
    EXPECT_EQ(deleted.failure, "delete predecessor changed during landing");
    EXPECT_EQ(p.deck.read("old.md"), "replaced");
}

TEST(FileStoreTopology, UnexpectedTombstoneGoesBack) {
    Prepared p;
    const auto& old = p.entry("old.md");
    stdfs::remove(p.deck / "old.md");
    p.deck.write("old.md", "replaced");
    ASSERT_EQ(FileStore::renameMutationExclusive("old.md", *old.tombstonePath, *p.session), 0);
    FileStore::restoreUnexpectedMutationTombstones(p.deck.path(), p.journal);
    EXPECT_EQ(p.deck.read("old.md"), "replaced");
    EXPECT_FALSE(p.deck.exists(*old.tombstonePath));
}

TEST(FileStoreTopology, EvidenceCleanupKeepsAnEditedTombstone) {
    Prepared p;
    for (const auto& e : p.journal.entries) {
        auto landed = FileStore::landMutationEntry(p.deck.path(), p.journal, e);
        ASSERT_EQ(landed.kind, FileStore::MutationLandingResult::Kind::landed) << landed.failure;
    }
    const auto& old = p.entry("old.md");
    p.deck.write(*old.tombstonePath, "edited tombstone");
    EXPECT_FALSE(FileStore::cleanupMutationEvidence(p.deck.path(), p.journal, false));
    EXPECT_TRUE(p.deck.exists(*old.tombstonePath));
}

}  // namespace
}  // namespace dudodozo
