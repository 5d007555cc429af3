// Setting earlier material aside instead of deleting it: the whole demo folder before a fresh demo
// is made, the demo's records into a recovery folder, and feedback an earlier build wrote into a
// folder of its own in the deck. Every move is a rename that never replaces a name, between
// identities checked before and after.
#include <fcntl.h>

#include <algorithm>

#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "platform/DateFormat.h"
#include "platform/FsDescriptor.h"
#include "platform/FsTree.h"
#include "platform/HexText.h"
#include "platform/PathText.h"
#include "store/publication/FileStorePrimitives.h"

namespace dudodozo::NativeHelpDeckRestore {
namespace {

namespace fs = platform::fs;
using platform::Json;

constexpr int kNameAttempts = 100;
constexpr std::size_t kKeptNameLimit = 200;

std::string withNumber(const std::string& base, int n) {
    return n == 1 ? base : base + " " + std::to_string(n);
}

// The kind of the entry at a deck-relative path, no link followed anywhere; none when missing.
std::optional<fs::FileStatus> kind(int deckFD, const std::string& path) {
    auto pieces = platform::pathComponents(path);
    if (pieces.empty()) return std::nullopt;
    auto parents =
        openFolders(deckFD, std::vector<std::string>(pieces.begin(), pieces.end() - 1), false);
    if (!parents) return std::nullopt;
    auto status = fs::statAt(parents->empty() ? deckFD : parents->back().get(), pieces.back());
    if (!status) return std::nullopt;
    return *status;
}

bool isRoundName(const std::string& name) {
    return name.size() == 38 && name.starts_with("r-") &&
           platform::isUUIDText(std::string_view(name).substr(2));
}

// A list file whose first 64 bytes begin with its marker.
bool isEarlierList(int deckFD, const std::string& path, std::string_view marker) {
    auto status = kind(deckFD, path);
    if (!status || !status->isRegular()) return false;
    auto bytes = readHeld(deckFD, path, kMemberLimit);
    if (!bytes) return false;
    const std::string head = platform::toString(
        platform::ByteView(bytes->data(), std::min<std::size_t>(bytes->size(), 64)));
    return head.starts_with(marker);
}

// Moves source in one tree to target in another, parents of the target made 0700.
bool moveItemAs(const std::string& source, const std::string& target, int from, int to) {
    auto sourcePieces = platform::pathComponents(source);
    auto targetPieces = platform::pathComponents(target);
    if (sourcePieces.empty() || targetPieces.empty()) return false;
    auto sourceParents = openFolders(
        from, std::vector<std::string>(sourcePieces.begin(), sourcePieces.end() - 1), false);
    auto targetParents = openFolders(
        to, std::vector<std::string>(targetPieces.begin(), targetPieces.end() - 1), true);
    if (!sourceParents || !targetParents) return false;
    const int sourceParent = sourceParents->empty() ? from : sourceParents->back().get();
    const int targetParent = targetParents->empty() ? to : targetParents->back().get();
    return fs::renameExclusive(sourceParent, sourcePieces.back(), targetParent, targetPieces.back())
        .has_value();
}

std::string earlierFeedbackNote(Date date, const std::vector<std::string>& targets) {
    const auto begins = [&](std::string_view name) {
        return std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
            auto pieces = platform::pathComponents(target);
            return !pieces.empty() && pieces.front() == name;
        });
    };
    std::vector<std::string> lines{
        "corvantis set this feedback aside on " + localizedDate(date) +
            ", when you chose Set Aside in Feedback. An earlier corvantis build saved it, and this "
            "build does not read it. Nothing was deleted, and corvantis does not read this folder.",
        "", "What is here, as it was in the deck:"};
    if (begins(".dudodozo")) {
        lines.push_back(
            "- .dudodozo: the earlier feedback: your comments and their words, the "
            "marks on slides, and what the AIs said about each item.");
    }
    if (begins(earlierSendsFolderName)) {
        lines.push_back(
            "- Sends: the files of each earlier Send, one folder each: what was asked "
            "(agent-prompt.md), its record (manifest.json), the pictures of the marks, "
            "and any notes or replies that came back.");
    }
    if (begins("feedback")) lines.push_back("- feedback: the open and done lists as they were.");
    lines.push_back("");
    lines.push_back(
        "The words of each comment are in the agent-prompt.md of its Send. The file manager hides "
        "names that start with a dot, such as .dudodozo: to show them, press Ctrl-Shift-Period in "
        "this folder. The .gitignore here keeps these files out of the deck's Git. To use a file "
        "again, copy it out of this folder.");
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Removes what the set-aside itself made in its folder, and the folder when that leaves it empty.
void takeAwayFolder(int deckFD, int folderFD, const std::string& name) {
    (void)fs::unlinkAt(folderFD, ".gitignore");
    (void)fs::unlinkAt(folderFD, std::string(recoveryNoteName));
    for (const char* folder : {".dudodozo/feedback-archive", ".dudodozo", "Sends", "feedback"})
        (void)fs::removeDirAt(folderFD, folder);
    (void)fs::removeDirAt(deckFD, name);
}

}  // namespace

HelpResult<NativeHelpDeckSetAside> setAside(
    const std::string& deckRoot, const std::string& registryPath,
    const NativeDeckRegistrySnapshot& expectedRegistrySnapshot, const std::string& keptName) {
    auto deck = captureRoot(
        deckRoot, Failure::destination("the managed help deck is not one real directory"));
    if (!deck) return std::unexpected(deck.error());
    auto registry = NativeDeckRegistry(registryPath).snapshot();
    if (!registry) {
        return failWith(Failure::destination("the strict starter registry cannot be verified: " +
                                             registry.error().description()));
    }
    const NativeDeckRegistryEntry* entry = registry->entry(std::string(starterSlug));
    if (!(*registry == expectedRegistrySnapshot) || !entry || entry->canonicalRoot != deck->path ||
        entry->rootDevice != deck->device || entry->rootInode != deck->inode) {
        return failWith(
            Failure::destination("the strict starter registry authority changed before set-aside"));
    }
    if (!safeLeaf(keptName) || keptName.front() == '.' || keptName.size() > kKeptNameLimit)
        return failWith(Failure::destination("the kept demo folder name is unsafe"));

    const Failure noParent =
        Failure::destination("the demo's parent folder is not one real directory");
    const std::string parentPath = fs::deletingLastComponent(deck->path);
    const std::string leaf = fs::lastComponent(deck->path);
    auto parent = captureRoot(parentPath, noParent);
    if (!parent) return std::unexpected(parent.error());
    if (parent->path != parentPath || !safeLeaf(leaf)) return failWith(noParent);
    auto parentFD = openRoot(*parent, noParent);
    if (!parentFD) return std::unexpected(parentFD.error());
    const auto sameDeck = [&](const std::string& name) {
        auto status = fs::statAt(parentFD->get(), name);
        return status && status->isDirectory() && status->device == deck->device &&
               status->inode == deck->inode;
    };
    if (!sameDeck(leaf))
        return failWith(Failure::destination("the managed help deck changed before set-aside"));

    std::optional<std::string> moved;
    for (int n = 1; n <= kNameAttempts && !moved; ++n) {
        const std::string name = withNumber(keptName, n);
        auto renamed = fs::renameExclusive(parentFD->get(), leaf, parentFD->get(), name);
        if (renamed) {
            moved = name;
        } else if (renamed.error().code != EEXIST && renamed.error().code != ENOTEMPTY) {
            return failWith(Failure::transaction("the demo folder could not be moved aside"));
        }
    }
    if (!moved)
        return failWith(Failure::transaction("no free name was left for the kept demo folder"));
    if (auto synced = fs::syncDirectory(parentFD->get()); !synced)
        return failWith(Failure::transaction(synced.error().message));
    if (!sameDeck(*moved))
        return failWith(
            Failure::transaction("the folder moved aside is not the managed help deck"));
    auto after = NativeDeckRegistry(registryPath).snapshot();
    if (!after) {
        return failWith(Failure::destination("the strict starter registry cannot be reverified: " +
                                             after.error().description()));
    }
    return NativeHelpDeckSetAside{parent->path + "/" + *moved, std::move(*after)};
}

std::optional<std::string> moveRecord(const std::string& named, const std::string& in,
                                      const Recovery& into, const std::string& area,
                                      bool expectFolder) {
    if (!FileStore::isSafeLeafName(named) || !FileStore::isSafeLeafName(area)) return std::nullopt;
    auto recovery = openRecovery(into);
    if (!recovery) return std::nullopt;
    auto records =
        fs::openAt(recovery->get(), std::string(recordsFolderName), O_RDONLY | O_DIRECTORY);
    if (!records) return std::nullopt;
    auto areaFolders = openFolders(records->get(), {area}, true);
    if (!areaFolders) return std::nullopt;
    const int areaFD = areaFolders->back().get();
    auto folder = fs::open(in, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::nullopt;
    auto status = fs::statAt(folder->get(), named);
    if (!status || (expectFolder ? !status->isDirectory() : !status->isRegular()))
        return std::nullopt;
    for (int n = 1; n <= kNameAttempts; ++n) {
        const std::string name = withNumber(named, n);
        auto renamed = fs::renameExclusive(folder->get(), named, areaFD, name);
        if (renamed) {
            (void)fs::syncDirectory(areaFD);
            return area + "/" + name;
        }
        if (renamed.error().code != EEXIST && renamed.error().code != ENOTEMPTY)
            return std::nullopt;
    }
    return std::nullopt;
}

bool writeRecordsRecord(const Recovery& recovery, const std::vector<std::string>& moved,
                        const std::vector<std::string>& left) {
    auto folder = openRecovery(recovery);
    if (!folder) return false;
    const Json record = {{"schema", "dudodozo-demo-restore-record-1"},
                         {"state", "records"},
                         {"at", platform::DateFormat::iso8601(std::chrono::system_clock::now())},
                         {"moved", Json::array()},
                         {"kept", Json::array()},
                         {"records", moved},
                         {"recordsLeftAtSource", left}};
    auto text = platform::writeJson(record, {.prettyPrinted = true, .escapeSlashes = true});
    if (!text) return false;
    return writeHeld(folder->get(), std::string(recordFileName), platform::asBytes(*text), true);
}

std::string earlierFeedbackFolderName(Date date) {
    auto text = platform::DateFormat::format(date, "yyyy-MM-dd", platform::DateZone::local);
    return std::string(earlierFeedbackFolderPrefix) + text.value_or("");
}

HelpResult<EarlierFeedbackMove> setAsideEarlierFeedback(const std::string& deckRoot,
                                                        std::uint64_t device, std::uint64_t inode,
                                                        Date date) {
    const Failure changed =
        Failure::destination("the deck folder changed before its earlier feedback was set aside");
    auto deck = captureRoot(deckRoot, changed);
    if (!deck) return std::unexpected(deck.error());
    if (deck->device != device || deck->inode != inode) return failWith(changed);
    auto deckFD = openRoot(*deck, changed);
    if (!deckFD) return std::unexpected(deckFD.error());
    const int root = deckFD->get();

    // (source, target) in the order they move.
    std::vector<std::pair<std::string, std::string>> items;
    const auto regular = [&](const std::string& path) {
        auto status = kind(root, path);
        return status && status->isRegular();
    };
    if (!regular(".dudodozo/feedback.json"))
        return failWith(Failure::destination("the deck's earlier feedback store is not there"));
    items.emplace_back(".dudodozo/feedback.json", ".dudodozo/feedback.json");
    for (const char* path : {".dudodozo/feedback-editable.json", ".dudodozo/private-marks.json",
                             ".dudodozo/agent-rounds.json"})
        if (regular(path)) items.emplace_back(path, path);
    if (auto archive = kind(root, ".dudodozo/feedback-archive"); archive && archive->isDirectory())
        items.emplace_back(".dudodozo/feedback-archive", ".dudodozo/feedback-archive");
    if (auto rounds = fs::openAt(root, "rounds", O_RDONLY | O_DIRECTORY)) {
        auto entries = names(rounds->get());
        if (!entries) return std::unexpected(entries.error());
        std::vector<std::string> roundFolders;
        bool onlyRounds = true;
        for (const auto& name : *entries) {
            auto status = fs::statAt(rounds->get(), name);
            if (isRoundName(name) && status && status->isDirectory())
                roundFolders.push_back(name);
            else if (name != ".DS_Store")
                onlyRounds = false;
        }
        std::sort(roundFolders.begin(), roundFolders.end());
        const std::string sends(earlierSendsFolderName);
        if (!roundFolders.empty() && onlyRounds) {
            items.emplace_back("rounds", sends);
        } else {
            for (const auto& name : roundFolders)
                items.emplace_back("rounds/" + name, sends + "/" + name);
        }
    }
    if (isEarlierList(root, "feedback/open.md", "<!-- dudodozo-open-list v1 -->"))
        items.emplace_back("feedback/open.md", "feedback/open.md");
    if (isEarlierList(root, "feedback/done.md", "<!-- dudodozo-done-list v1 -->"))
        items.emplace_back("feedback/done.md", "feedback/done.md");

    const Failure noFolder =
        Failure::transaction("no folder for the earlier feedback could be made in the deck");
    const std::string base = earlierFeedbackFolderName(date);
    std::optional<std::string> name;
    for (int n = 1; n <= kNameAttempts && !name; ++n) {
        auto made = fs::mkdirAt(root, withNumber(base, n), 0700);
        if (made)
            name = withNumber(base, n);
        else if (made.error().code != EEXIST)
            return failWith(noFolder);
    }
    if (!name) return failWith(noFolder);
    auto folder = fs::openAt(root, *name, O_RDONLY | O_DIRECTORY);
    if (!folder) return failWith(noFolder);

    std::vector<std::string> targets;
    for (const auto& [source, target] : items)
        targets.push_back(target);
    if (!writeHeld(folder->get(), ".gitignore", platform::asBytes("*\n"), false) ||
        !writeHeld(folder->get(), std::string(recoveryNoteName),
                   platform::asBytes(earlierFeedbackNote(date, targets)), false)) {
        takeAwayFolder(root, folder->get(), *name);
        return failWith(
            Failure::transaction("the note for the earlier feedback could not be written"));
    }

    std::vector<std::string> moved;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [source, target] = items[i];
        if (moveItemAs(source, target, root, folder->get())) {
            moved.push_back(source);
            continue;
        }
        for (std::size_t j = i; j-- > 0;) {
            if (!moveItemAs(items[j].second, items[j].first, folder->get(), root)) {
                return failWith(Failure::transaction(
                    source +
                    " could not be moved, and some of the earlier feedback is still in \u201c" +
                    *name + "\u201d"));
            }
        }
        takeAwayFolder(root, folder->get(), *name);
        return failWith(
            Failure::transaction(source + " could not be moved; everything is back where it was"));
    }
    (void)fs::syncDirectory(folder->get());
    (void)fs::syncDirectory(root);
    return EarlierFeedbackMove{*name, moved};
}

}  // namespace dudodozo::NativeHelpDeckRestore
