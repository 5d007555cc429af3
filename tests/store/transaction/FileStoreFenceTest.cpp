#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/StoreTestSupport.h"
#include "platform/Clock.h"
#include "store/deck/DeckVolumeSupport.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

using storetest::Deck;
using Kind = FileStore::ExportPublicationFenceError::Kind;
namespace stdfs = std::filesystem;

TEST(FileStoreFence, SecondPublisherTimesOut) {
    Deck deck;
    auto first = FileStore::acquirePublicationFence(deck.path(), 1);
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(storetest::modeOf(deck / ".dudodozo-publication.lock"), 0600u);

    const auto start = std::chrono::steady_clock::now();
    auto second = FileStore::acquirePublicationFence(deck.path(), 0.1);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Kind::timedOut);
    EXPECT_EQ(second.error().description(), "another export is still publishing");
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_FALSE(FileStore::acquireRetainedReadPublicationFence(deck.path(), -5));

    // Another process contends too.
    auto child = testing::runInChild(
        [&] { return !FileStore::acquirePublicationFence(deck.path(), 0).has_value(); });
    EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally);

    first->reset();
    EXPECT_TRUE(FileStore::acquirePublicationFence(deck.path(), 0));
    EXPECT_TRUE(deck.exists(".dudodozo-publication.lock"));
}

TEST(FileStoreFence, BodyRunsInsideAndReleasesAfter) {
    Deck deck;
    auto result = FileStore::withExportPublicationFence(deck.path(), 0, [&] {
        return !FileStore::acquirePublicationFence(deck.path(), 0).has_value();
    });
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(FileStore::acquirePublicationFence(deck.path(), 0));
}

TEST(FileStoreFence, RefusalsAndVolumesThatCannotSave) {
    Deck deck;
    stdfs::create_directories(deck / ".dudodozo-publication.lock");
    auto notRegular = FileStore::acquirePublicationFence(deck.path(), 0);
    ASSERT_FALSE(notRegular);
    EXPECT_EQ(notRegular.error().description(), "export publication lock is not regular");

    auto missing = FileStore::acquirePublicationFence((deck.tmp.path() / "none").string(), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "export publication lock is unavailable");

    Deck readOnly;
    DeckVolumeSupport::setReadOnly(readOnly.path(), true);
    auto none = FileStore::acquireRetainedReadPublicationFence(readOnly.path(), 0);
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->descriptor(), -1);
    EXPECT_FALSE(readOnly.exists(".dudodozo-publication.lock"));
    DeckVolumeSupport::resetForTesting();

    Deck gitDeck;
    // A ".git" that is a link cannot be proven to be the deck's own repository.
    stdfs::create_directories(gitDeck.tmp.path() / "elsewhere");
    stdfs::create_directory_symlink(gitDeck.tmp.path() / "elsewhere", gitDeck / ".git");
    auto exclusions = FileStore::acquirePublicationFence(gitDeck.path(), 0);
    ASSERT_FALSE(exclusions);
    EXPECT_EQ(exclusions.error().description(),
              "private feedback Git exclusions could not be established");
    EXPECT_TRUE(FileStore::acquireRetainedReadPublicationFence(gitDeck.path(), 0));
}

}  // namespace
}  // namespace dudodozo
