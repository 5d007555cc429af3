// A deck folder and a private base in a temporary folder, with the few steps every transaction
// history test takes: open a store, start its history, write through it, land what it asks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "store/txhistory/DeckTransactionHistoryStore.h"
#include "store/history/HistoryJson.h"
#include "support/TempDir.h"

namespace dudodozo::historytest {

namespace stdfs = std::filesystem;
using Store = DeckTransactionHistoryStore;
using Status = DeckTransactionHistoryStatus;
using FailureKind = DeckTransactionHistoryFailure::Kind;
using platform::Bytes;

inline const std::vector<std::string> kBaseline{"deck.html", "hidden-slides.js", "review.md"};

inline Bytes bytes(const std::string& text) {
    return platform::toBytes(text);
}

inline std::string sha(const std::string& text) {
    return platform::sha256Hex(text);
}

inline DeckTransactionReplayPath fileChange(const std::string& path, const std::string& text,
                                            std::uint16_t permissions = 0644) {
    return {path, DeckTransactionReplayPathState::file(bytes(text), permissions)};
}

inline DeckTransactionReplayPath absentChange(const std::string& path) {
    return {path, DeckTransactionReplayPathState::absent()};
}

// A write of kind other, neither coalescing nor unrecorded, prepared and not yet landed.
inline HistoryResult<DeckTransactionPreparedWrite> preparePlainWrite(
    Store& store, const std::vector<DeckTransactionReplayPath>& changes,
    const std::string& entryID) {
    return store.prepareWrite(changes, entryID, "i", DeckHistoryTransactionKind::other,
                              std::nullopt, false, false);
}

// What a caller that prepared append expects to find settled.
inline DeckTransactionSettlementExpectation expectationOf(
    const DeckTransactionPreparedAppend& append) {
    return {append.intentID, append.beforeManifestID, append.afterManifestID};
}

template <class T>
FailureKind failureOf(const HistoryResult<T>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? FailureKind::disabled : result.error().kind;
}

struct DeckFixture {
    testing::TempDir dir{"history"};
    stdfs::path deck = dir / "deck";
    stdfs::path base = dir / "private";

    DeckFixture() {
        stdfs::create_directories(deck);
        put("deck.html", "<section class=\"slide\" data-id=\"s1\">one</section>");
        put("hidden-slides.js", "window.hidden=[];");
        put("review.md", "# Review\n");
    }

    void put(const std::string& path, const std::string& text,
             stdfs::perms permissions = stdfs::perms(0644)) {
        stdfs::create_directories((deck / path).parent_path());
        testing::writeText(deck / path, text);
        stdfs::permissions(deck / path, permissions);
    }
    void erase(const std::string& path) { stdfs::remove(deck / path); }
    std::string read(const std::string& path) const { return testing::readText(deck / path); }
    bool has(const std::string& path) const { return stdfs::exists(deck / path); }

    Store open(const std::vector<std::string>& paths = kBaseline, bool create = true) {
        auto store = Store::open(deck.string(), paths, base.string(), Store::defaultMaximumEntries,
                                 Store::defaultMaximumFileBytes,
                                 Store::defaultMaximumReachableBlobBytes, create);
        if (!store) ADD_FAILURE() << describe(store.error());
        return std::move(*store);
    }

    // Opens and starts a history at the current deck.
    Store started(const std::vector<std::string>& paths = kBaseline) {
        Store store = open(paths);
        auto state = store.resetFromCurrent();
        EXPECT_TRUE(state) << (state ? "" : state.error().description());
        return store;
    }

    // Lands targets in the deck as the coordinator would.
    void land(const std::vector<DeckTransactionReplayPath>& targets) {
        for (const auto& target : targets) {
            if (target.state.isAbsent()) {
                stdfs::remove(deck / target.relativePath);
                continue;
            }
            stdfs::create_directories((deck / target.relativePath).parent_path());
            auto written = platform::fs::writeFileAtomically((deck / target.relativePath).string(),
                                                             *target.state.data,
                                                             {.mode = target.state.permissions});
            ASSERT_TRUE(written) << written.error().message;
        }
    }

    // One recorded write, landed and settled.
    DeckTransactionHistoryPublicState write(Store& store,
                                            const std::vector<DeckTransactionReplayPath>& changes,
                                            const std::string& entryID,
                                            std::optional<std::string> key = std::nullopt,
                                            const std::string& interaction = "i") {
        auto prepared =
            store.prepareWrite(changes, entryID, interaction, DeckHistoryTransactionKind::slideEdit,
                               key, key.has_value(), false);
        EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().description());
        if (!prepared) return {};
        land(prepared->targets);
        auto settled = store.settleAppend(prepared->append);
        EXPECT_TRUE(settled) << (settled ? "" : settled.error().description());
        return settled ? *settled : DeckTransactionHistoryPublicState{};
    }

    // Undo or redo through the store, landed and settled.
    DeckTransactionHistoryPublicState command(Store& store, DeckHistoryDirection direction,
                                              const std::string& commandID) {
        auto state = store.recover();
        EXPECT_TRUE(state.timeline);
        if (!state.timeline) return {};
        const auto& t = *state.timeline;
        auto top = direction == DeckHistoryDirection::undo ? t.undoTopEntryID : t.redoTopEntryID;
        auto prepared = store.prepareCommand(
            {direction, t.revisionID, top.value_or("none"), commandID, t.currentManifestID});
        EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().description());
        if (!prepared) return {};
        land(prepared->targets);
        auto settled = store.settleCommand(*prepared);
        EXPECT_TRUE(settled) << (settled ? "" : settled.error().description());
        return settled ? *settled : DeckTransactionHistoryPublicState{};
    }

    // The claim a session makes on the deck's selected source at opening.
    DeckTransactionOpeningSourceClaim claim(const std::string& source = "deck.html") const {
        auto rootStatus = platform::fs::statAt(AT_FDCWD, deck.string()).value();
        auto status = platform::fs::statAt(AT_FDCWD, (deck / source).string()).value();
        std::string text = read(source);
        return {deck.string(),
                source,
                rootStatus.device,
                rootStatus.inode,
                status.device,
                status.inode,
                sha(text),
                static_cast<std::int64_t>(text.size()),
                static_cast<std::uint16_t>(status.mode & 0777)};
    }
};

inline std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dudodozo::historytest
