#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/StoreTestSupport.h"
#include "platform/Fs.h"
#include "store/deck/DeckDurableSync.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {
namespace {

using platform::Json;
using storetest::Deck;
using storetest::rootOf;
using storetest::sha;
namespace stdfs = std::filesystem;
namespace fs = platform::fs;

fs::UniqueFd openDir(const stdfs::path& path) {
    auto fd = fs::open(path.string(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : fs::UniqueFd();
}

TEST(FileStorePrimitives, ExactReadUpToItsCap) {
    Deck deck;
    deck.write("rec.json", "12345");
    auto dir = openDir(deck.root);
    auto record = FileStore::operationWALRegularRecord(dir.get(), "rec.json", 5);
    ASSERT_TRUE(record);
    EXPECT_EQ(platform::toString(record->data), "12345");
    EXPECT_EQ(record->identity.sha256, sha("12345"));
    EXPECT_FALSE(FileStore::operationWALRegularRecord(dir.get(), "rec.json", 4));
    stdfs::create_symlink("rec.json", deck / "link.json");
    EXPECT_FALSE(FileStore::operationWALRegularRecord(dir.get(), "link.json", 100));
}

TEST(FileStorePrimitives, KindsDigestsAndListings) {
    Deck deck;
    deck.write("a.txt", "abc");
    stdfs::create_directories(deck / "sub");
    stdfs::create_symlink("a.txt", deck / "link");
    EXPECT_EQ(FileStore::preparedFileKind((deck / "a.txt").string()),
              FileStore::PreparedFileKind::regular);
    EXPECT_EQ(FileStore::preparedFileKind((deck / "none").string()),
              FileStore::PreparedFileKind::missing);
    EXPECT_EQ(FileStore::preparedFileKind((deck / "sub").string()),
              FileStore::PreparedFileKind::other);
    EXPECT_EQ(FileStore::preparedFileKind((deck / "link").string()),
              FileStore::PreparedFileKind::other);
    EXPECT_EQ(FileStore::streamingSHA256((deck / "a.txt").string()), sha("abc"));
    EXPECT_EQ(FileStore::streamingSHA256((deck / "link").string()), std::nullopt);
    EXPECT_EQ(FileStore::streamingSHA256((deck / "sub").string()), std::nullopt);

    auto dir = openDir(deck.root);
    auto names = FileStore::pendingHistoryDirectoryNames(dir.get());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "deck.html", "link", "sub"}));
    // Listing twice through the same descriptor sees everything again.
    EXPECT_EQ(FileStore::pendingHistoryDirectoryNames(dir.get())->size(), 4u);

    auto before = FileStore::pendingHistoryDirectoryRevision(dir.get());
    ASSERT_TRUE(before);
    ::usleep(10000);
    deck.write("b.txt", "b");
    EXPECT_NE(FileStore::pendingHistoryDirectoryRevision(dir.get()), before);
}

TEST(FileStorePrimitives, CapturedChainStillBound) {
    Deck deck;
    stdfs::create_directories(deck / "a/b");
    auto root = openDir(deck.root);
    auto a = openDir(deck / "a");
    const auto rootId = rootOf(deck.root);
    const auto aId = rootOf(deck / "a");
    std::vector<FileStore::BoundCaptureDirectory> chain{
        {root.get(), std::nullopt, rootId.device, rootId.inode},
        {a.get(), "a", aId.device, aId.inode}};
    EXPECT_TRUE(FileStore::capturedDirectoryChainStillBound(deck.path(), rootId, chain));
    auto claims = FileStore::authoredRenderDirectoryClaims(deck.path(), chain);
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)[1].relativePath, "a");
    EXPECT_FALSE(FileStore::capturedDirectoryChainStillBound(deck.path(), rootId, {}));
    stdfs::rename(deck / "a", deck / "a2");
    stdfs::create_directories(deck / "a");
    EXPECT_FALSE(FileStore::capturedDirectoryChainStillBound(deck.path(), rootId, chain));
    EXPECT_FALSE(FileStore::authoredRenderDirectoryClaims(deck.path(), chain));
}

TEST(FileStorePrimitives, BarriersByCheckpoint) {
    using C = FileStore::OperationWALCheckpoint;
    EXPECT_EQ(FileStore::checkpointName(C::mutationMovementNamespace),
              "mutation-movement-namespace");
    EXPECT_EQ(FileStore::checkpointName(C::handoffRetirementMarkerRetirement),
              "handoff-retirement-marker-retirement");
    int fileBarriers = 0;
    for (int i = 0; i <= static_cast<int>(C::handoffRetirementMarkerRetirement); ++i) {
        if (FileStore::checkpointIsFileBarrier(static_cast<C>(i))) ++fileBarriers;
    }
    EXPECT_EQ(fileBarriers, 5);
    EXPECT_TRUE(FileStore::checkpointIsFileBarrier(C::stageFile));
    EXPECT_FALSE(FileStore::checkpointIsFileBarrier(C::canonicalPublication));

    Deck deck;
    auto dir = openDir(deck.root);
    EXPECT_TRUE(FileStore::operationWALBarrier(dir.get(), C::mutationJournalRetirement, "x"));
    EXPECT_FALSE(FileStore::operationWALBarrier(-1, C::stageFile, "x"));
    EXPECT_TRUE(DeckDurableSync::fullSync(dir.get()));
}

TEST(FileStorePrimitives, OperationsFolderHandle) {
    Deck deck;
    auto authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
    ASSERT_TRUE(authority);
    EXPECT_FALSE(FileStore::openOperationWALDirectory(*authority, false, std::nullopt));
    EXPECT_FALSE(FileStore::openOperationWALDirectory(*authority, true, std::nullopt));
    auto handle = FileStore::openOperationWALDirectory(*authority, true, "receipt-1");
    ASSERT_TRUE(handle);
    EXPECT_EQ(storetest::modeOf(deck / ".dudodozo-operations"), 0700u);
    EXPECT_TRUE(FileStore::operationWALDirectoryStillBound(deck.path(), *authority, *handle));
    stdfs::rename(deck / ".dudodozo-operations", deck / "moved");
    EXPECT_FALSE(FileStore::operationWALDirectoryStillBound(deck.path(), *authority, *handle));
}

TEST(FileStoreCodecs, WritePreconditions) {
    const std::string digest(64, 'a');
    struct Case {
        Json object;
        std::optional<FileStore::WritePrecondition> expected;
    };
    const Case cases[] = {
        {{{"kind", "exact"}, {"device", "1"}, {"inode", "2"}, {"sha256", digest}},
         FileStore::WritePrecondition::exact(1, 2, digest)},
        {{{"kind", "exact"},
          {"device", "1"},
          {"inode", "2"},
          {"sha256", digest},
          {"permissions", "511"}},
         FileStore::WritePrecondition::exact(1, 2, digest, 511)},
        {{{"kind", "exact"},
          {"device", "1"},
          {"inode", "2"},
          {"sha256", digest},
          {"permissions", "512"}},
         std::nullopt},
        {{{"kind", "exact"}, {"device", "1"}, {"inode", "2"}, {"sha256", "A" + digest.substr(1)}},
         std::nullopt},
        {{{"kind", "exact"}, {"device", "x"}, {"inode", "2"}, {"sha256", digest}}, std::nullopt},
        {{{"kind", "exact"}, {"device", "-1"}, {"inode", "2"}, {"sha256", digest}}, std::nullopt},
        {{{"kind", "exact"},
          {"device", "18446744073709551616"},
          {"inode", "2"},
          {"sha256", digest}},
         std::nullopt},
        {{{"kind", "exact"}, {"device", 1}, {"inode", "2"}, {"sha256", digest}}, std::nullopt},
        {{{"kind", "absent"}}, FileStore::WritePrecondition::absent()},
        {{{"kind", "absent"}, {"extra", "x"}}, std::nullopt},
        {{{"kind", "unconstrained"}}, FileStore::WritePrecondition::unconstrained()},
        {{{"kind", "other"}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileStore::decodeWritePrecondition(c.object), c.expected) << c.object.dump();
        if (c.expected) {
            EXPECT_EQ(FileStore::encodeWritePrecondition(*c.expected), c.object);
        }
    }
}

TEST(FileStoreCodecs, TopologyAndIdentities) {
    Json topology{{"rootDevice", "5"}, {"rootInode", "6"}, {"winner", "deck.html"}};
    EXPECT_EQ(FileStore::decodeSourceTopology(topology),
              (FileStore::SourceTopology{5, 6, "deck.html"}));
    Json extra = topology;
    extra["more"] = "x";
    EXPECT_FALSE(FileStore::decodeSourceTopology(extra));
    Json unsafe = topology;
    unsafe["winner"] = "../deck.html";
    EXPECT_FALSE(FileStore::decodeSourceTopology(unsafe));

    FileStore::StableMutationRegularIdentity identity{1, 2, std::string(64, 'b'), 420, 10, -3, 999};
    Json encoded = FileStore::encodeStableMutationRegularIdentity(identity);
    EXPECT_EQ(FileStore::decodeStableMutationRegularIdentity(encoded), identity);
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"modifiedNanoseconds", "1000000000"}, {"byteCount", "-1"}, {"permissions", "512"}}) {
        Json bad = encoded;
        bad[key] = value;
        EXPECT_FALSE(FileStore::decodeStableMutationRegularIdentity(bad)) << key;
    }
    EXPECT_EQ(FileStore::decodeStableRootIdentity(FileStore::encodeStableRootIdentity({7, 8})),
              (FileStore::StableRootIdentity{7, 8}));
    EXPECT_FALSE(FileStore::decodeStableRootIdentity(Json{{"device", "7"}}));
    EXPECT_EQ(FileStore::decodeUnsigned64(Json("+12")), 12u);
    EXPECT_FALSE(FileStore::decodeUnsigned64(Json("")));
    EXPECT_FALSE(FileStore::decodeUnsigned64(Json(" 1")));
}

TEST(FileStoreFeedbackFiles, RecordsAndPrivateFolders) {
    const std::string round = ".dudodozo/sent/r-12345678-1234-1234-1234-123456789abc";
    EXPECT_TRUE(FileStore::FeedbackFile::record("feedback/open.md"));
    EXPECT_TRUE(FileStore::FeedbackFile::record(round + "/result-a1.json"));
    EXPECT_TRUE(
        FileStore::FeedbackFile::record(round + "/retained/" + std::string(64, 'f') + ".bin"));
    EXPECT_FALSE(
        FileStore::FeedbackFile::record(round + "/retained/" + std::string(63, 'f') + ".bin"));
    EXPECT_FALSE(FileStore::FeedbackFile::record(
        ".dudodozo/sent/r-12345678-1234-1234-1234-123456789ABC/result-a1.json"));
    EXPECT_TRUE(FileStore::FeedbackFile::record(
        ".dudodozo/feedback-archive/r-12345678-1234-1234-1234-123456789abc.2.json"));
    EXPECT_FALSE(FileStore::FeedbackFile::record(
        ".dudodozo/feedback-archive/r-12345678-1234-1234-1234-123456789abc.3.json"));
    EXPECT_FALSE(FileStore::FeedbackFile::record("deck.html"));
    EXPECT_TRUE(FileStore::FeedbackFile::record(".dudodozo/private-marks.json")->isRecord);

    EXPECT_TRUE(FileStore::privateDirectory(".dudodozo"));
    EXPECT_TRUE(FileStore::privateDirectory(round));
    EXPECT_TRUE(FileStore::privateDirectory(round + "/retained"));
    EXPECT_FALSE(FileStore::privateDirectory("feedback"));
    EXPECT_TRUE(FileStore::FeedbackFile::retainedDirectory(round + "/retained"));
    EXPECT_FALSE(FileStore::FeedbackFile::retainedDirectory(round));
}

TEST(FileStoreFeedbackFiles, ModeNormalisation) {
    Deck deck;
    deck.write("rec.json", "{}");
    ::chmod((deck / "rec.json").c_str(), 0644);
    auto fd = fs::open((deck / "rec.json").string(), O_RDONLY);
    ASSERT_TRUE(fd);
    auto status = fs::fstat(fd->get());
    ASSERT_TRUE(status);
    EXPECT_FALSE(FileStore::normalizeFeedbackMode(fd->get(), *status, 0600, [] { return false; }));
    EXPECT_EQ(storetest::modeOf(deck / "rec.json"), 0644u);
    EXPECT_TRUE(FileStore::normalizeFeedbackMode(fd->get(), *status, 0600, [] { return true; }));
    EXPECT_EQ(storetest::modeOf(deck / "rec.json"), 0600u);

    // A second link makes a record unusable.
    auto now = fs::fstat(fd->get());
    ::link((deck / "rec.json").c_str(), (deck / "rec2.json").c_str());
    auto linked = fs::fstat(fd->get());
    EXPECT_FALSE(FileStore::normalizeFeedbackMode(fd->get(), *linked, 0600, [] { return true; }));

    // On a volume that cannot save nothing is checked or changed.
    DeckVolumeSupport::setReadOnly(deck.path(), true);
    EXPECT_TRUE(FileStore::normalizeFeedbackMode(fd->get(), *now, 0600, [] { return false; }));
    DeckVolumeSupport::resetForTesting();
}

TEST(DeckVolumeSupport, ReadOnlyRootsAndRefusedDevices) {
    DeckVolumeSupport::resetForTesting();
    testing::TempDir tmp("vol");
    stdfs::create_directories(tmp / "Key/Deck/assets");
    stdfs::create_directories(tmp / "Key/Deck2");
    const std::string deckPath = (tmp / "Key/Deck").string();
    EXPECT_TRUE(DeckVolumeSupport::canSave((tmp / "not/yet").string()));
    EXPECT_TRUE(DeckVolumeSupport::canSave(deckPath));

    DeckVolumeSupport::setReadOnly(deckPath, true);
    EXPECT_TRUE(DeckVolumeSupport::isReadOnly(deckPath));
    EXPECT_TRUE(DeckVolumeSupport::isReadOnly(deckPath + "/assets"));
    EXPECT_FALSE(DeckVolumeSupport::isReadOnly((tmp / "Key/Deck2").string()));
    EXPECT_FALSE(DeckVolumeSupport::canSave(deckPath));
    stdfs::create_directory_symlink(tmp / "Key/Deck", tmp / "alias");
    EXPECT_TRUE(DeckVolumeSupport::isReadOnly((tmp / "alias").string()));
    DeckVolumeSupport::setReadOnly(deckPath, false);
    EXPECT_FALSE(DeckVolumeSupport::isReadOnly(deckPath));

    auto volume = DeckVolumeSupport::volume(deckPath);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->canSave);
    EXPECT_FALSE(volume->fileSystem.empty());

    auto fd = openDir(tmp / "Key/Deck2");
    DeckVolumeSupport::noteRefused(fd.get());
    EXPECT_FALSE(DeckVolumeSupport::canSave(deckPath));
    volume = DeckVolumeSupport::volume(deckPath);
    ASSERT_TRUE(volume);
    EXPECT_FALSE(volume->canSave);
    EXPECT_FALSE(volume->fileSystem.empty());
    DeckVolumeSupport::noteRefused(-1);  // ignored

    DeckVolumeSupport::reportRefusal(deckPath);  // no observer: nothing happens
    std::string seen;
    DeckVolumeSupport::setRefusalObserver([&](const std::string& path) { seen = path; });
    DeckVolumeSupport::reportRefusal(deckPath);
    EXPECT_EQ(seen, deckPath);
    DeckVolumeSupport::resetForTesting();
    EXPECT_TRUE(DeckVolumeSupport::canSave(deckPath));
}

}  // namespace
}  // namespace dudodozo
