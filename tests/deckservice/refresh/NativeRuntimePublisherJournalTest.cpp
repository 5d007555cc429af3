// The refresh's control folder, journal, marker and landing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeKitFixture.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "support/TempDir.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

using testing::TempDir;
using testing::writeFile;
namespace stdfs = std::filesystem;

OpenRoot opened(const std::string& path) {
    auto root = openCanonicalRoot(path, "selected deck");
    EXPECT_TRUE(root) << (root ? "" : root.error().detail);
    return std::move(*root);
}

std::string detailOf(const auto& result) {
    return result ? std::string("<succeeded>") : result.error().detail;
}

Endpoint present(const std::string& path, const std::string& text, int mode,
                 std::optional<std::string> source = std::nullopt) {
    return Endpoint{path, true, testing::sha256Text(text), mode, std::move(source)};
}

Endpoint absent(const std::string& path) {
    return Endpoint{path, false, {}, {}, {}};
}

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(deckPath());
        stateRoot = (temp / "state").string();
    }
    std::string deckPath() const { return (temp / "deck").string(); }
    std::string control() {
        auto deck = opened(deckPath());
        auto folder = controlDirectory(stateRoot, deck);
        EXPECT_TRUE(folder) << detailOf(folder);
        return folder.value_or("");
    }
    // A journal whose stage holds every staged copy it names.
    Journal stagedJournal(const std::string& controlFolder, const std::string& tx) {
        Journal j;
        j.transaction = tx;
        auto deck = opened(deckPath());
        j.deck = deck.identity;
        j.kit = deck.identity;
        j.releaseSHA256 = std::string(64, 'e');
        j.phase = std::string(Phase::prehistory);
        j.history = std::string(History::pending);
        j.forward = {present("a.js", "new a", 420, "targets/a.js"),
                     present("lib/b.js", "new b", 493, "targets/lib/b.js"), absent("old.js")};
        j.rollback = {present("a.js", "old a", 420, "preimages/a.js"), absent("lib/b.js"),
                      present("old.js", "old", 420, "preimages/old.js")};
        j.exactPaths = {"a.js", "lib/b.js", "old.js"};
        const std::string stage = stageFolder(controlFolder, tx);
        writeFile(stage + "/targets/a.js", "new a");
        writeFile(stage + "/targets/lib/b.js", "new b", 0755);
        writeFile(stage + "/preimages/a.js", "old a");
        writeFile(stage + "/preimages/old.js", "old");
        return j;
    }
    TempDir temp{"journal"};
    std::string stateRoot;
};

TEST_F(JournalTest, TheControlFolderIsNamedAfterTheResolvedDeckPath) {
    const std::string folder = control();
    const std::string resolved = stdfs::canonical(deckPath()).string();
    EXPECT_EQ(folder, stdfs::canonical(stateRoot).string() + "/" + testing::sha256Text(resolved));
    EXPECT_EQ(testing::modeOf(folder), 0700);
    stdfs::create_directory_symlink(deckPath(), temp / "link");
    auto linked = opened((temp / "link").string());
    EXPECT_EQ(controlDirectory(stateRoot, linked).value(), folder);
}

TEST_F(JournalTest, AMovedDeckFindsItsOldControlFolderThroughItsMarker) {
    const std::string oldControl = control();
    const std::string tx = "tx-11111111-2222-4333-8444-555555555555";
    ASSERT_TRUE(writeJournal(stagedJournal(oldControl, tx), oldControl));
    {
        auto deck = opened(deckPath());
        ASSERT_TRUE(writeMarker(deck.fd(), tx));
    }
    stdfs::rename(deckPath(), temp / "moved");
    auto moved = opened((temp / "moved").string());
    EXPECT_EQ(controlDirectory(stateRoot, moved).value(), oldControl);

    // A marker that is not exactly a marker is ignored for the search.
    for (const std::string& bytes :
         {std::string("{\"schema\": 1, \"transaction\":\"" + tx + "\"}\n"),
          std::string("{\"transaction\":\"" + tx + "\",\"schema\":1}\n"),
          markerBytes(tx).substr(0, markerBytes(tx).size() - 1)}) {
        writeFile(temp / "moved" / ".dudodozo-runtime-syncing", bytes);
        EXPECT_NE(controlDirectory(stateRoot, moved).value(), oldControl) << bytes;
        EXPECT_EQ(detailOf(removeMarker(moved.fd(), tx)),
                  "runtime marker belongs to another transaction");
    }
    writeFile(temp / "moved" / ".dudodozo-runtime-syncing", markerBytes(tx), 0755);
    EXPECT_NE(controlDirectory(stateRoot, moved).value(), oldControl);
    EXPECT_EQ(detailOf(removeMarker(moved.fd(), tx)),
              "runtime marker belongs to another transaction");

    // Two control folders with a journal of that transaction for this deck are ambiguous.
    writeFile(temp / "moved" / ".dudodozo-runtime-syncing", markerBytes(tx));
    const std::string twin =
        stdfs::path(oldControl).parent_path().string() + "/" + std::string(64, 'a');
    stdfs::create_directories(twin);
    stdfs::copy_file(oldControl + "/journal.json", twin + "/journal.json");
    EXPECT_EQ(detailOf(controlDirectory(stateRoot, moved)),
              "runtime marker matches multiple private journals");

    stdfs::remove(temp / "moved" / ".dudodozo-runtime-syncing");
    stdfs::create_symlink("elsewhere", temp / "moved" / ".dudodozo-runtime-syncing");
    EXPECT_EQ(detailOf(controlDirectory(stateRoot, moved)),
              "runtime member is symbolic or unreadable: .dudodozo-runtime-syncing");
}

TEST_F(JournalTest, JournalsRoundTripAndValidationNamesTheBrokenRule) {
    const std::string folder = control();
    const std::string tx = "tx-aaaaaaaa-2222-4333-8444-555555555555";
    const Journal good = stagedJournal(folder, tx);
    ASSERT_TRUE(writeJournal(good, folder));
    ASSERT_TRUE(writeJournal(good, folder));
    EXPECT_EQ(testing::entryNames(folder), (std::vector<std::string>{"journal.json", tx}));
    auto loaded = loadJournal(folder);
    ASSERT_TRUE(loaded) << detailOf(loaded);
    EXPECT_EQ(*loaded, good);
    EXPECT_TRUE(validateJournal(good, folder));
    EXPECT_EQ(testing::readText(folder + "/journal.json").back(), '\n');

    struct Case {
        std::string name;
        std::function<void(Journal&)> change;
        std::string detail;
    };
    const std::string shape = "native runtime journal has an invalid identity or shape";
    const std::vector<Case> cases = {
        {"schema 1", [](Journal& j) { j.schema = 1; }, shape},
        {"paths in another order", [](Journal& j) { std::swap(j.exactPaths[0], j.exactPaths[1]); },
         shape},
        {"unknown phase", [](Journal& j) { j.phase = "done"; }, shape},
        {"release digest in capitals", [](Journal& j) { j.releaseSHA256 = std::string(64, 'E'); },
         shape},
        {"forward source from the preimages",
         [](Journal& j) { j.forward[0].source = "preimages/a.js"; },
         "native runtime journal endpoint is incomplete"},
        {"absent endpoint with a digest",
         [](Journal& j) { j.forward[2].sha256 = std::string(64, 'a'); },
         "native runtime journal deletion is malformed"},
        {"the marker as a member",
         [](Journal& j) {
             j.forward[2].path = ".dudodozo-runtime-syncing";
             j.rollback[2].path = ".dudodozo-runtime-syncing";
             j.exactPaths[2] = ".dudodozo-runtime-syncing";
         },
         "native runtime journal contains an unsafe path"},
        {"a staged copy that changed",
         [&](Journal&) { writeFile(stageFolder(folder, tx) + "/targets/a.js", "other"); },
         "native runtime journal stage changed"},
        {"a staged copy that is gone",
         [&](Journal&) { stdfs::remove(stageFolder(folder, tx) + "/targets/a.js"); },
         "staged a.js is missing"},
    };
    for (const auto& c : cases) {
        Journal j = stagedJournal(folder, tx);
        c.change(j);
        EXPECT_EQ(detailOf(validateJournal(j, folder)), c.detail) << c.name;
    }
    auto json = toJSON(good);
    json.erase("rollback");
    EXPECT_EQ(detailOf(decodeJournal(platform::asBytes(json.dump()))),
              "native runtime journal is unreadable");
    json = toJSON(good);
    json["forward"][0]["mode"] = "420";
    EXPECT_EQ(detailOf(decodeJournal(platform::asBytes(json.dump()))),
              "native runtime journal is unreadable");
    json = toJSON(good);
    json["forward"][2]["sha256"] = nullptr;
    EXPECT_TRUE(decodeJournal(platform::asBytes(json.dump())));
}

TEST_F(JournalTest, MarkerBytesAndExactPathOrder) {
    EXPECT_EQ(markerBytes("tx-1"), "{\"schema\":1,\"transaction\":\"tx-1\"}\n");
    auto deck = opened(deckPath());
    ASSERT_TRUE(writeMarker(deck.fd(), "tx-1"));
    EXPECT_EQ(testing::readText(temp / "deck" / ".dudodozo-runtime-syncing"), markerBytes("tx-1"));
    EXPECT_EQ(testing::entryNames(temp / "deck"),
              std::vector<std::string>{".dudodozo-runtime-syncing"});
    EXPECT_EQ(detailOf(removeMarker(deck.fd(), "tx-2")),
              "runtime marker belongs to another transaction");
    EXPECT_TRUE(removeMarker(deck.fd(), "tx-1"));
    EXPECT_TRUE(removeMarker(deck.fd(), "tx-1"));
    EXPECT_TRUE(testing::entryNames(temp / "deck").empty());

    EXPECT_EQ(orderedExactPaths({"deck-runtime.js", "deck-langs.json"}, {}, false),
              (std::vector<std::string>{"deck-runtime.js", ".deck-kit.json", ".dudodozo.json"}));
    EXPECT_EQ(orderedExactPaths({"b.js", "deck-langs.json", "a.js"}, {"z.js", "old.js"}, true),
              (std::vector<std::string>{"a.js", "b.js", "deck-langs.json", "old.js", "z.js",
                                        ".deck-kit.json", ".dudodozo.json"}));
}

TEST_F(JournalTest, LandingSkipsMembersAtTheirTargetAndStopsAtOnesAtNeitherEndpoint) {
    const std::string folder = control();
    const std::string tx = "tx-bbbbbbbb-2222-4333-8444-555555555555";
    Journal j = stagedJournal(folder, tx);
    writeFile(temp / "deck" / "a.js", "old a");
    writeFile(temp / "deck" / "old.js", "old");
    auto deck = opened(deckPath());

    EXPECT_TRUE(endpointsMatch(deck.fd(), {}).value());
    EXPECT_TRUE(endpointsMatch(deck.fd(), j.rollback).value());
    ASSERT_TRUE(land(j.forward, j.rollback, folder, deck.fd(), tx));
    EXPECT_TRUE(endpointsMatch(deck.fd(), j.forward).value());
    EXPECT_EQ(testing::modeOf(temp / "deck" / "lib" / "b.js"), 0755);
    EXPECT_FALSE(stdfs::exists(temp / "deck" / "old.js"));
    // Landing again writes nothing.
    platform::fs::failpoint::resetCount();
    ASSERT_TRUE(land(j.forward, j.rollback, folder, deck.fd(), tx));
    EXPECT_EQ(platform::fs::failpoint::mutatingCalls(), 0u);

    // Back to the pre-images: an absent endpoint never creates folders, the empty "lib" stays.
    ASSERT_TRUE(land(j.rollback, j.forward, folder, deck.fd(), tx));
    EXPECT_TRUE(endpointsMatch(deck.fd(), j.rollback).value());
    EXPECT_TRUE(stdfs::is_directory(temp / "deck" / "lib"));

    // The opposite bytes with another mode match neither endpoint.
    writeFile(temp / "deck" / "a.js", "old a", 0755);
    EXPECT_EQ(detailOf(land(j.forward, j.rollback, folder, deck.fd(), tx)),
              "runtime member a.js matches neither journal endpoint");
    writeFile(temp / "deck" / "a.js", "old a", 0644);
    writeFile(stageFolder(folder, tx) + "/targets/a.js", "tampered");
    EXPECT_EQ(detailOf(land(j.forward, j.rollback, folder, deck.fd(), tx)),
              "staged runtime bytes changed for a.js");
    EXPECT_EQ(testing::entryNames(temp / "deck"),
              (std::vector<std::string>{"a.js", "lib", "old.js"}));

    stdfs::remove_all(stageFolder(folder, tx));
    ASSERT_TRUE(writeJournal(j, folder));
    ASSERT_TRUE(cleanup(folder, tx));
    EXPECT_FALSE(stdfs::exists(folder + "/journal.json"));
}

}  // namespace
}  // namespace dudodozo::NativeRuntimePublisher
