// FileStoreFeedback: the store's table of a deck's private feedback files (the records whose
// folders it keeps at 0700 and whose files it keeps at 0600, owned by the running user) and the
// mode normalisation it applies to them.
//
// Stateless; record, privateDirectory and retainedDirectory may be called from any thread.
// normalizeFeedbackMode changes a mode only on a descriptor whose identity was proven and only
// while the caller's still-bound test holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Fs.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

struct FeedbackFile {
    std::string relativePath;
    // True for the store's own private records; false for an ordinary deck file a round
    // depends on, whose modes are never touched.
    bool isRecord = false;
    bool operator==(const FeedbackFile&) const = default;

    static const FeedbackFile state;        // ".dudodozo/feedback.json"
    static const FeedbackFile editable;     // ".dudodozo/feedback-editable.json"
    static const FeedbackFile marks;        // ".dudodozo/private-marks.json"
    static const FeedbackFile agentRounds;  // ".dudodozo/agent-rounds.json"
    static const FeedbackFile openList;     // "feedback/open.md"
    static const FeedbackFile doneList;     // "feedback/done.md"
    static constexpr std::string_view sentRoot = ".dudodozo/sent";

    // The record entry of a path: one of the six named records, a listed file of a sent
    // round folder ".dudodozo/sent/r-<uuid>/", or an archived round; none otherwise.
    static std::optional<FeedbackFile> record(std::string_view path);
    // True only for ".dudodozo/sent/r-<uuid>/retained".
    static bool retainedDirectory(std::string_view path);
};

// ".dudodozo", ".dudodozo/feedback-archive", ".dudodozo/sent", a sent round folder and its
// "retained" folder.
bool privateDirectory(std::string_view path);

// Brings the node open on descriptor to mode (0700 for a folder, 0600 for a record). When
// its volume can save, the node must be what expected describes (type, device, inode; for a
// file one link and unchanged size and times) and owned by the effective user; the mode is
// changed (fchmod, then a flush) only while stillBound() holds, and checked afterwards.
// Answers true when the descriptor may be used: already at mode, changed and verified, or on
// a volume that cannot save (nothing changed). False on any mismatch or failure.
bool normalizeFeedbackMode(int descriptor, const platform::fs::FileStatus& expected,
                           std::uint16_t mode, const std::function<bool()>& stillBound);

}  // namespace dudodozo::FileStore
