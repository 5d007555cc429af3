// Before a restore rewrites the demo folder, everything the release does not own moves into a
// dated recovery folder beside the deck, and earlier versions of the files the restore replaces
// are copied there; when the restore fails, moved items go back and copies no longer needed go.
#include <fcntl.h>

#include <algorithm>

#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/DateFormat.h"
#include "platform/FsDescriptor.h"
#include "platform/FsTree.h"
#include "platform/PathText.h"

namespace dudodozo::NativeHelpDeckRestore {
namespace {

namespace fs = platform::fs;
using platform::Json;

constexpr std::size_t kWalkLimit = 100000;
constexpr int kNameAttempts = 100;

Json movedObject(const std::string& path) {
    return {{"from", path}, {"to", std::string(demoFilesFolderName) + "/" + path}};
}

// The walk of clearancePlan: one folder, its planned moves appended.
class ClearanceWalk {
  public:
    ClearanceWalk(const std::set<std::string>& shipped, bool feedbackStays)
        : shipped_(shipped), feedbackStays_(feedbackStays) {
        for (const auto& path : shipped)
            for (const auto& parent : parentDirectories(path))
                shippedParents_.insert(parent);
    }

    HelpResult<void> walk(int folderFD, const std::string& prefix) {
        auto entries = names(folderFD);
        if (!entries) return std::unexpected(entries.error());
        for (const auto& name : *entries) {
            if (counted_ >= kWalkLimit || name.empty() || name == "." || name == ".." ||
                name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
                return failWith(
                    Failure::destination("the demo folder holds more than Restore can clear"));
            }
            ++counted_;
            const std::string path = prefix + name;
            if (staysInPlace(name, prefix.empty()) || shipped_.contains(path)) continue;
            if (prefix.empty() && name == ".dudodozo" && feedbackStays_) continue;
            if (shippedParents_.contains(path)) {
                const auto changed = [] {
                    return failWith(
                        Failure::destination("the demo folder changed while Restore read it"));
                };
                auto status = fs::statAt(folderFD, name);
                if (!status) return changed();
                if (status->isDirectory()) {
                    auto child = fs::openAt(folderFD, name, O_RDONLY | O_DIRECTORY);
                    if (!child) return changed();
                    if (auto walked = walk(child->get(), path + "/"); !walked) return walked;
                    continue;
                }
            }
            moves.push_back(path);
        }
        return {};
    }

    std::vector<std::string> moves;

  private:
    const std::set<std::string>& shipped_;
    std::set<std::string> shippedParents_;
    bool feedbackStays_;
    std::size_t counted_ = 0;
};

std::string jsonText(const Json& value, bool pretty, bool escapeSlashes) {
    return platform::writeJson(value, {.prettyPrinted = pretty, .escapeSlashes = escapeSlashes})
        .value_or("");
}

}  // namespace

std::string clearedFolderName(Date date) {
    auto text = platform::DateFormat::format(date, "yyyy-MM-dd HH.mm", platform::DateZone::local);
    return std::string(clearedFolderPrefix) + text.value_or("");
}

std::string noteText(Date date) {
    return "corvantis set these files aside from the demo deck when you chose File > Restore "
           "Demo Slideshow on " +
           localizedDate(date) +
           ". Nothing was deleted. Restore puts the demo back as it shipped, with the "
           "example marks on the practice draft.\n\n"
           "What is here:\n"
           "- In \u201c" +
           std::string(demoFilesFolderName) +
           "\u201d: the demo's feedback (marks, open and done items, review notes "
           "and replies, in the folders .dudodozo and feedback), the files you or an AI added, "
           "and the earlier versions of demo files Restore replaced, each where it was in the "
           "demo.\n"
           "- In \u201c" +
           std::string(recordsFolderName) +
           "\u201d: the demo's kept chat with an AI and its record of new slides, when it had "
           "them.\n"
           "- \u201c" +
           std::string(recordFileName) +
           "\u201d: the list of what moved and how Restore ended.\n\n"
           "The file manager hides names that start with a dot, such as .dudodozo. To show them, "
           "press Ctrl-Shift-Period in this folder. To use a file again, copy it into a deck "
           "folder.\n";
}

bool staysInPlace(const std::string& name, bool top) {
    if (name == ".DS_Store") return true;
    if (!top) return false;
    return name == ".git" || name == ".dudodozo.json" || name.starts_with(".dudodozo-");
}

bool onlyShippedFeedbackStore(int deckFD, const RootIdentity& deck,
                              const std::optional<Json>& shippedMarks) {
    auto folder = fs::openAt(deckFD, ".dudodozo", O_RDONLY | O_DIRECTORY);
    if (!folder) return false;
    auto listed = fs::listDirectory(folder->get());
    if (!listed) return false;
    std::vector<std::string> present;
    for (const auto& name : *listed)
        if (name != ".DS_Store") present.push_back(name);
    if (present.empty()) return false;
    for (const auto& name : present)
        if (name != "feedback.json" && name != "private-marks.json") return false;
    const auto has = [&](const char* name) {
        return std::find(present.begin(), present.end(), name) != present.end();
    };
    if (has("feedback.json")) {
        auto bytes = readHeld(folder->get(), "feedback.json", kFeedbackStoreLimit);
        if (!bytes) return false;
        auto store = platform::parseJson(*bytes);
        if (!store || !store->is_object()) return false;
        const Json* captures = RuntimeRules::member(*store, "captures");
        const Json* prepared = RuntimeRules::member(*store, "prepared");
        const Json* carried = RuntimeRules::member(*store, "carried");
        if (!captures || !captures->is_array() || !captures->empty() || !prepared ||
            !prepared->is_array() || !prepared->empty()) {
            return false;
        }
        if (carried && !carried->is_null() && !(carried->is_array() && carried->empty()))
            return false;
        if (!boundTo(*store, deck)) return false;
    }
    if (has("private-marks.json")) {
        if (!shippedMarks) return false;
        auto bytes = readHeld(folder->get(), "private-marks.json", kMarksStoreLimit);
        if (!bytes || !isShippedMarks(*bytes, *shippedMarks, deck)) return false;
    }
    return true;
}

HelpResult<std::vector<std::string>> clearancePlan(int deckFD, const RootIdentity& deck,
                                                   const std::set<std::string>& shipped,
                                                   const std::optional<Json>& shippedMarks) {
    ClearanceWalk walk(shipped, onlyShippedFeedbackStore(deckFD, deck, shippedMarks));
    if (auto walked = walk.walk(deckFD, ""); !walked) return std::unexpected(walked.error());
    std::sort(walk.moves.begin(), walk.moves.end());
    return walk.moves;
}

HelpResult<std::vector<std::pair<std::string, platform::Bytes>>> differingPredecessors(
    int deckFD, const std::map<std::string, platform::Bytes>& replacing,
    const std::map<std::string, FileStore::WritePrecondition>& preconditions) {
    std::vector<std::pair<std::string, platform::Bytes>> out;
    for (const auto& [path, bytes] : replacing) {
        auto precondition = preconditions.find(path);
        if (precondition == preconditions.end() || !precondition->second.isExact()) continue;
        auto current = readHeld(deckFD, path, kMemberLimit);
        if (!current) {
            return failWith(Failure::destination("Restore could not keep the earlier version of " +
                                                 path + ": it could not be read"));
        }
        // A file that is not what the precondition names is refused by the transaction anyway.
        if (platform::sha256Hex(*current) != precondition->second.sha256) continue;
        if (*current == bytes) continue;
        out.emplace_back(path, std::move(*current));
    }
    return out;
}

HelpResult<Recovery> makeRecoveryFolder(const std::string& besides, Date date) {
    auto deck = captureRoot(
        besides, Failure::destination("the managed help deck is not one real directory"));
    if (!deck) return std::unexpected(deck.error());
    const Failure noParent =
        Failure::destination("the demo's parent folder is not one real directory");
    const std::string parentPath = fs::deletingLastComponent(deck->path);
    const std::string leaf = fs::lastComponent(deck->path);
    auto parent = captureRoot(parentPath.empty() ? "/" : parentPath, noParent);
    if (!parent) return std::unexpected(parent.error());
    auto parentFD = openRoot(*parent, noParent);
    if (!parentFD) return std::unexpected(parentFD.error());
    auto named = fs::statAt(parentFD->get(), leaf);
    if (!named || !named->isDirectory() || named->device != deck->device ||
        named->inode != deck->inode) {
        return failWith(
            Failure::destination("the managed help deck changed before Restore cleared it"));
    }
    const Failure noFolder =
        Failure::transaction("no recovery folder could be made next to the demo");
    const std::string base = clearedFolderName(date);
    std::optional<std::string> made;
    for (int n = 1; n <= kNameAttempts && !made; ++n) {
        const std::string name = n == 1 ? base : base + " " + std::to_string(n);
        auto created = fs::mkdirAt(parentFD->get(), name, 0700);
        if (created) {
            made = name;
        } else if (created.error().code != EEXIST) {
            return failWith(noFolder);
        }
    }
    if (!made) return failWith(noFolder);
    auto folder = fs::openAt(parentFD->get(), *made, O_RDONLY | O_DIRECTORY);
    if (!folder) return failWith(noFolder);
    auto status = fs::fstat(folder->get());
    if (!status || !fs::mkdirAt(folder->get(), std::string(demoFilesFolderName), 0700) ||
        !fs::mkdirAt(folder->get(), std::string(recordsFolderName), 0700)) {
        return failWith(
            Failure::transaction("the recovery folder next to the demo could not be made"));
    }
    if (!writeHeld(folder->get(), std::string(recoveryNoteName), platform::asBytes(noteText(date)),
                   false)) {
        return failWith(Failure::transaction("the recovery folder's note could not be written"));
    }
    const std::string parentText = parent->path == "/" ? "" : parent->path;
    return Recovery{parentText + "/" + *made, status->device, status->inode};
}

std::optional<fs::UniqueFd> openRecovery(const Recovery& recovery) {
    auto fd = fs::open(recovery.path, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::nullopt;
    auto status = fs::fstat(fd->get());
    if (!status || status->device != recovery.device || status->inode != recovery.inode)
        return std::nullopt;
    return std::move(*fd);
}

bool writeRecord(const Recovery& recovery, const Clearance& clearance, std::string_view state,
                 const std::vector<std::string>& left) {
    auto folder = openRecovery(recovery);
    if (!folder) return false;
    Json moved = Json::array();
    for (const auto& path : clearance.moved) {
        if (std::find(clearance.putBack.begin(), clearance.putBack.end(), path) ==
            clearance.putBack.end()) {
            moved.push_back(movedObject(path));
        }
    }
    Json kept = Json::array();
    for (const auto& path : clearance.copied)
        kept.push_back(movedObject(path));
    Json record = {{"schema", "dudodozo-demo-restore-record-1"},
                   {"state", std::string(state)},
                   {"at", platform::DateFormat::iso8601(std::chrono::system_clock::now())},
                   {"moved", moved},
                   {"kept", kept}};
    if (!clearance.putBack.empty()) {
        std::vector<std::string> back = clearance.putBack;
        std::sort(back.begin(), back.end());
        record["putBack"] = back;
    }
    if (!left.empty()) {
        Json here = Json::array();
        for (const auto& path : left)
            here.push_back(movedObject(path));
        record["leftHere"] = here;
    }
    const std::string text = jsonText(record, true, true);
    if (text.empty()) return false;
    return writeHeld(folder->get(), std::string(recordFileName), platform::asBytes(text), true);
}

std::vector<std::string> putBack(const Clearance& clearance, std::optional<int> deckFD,
                                 bool interrupted) {
    if (!clearance.recovery) return clearance.moved;
    auto folder = openRecovery(*clearance.recovery);
    if (!folder) return clearance.moved;
    auto demoFiles =
        fs::openAt(folder->get(), std::string(demoFilesFolderName), O_RDONLY | O_DIRECTORY);
    if (!demoFiles) return clearance.moved;

    std::vector<std::string> back = clearance.putBack;
    std::vector<std::string> left;
    for (auto it = clearance.moved.rbegin(); it != clearance.moved.rend(); ++it) {
        if (deckFD && moveItem(*it, demoFiles->get(), *deckFD, false))
            back.push_back(*it);
        else
            left.push_back(*it);
    }
    for (const auto& path : clearance.copied) {
        bool dropped = false;
        if (deckFD && !interrupted) {
            auto current = readHeld(*deckFD, path, kMemberLimit);
            auto copy = readHeld(demoFiles->get(), path, kMemberLimit);
            if (current && copy && *current == *copy) {
                auto pieces = platform::pathComponents(path);
                auto parents =
                    openFolders(demoFiles->get(),
                                std::vector<std::string>(pieces.begin(), pieces.end() - 1), false);
                if (parents) {
                    const int parent = parents->empty() ? demoFiles->get() : parents->back().get();
                    auto status = fs::statAt(parent, pieces.back());
                    dropped = status && status->isRegular() &&
                              fs::unlinkAt(parent, pieces.back()).has_value();
                }
            }
        }
        if (!dropped) left.push_back(path);
    }

    if (!left.empty()) {
        std::sort(left.begin(), left.end());
        Clearance kept{clearance.recovery, clearance.moved, {}, back};
        for (const auto& path : clearance.copied)
            if (std::binary_search(left.begin(), left.end(), path)) kept.copied.push_back(path);
        (void)writeRecord(*clearance.recovery, kept, interrupted ? "interrupted" : "kept", left);
        return left;
    }

    // Nothing stayed: the recovery folder goes, its own entries only.
    std::vector<std::string> folders;
    for (const auto& path : clearance.moved)
        for (const auto& parent : parentDirectories(path))
            folders.push_back(parent);
    for (const auto& path : clearance.copied)
        for (const auto& parent : parentDirectories(path))
            folders.push_back(parent);
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const auto& path : folders)
        (void)fs::removeDirAt(demoFiles->get(), path);
    demoFiles->reset();
    (void)fs::removeDirAt(folder->get(), std::string(demoFilesFolderName));
    (void)fs::removeDirAt(folder->get(), std::string(recordsFolderName));
    (void)fs::unlinkAt(folder->get(), std::string(recordFileName));
    (void)fs::unlinkAt(folder->get(), std::string(recoveryNoteName));
    folder->reset();
    (void)fs::removeDirAt(AT_FDCWD, clearance.recovery->path);
    return {};
}

Failure refusal(const std::string& message, const Clearance& clearance, const RootIdentity& deck,
                bool interrupted) {
    std::optional<fs::UniqueFd> deckFD;
    if (auto fd = fs::open(deck.path, O_RDONLY | O_DIRECTORY)) {
        auto status = fs::fstat(fd->get());
        if (status && status->device == deck.device && status->inode == deck.inode)
            deckFD = std::move(*fd);
    }
    auto left =
        putBack(clearance, deckFD ? std::optional<int>(deckFD->get()) : std::nullopt, interrupted);
    if (!clearance.recovery || left.empty()) return Failure::transaction(message);
    const auto isLeft = [&](const std::string& path) {
        return std::find(left.begin(), left.end(), path) != left.end();
    };
    NativeHelpDeckRestoreHolds holds;
    for (const auto& path : clearance.copied)
        if (isLeft(path)) holds.earlierVersions.push_back(path);
    for (const auto& path : clearance.moved)
        (isLeft(path) ? holds.setAside : holds.putBack).push_back(path);
    return Failure::itemsKept(message, clearance.recovery->path, interrupted, std::move(holds));
}

HelpResult<Clearance> clearToShipped(
    const RootIdentity& deck, const std::set<std::string>& shipped,
    const std::optional<Json>& shippedMarks,
    const std::map<std::string, platform::Bytes>& replacing,
    const std::map<std::string, FileStore::WritePrecondition>& preconditions, Date date) {
    auto deckFD =
        openRoot(deck, Failure::destination("the managed help deck is not one real directory"));
    if (!deckFD) return std::unexpected(deckFD.error());
    auto moves = clearancePlan(deckFD->get(), deck, shipped, shippedMarks);
    if (!moves) return std::unexpected(moves.error());
    auto copies = differingPredecessors(deckFD->get(), replacing, preconditions);
    if (!copies) return std::unexpected(copies.error());
    if (moves->empty() && copies->empty()) return Clearance{};

    auto recovery = makeRecoveryFolder(deck.path, date);
    if (!recovery) return std::unexpected(recovery.error());
    Clearance planned{*recovery, *moves, {}, {}};
    for (const auto& [path, bytes] : *copies)
        planned.copied.push_back(path);
    if (!writeRecord(*recovery, planned, "clearing", {}))
        return failWith(Failure::transaction("the recovery folder's record could not be written"));
    auto folder = openRecovery(*recovery);
    std::optional<fs::UniqueFd> demoFiles;
    if (folder) {
        if (auto opened =
                fs::openAt(folder->get(), std::string(demoFilesFolderName), O_RDONLY | O_DIRECTORY))
            demoFiles = std::move(*opened);
    }
    if (!demoFiles)
        return failWith(Failure::transaction("the recovery folder could not be opened"));

    Clearance clearance{*recovery, {}, {}, {}};
    for (const auto& [path, bytes] : *copies) {
        auto pieces = platform::pathComponents(path);
        auto parents = openFolders(
            demoFiles->get(), std::vector<std::string>(pieces.begin(), pieces.end() - 1), true);
        bool kept = false;
        if (parents) {
            const int parent = parents->empty() ? demoFiles->get() : parents->back().get();
            if (writeHeld(parent, pieces.back(), bytes, false)) {
                auto again = readHeld(parent, pieces.back(), kMemberLimit);
                kept = again && *again == bytes;
                // A copy that does not read back is no earlier version; it must not stay behind.
                if (!kept) (void)fs::unlinkAt(parent, pieces.back());
            }
        }
        if (!kept) {
            (void)putBack(clearance, deckFD->get(), false);
            return failWith(Failure::destination("Restore could not keep the earlier version of " +
                                                 path + ", so it changed nothing"));
        }
        clearance.copied.push_back(path);
    }
    for (const auto& path : *moves) {
        if (!moveItem(path, deckFD->get(), demoFiles->get(), true)) {
            return failWith(refusal("an item of the demo could not be moved to its recovery folder",
                                    clearance, deck, false));
        }
        clearance.moved.push_back(path);
    }
    (void)writeRecord(*recovery, clearance, "cleared", {});
    return clearance;
}

}  // namespace dudodozo::NativeHelpDeckRestore
