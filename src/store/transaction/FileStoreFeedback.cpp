#include <unistd.h>

#include "platform/FsDescriptor.h"
#include "platform/Regex.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreFeedback.h"

namespace dudodozo {

namespace fs = platform::fs;
using FeedbackFile = FileStore::FeedbackFile;

const FeedbackFile FeedbackFile::state{".dudodozo/feedback.json", true};
const FeedbackFile FeedbackFile::editable{".dudodozo/feedback-editable.json", true};
const FeedbackFile FeedbackFile::marks{".dudodozo/private-marks.json", true};
const FeedbackFile FeedbackFile::agentRounds{".dudodozo/agent-rounds.json", true};
const FeedbackFile FeedbackFile::openList{"feedback/open.md", true};
const FeedbackFile FeedbackFile::doneList{"feedback/done.md", true};

namespace {

#define DUDODOZO_ROUND_UUID "r-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"

// The patterns are searched (not matched whole), as the records' own table does.
bool finds(const platform::Regex& pattern, std::string_view text) {
    auto found = pattern.firstMatch(text);
    return found && found->has_value();
}

// Compiled once, kept for the process. The patterns are constants, so compiling cannot fail.
const platform::Regex& compiled(const char* pattern) {
    return *new platform::Regex(*platform::Regex::compile(pattern));
}

bool matchesRecordPattern(std::string_view path) {
    static constexpr const char* kPattern =
        "^(?:\\.dudodozo/sent/" DUDODOZO_ROUND_UUID
        "/(?:manifest\\.json|agent-prompt\\.md|baseline-index\\.json|result-a1\\.json|"
        "share-[0-9a-f]{64}\\.json|notes-[0-9a-f]{16}\\.json|native-[0-9a-f]{16}\\.json|"
        "chat-[0-9a-f]{16}\\.json|retained/[0-9a-f]{64}\\.bin)|\\.dudodozo/"
        "feedback-archive/" DUDODOZO_ROUND_UUID "(?:\\.2)?\\.json)$";
    static const platform::Regex& pattern = compiled(kPattern);
    return finds(pattern, path);
}

bool matchesRoundFolder(std::string_view path) {
    static const platform::Regex& pattern =
        compiled("^\\.dudodozo/sent/" DUDODOZO_ROUND_UUID "(?:/retained)?$");
    return finds(pattern, path);
}

}  // namespace

std::optional<FeedbackFile> FeedbackFile::record(std::string_view path) {
    for (const FeedbackFile* named :
         {&state, &editable, &marks, &agentRounds, &openList, &doneList}) {
        if (named->relativePath == path) return *named;
    }
    if (matchesRecordPattern(path)) return FeedbackFile{std::string(path), true};
    return std::nullopt;
}

bool FeedbackFile::retainedDirectory(std::string_view path) {
    return path.ends_with("/retained") && FileStore::privateDirectory(path);
}

bool FileStore::privateDirectory(std::string_view path) {
    return path == ".dudodozo" || path == ".dudodozo/feedback-archive" ||
           path == ".dudodozo/sent" || matchesRoundFolder(path);
}

bool FileStore::normalizeFeedbackMode(int descriptor, const fs::FileStatus& expected,
                                      std::uint16_t mode, const std::function<bool()>& stillBound) {
    // A deck on a volume that cannot be saved to is read with its modes unchanged.
    if (auto where = fs::descriptorPath(descriptor); where && !DeckVolumeSupport::canSave(*where)) {
        return true;
    }
    const bool wantDirectory = mode == 0700;
    auto current = fs::fstat(descriptor);
    if (!current) return false;
    if (wantDirectory ? !current->isDirectory() : !current->isRegular()) return false;
    if (!storeio::sameNode(*current, expected) || current->owner != ::geteuid()) return false;
    if (!wantDirectory &&
        (current->linkCount != 1 || current->size != expected.size ||
         current->modified != expected.modified || current->changed != expected.changed)) {
        return false;
    }
    if (!stillBound()) return false;
    if ((current->mode & 07777) == mode) return true;
    if (!fs::fchmod(descriptor, mode)) return false;
    if (!fs::fullSync(descriptor)) return false;
    auto after = fs::fstat(descriptor);
    if (!after) return false;
    const bool sameType = wantDirectory ? after->isDirectory() : after->isRegular();
    if (!sameType || (after->mode & 07777) != mode || after->owner != current->owner ||
        !storeio::sameNode(*after, *current)) {
        return false;
    }
    if (!wantDirectory && (after->linkCount != 1 || after->size != current->size ||
                           after->modified != current->modified)) {
        return false;
    }
    return true;
}

}  // namespace dudodozo
