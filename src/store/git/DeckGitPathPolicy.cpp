#include "store/git/DeckGitPathPolicy.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/Crypto.h"
#include "platform/FsQuery.h"
#include "platform/HexText.h"
#include "platform/PathText.h"
#include "platform/Text.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;

constexpr std::size_t kGitFileLimit = 4096;
// "." and ".." count towards the 4096 entries a sent folder may hold.
constexpr std::size_t kSentFolderEntryLimit = 4096 - 2;
constexpr const char* kZeroUUID = "00000000-0000-0000-0000-000000000000";
const std::string kZeroDigest(64, '0');

const std::vector<std::string> kPrivateFeedbackFiles = {
    ".dudodozo/feedback.json",
    ".dudodozo/feedback-editable.json",
    ".dudodozo/private-marks.json",
    ".dudodozo/agent-rounds.json",
    "feedback/open.md",
    "feedback/done.md",
};

const std::vector<std::string> kBaseExclusions = {
    "/.dudodozo/feedback.json",
    "/.dudodozo/feedback-editable.json",
    "/.dudodozo/private-marks.json",
    "/.dudodozo/agent-rounds.json",
    "/.dudodozo/feedback-archive/",
    "/.dudodozo-receipts/",
    "/.dudodozo-publication.lock",
    "/feedback/open.md",
    "/feedback/done.md",
    "/new-slides/",
};

std::recursive_mutex& exclusionLock() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::mutex& mayWriteLock() {
    static std::mutex mutex;
    return mutex;
}

std::function<bool(const std::string&)>& mayWritePredicate() {
    static std::function<bool(const std::string&)> predicate = [](const std::string&) {
        return true;
    };
    return predicate;
}

bool isRoundName(std::string_view name) {
    return name.starts_with("r-") && platform::isUUIDText(name.substr(2));
}

std::string parentFolder(const std::string& path) {
    std::vector<std::string> parts;
    for (auto& part : platform::pathComponentsKeepingEmpty(path)) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!parent.empty()) parent += "/";
        parent += parts[i];
    }
    return parent;
}

// The text of a one-line git pointer file ("gitdir: ..." or commondir): valid UTF-8 ending with
// its only line feed and free of NUL characters.
std::optional<std::string> singleLine(const std::string& path) {
    auto bytes = DeckGitPathPolicy::stableRegularBytes(path, kGitFileLimit);
    if (!bytes) return std::nullopt;
    std::string text = platform::toString(*bytes);
    if (!platform::Text::isValidUtf8(text)) return std::nullopt;
    if (text.empty() || text.back() != '\n') return std::nullopt;
    if (text.find('\n') != text.size() - 1 || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    text.pop_back();
    return text;
}

std::string resolveAgainst(const std::string& base, const std::string& path) {
    if (!path.empty() && path.front() == '/') return DeckGitPathPolicy::standardizedPath(path);
    return DeckGitPathPolicy::standardizedPath(base + "/" + path);
}

bool isFreeOfLinks(const std::string& path) {
    auto resolved = fs::realPath(path);
    return resolved && *resolved == path;
}

}  // namespace

std::string DeckGitPathPolicy::standardizedPath(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

std::vector<std::string> DeckGitPathPolicy::privateGitExclusions(
    const std::set<std::string>& rounds) {
    std::vector<std::string> lines = kBaseExclusions;
    const auto& work = privateWorkExclusions();
    lines.insert(lines.end(), work.begin(), work.end());
    for (const auto& round : rounds)
        lines.push_back("/.dudodozo/sent/" + round + "/");
    return lines;
}

const std::vector<std::string>& DeckGitPathPolicy::privateWorkExclusions() {
    static const std::vector<std::string> lines = {
        "/.dudodozo-operations/",
        "/.dudodozo-tombstones/",
        "/.dudodozo-previous-*",
        "/*/.dudodozo-previous-*",
        "/.dudodozo/.dudodozo-mutation-stage-*.candidate",
        "/feedback/.dudodozo-mutation-stage-*.candidate",
    };
    return lines;
}

std::optional<std::string> DeckGitPathPolicy::privateRoundDirectory(const std::string& path) {
    auto parts = platform::pathComponentsKeepingEmpty(path);
    if (parts.size() >= 3 && parts[0] == ".dudodozo" && parts[1] == "sent" &&
        isRoundName(parts[2])) {
        return parts[2];
    }
    return std::nullopt;
}

bool DeckGitPathPolicy::isPrivateFeedbackPath(const std::string& path) {
    if (std::find(kPrivateFeedbackFiles.begin(), kPrivateFeedbackFiles.end(), path) !=
        kPrivateFeedbackFiles.end()) {
        return true;
    }
    const std::string archive = ".dudodozo/feedback-archive/";
    if (path.starts_with(archive)) {
        std::string_view leaf = std::string_view(path).substr(archive.size());
        if (!leaf.starts_with("r-") || leaf.size() < 2 + 36) return false;
        if (!platform::isUUIDText(leaf.substr(2, 36))) return false;
        std::string_view rest = leaf.substr(38);
        return rest == ".json" || rest == ".2.json";
    }
    const std::string sent = ".dudodozo/sent/";
    if (path.starts_with(sent)) {
        std::string_view rest = std::string_view(path).substr(sent.size());
        if (rest.size() < 2 + 36 + 1 || !isRoundName(rest.substr(0, 38)) || rest[38] != '/') {
            return false;
        }
        std::string_view inside = rest.substr(39);
        return !inside.empty() && inside.find('\0') == std::string_view::npos;
    }
    return false;
}

std::optional<std::string> DeckGitPathPolicy::privateExclusionLine(const std::string& path) {
    std::optional<std::string> candidate;
    auto round = privateRoundDirectory(path);
    if (std::find(kPrivateFeedbackFiles.begin(), kPrivateFeedbackFiles.end(), path) !=
        kPrivateFeedbackFiles.end()) {
        candidate = "/" + path;
    } else if (path.starts_with(".dudodozo/feedback-archive/")) {
        candidate = "/.dudodozo/feedback-archive/";
    } else if (round) {
        candidate = "/.dudodozo/sent/" + *round + "/";
    }
    if (!candidate || !isPrivateFeedbackPath(path)) return std::nullopt;
    std::set<std::string> rounds;
    if (round) rounds.insert(*round);
    auto lines = privateGitExclusions(rounds);
    if (std::find(lines.begin(), lines.end(), *candidate) == lines.end()) return std::nullopt;
    return candidate;
}

std::vector<std::string> DeckGitPathPolicy::privateWorkLines(const std::string& path) {
    std::vector<std::string> lines = {"/.dudodozo-operations/", "/.dudodozo-tombstones/"};
    std::string parent = parentFolder(path);
    if (parent == ".dudodozo" || parent == "feedback") {
        lines.push_back("/" + parent + "/.dudodozo-mutation-stage-*.candidate");
    }
    return lines;
}

std::vector<std::string> DeckGitPathPolicy::privateWorkWitnesses(
    const std::vector<std::string>& paths) {
    std::set<std::string> witnesses = {
        std::string(".dudodozo-operations/") + kZeroUUID,
        std::string(".dudodozo-tombstones/") + kZeroUUID + "/000000-" + kZeroDigest + ".deleted",
    };
    for (const auto& path : paths) {
        std::string parent = parentFolder(path);
        if (parent == ".dudodozo" || parent == "feedback") {
            witnesses.insert(parent + "/.dudodozo-mutation-stage-" + kZeroUUID + "-" + kZeroUUID +
                             "-000000-" + kZeroDigest + ".candidate");
        }
    }
    return {witnesses.begin(), witnesses.end()};
}

bool DeckGitPathPolicy::mayWrite(const std::string& deckPath) {
    std::function<bool(const std::string&)> predicate;
    {
        std::lock_guard lock(mayWriteLock());
        predicate = mayWritePredicate();
    }
    return predicate(deckPath);
}

void DeckGitPathPolicy::setMayWrite(std::function<bool(const std::string&)> predicate) {
    std::lock_guard lock(mayWriteLock());
    mayWritePredicate() = std::move(predicate);
}

std::optional<Bytes> DeckGitPathPolicy::stableRegularBytes(const std::string& path,
                                                           std::size_t maximum) {
    auto fd = fs::open(path, O_RDONLY);
    if (!fd) return std::nullopt;
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || first->owner != fs::realUserId() ||
        first->linkCount != 1 || first->size < 0 ||
        static_cast<std::uint64_t>(first->size) > maximum) {
        return std::nullopt;
    }
    auto bytes = fs::readAll(fd->get(), maximum);
    if (!bytes) return std::nullopt;
    auto after = fs::fstat(fd->get());
    auto named = fs::statAt(AT_FDCWD, path);
    if (!after || !named) return std::nullopt;
    if (!sameStableRegularStat(*first, *after) || !sameStableRegularStat(*first, *named)) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool DeckGitPathPolicy::sameStableRegularStat(const fs::FileStatus& before,
                                              const fs::FileStatus& now) {
    return now.isRegular() && before.device == now.device && before.inode == now.inode &&
           before.size == now.size && before.modified == now.modified &&
           before.changed == now.changed;
}

std::optional<DeckGitPathPolicy::GitDirectories> DeckGitPathPolicy::gitDirectories(
    const std::string& root) {
    auto dotGit = fs::statAt(AT_FDCWD, root + "/.git");
    if (!dotGit) return std::nullopt;
    std::string git;
    if (dotGit->isRegular()) {
        auto text = singleLine(root + "/.git");
        if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
        std::string pointer = text->substr(8);
        if (pointer.empty()) return std::nullopt;
        git = resolveAgainst(root, pointer);
    } else if (dotGit->isDirectory()) {
        git = root + "/.git";
    } else {
        return std::nullopt;
    }
    if (!isFreeOfLinks(git)) return std::nullopt;

    std::string common = git;
    auto commondir = fs::statAt(AT_FDCWD, git + "/commondir");
    if (commondir) {
        auto text = singleLine(git + "/commondir");
        if (!text || text->empty()) return std::nullopt;
        common = resolveAgainst(git, *text);
    } else if (commondir.error().code != ENOENT) {
        return std::nullopt;
    }
    if (!isFreeOfLinks(common)) return std::nullopt;
    return GitDirectories{git, common};
}

bool DeckGitPathPolicy::ensurePrivateGitExclusions(
    const std::string& deckPath, const std::vector<std::string>& additionalPrivatePaths) {
    if (!mayWrite(deckPath)) return true;
    if (DudodozoHistoryMode::undoOnly()) return true;
    std::lock_guard guard(exclusionLock());

    const std::string root = standardizedPath(deckPath);
    auto dotGit = fs::statAt(AT_FDCWD, root + "/.git");
    if (!dotGit) return dotGit.error().code == ENOENT;

    std::set<std::string> rounds;
    for (const auto& path : additionalPrivatePaths) {
        if (auto round = privateRoundDirectory(path)) rounds.insert(*round);
    }
    auto sent = fs::open(root + "/.dudodozo/sent", O_RDONLY | O_DIRECTORY);
    if (sent) {
        auto entries = fs::listDirectoryEntries(sent->get(), kSentFolderEntryLimit);
        if (!entries || entries->size() > kSentFolderEntryLimit) return false;
        for (const auto& entry : *entries) {
            if (auto round = privateRoundDirectory(".dudodozo/sent/" + entry.name)) {
                rounds.insert(*round);
            }
        }
    } else if (sent.error().code != ENOENT) {
        return false;
    }

    auto directories = gitDirectories(root);
    if (!directories) return false;
    const std::string& common = directories->common;

    auto commonFd = fs::open(common, O_RDONLY | O_DIRECTORY);
    if (!commonFd) return false;
    auto commonStatus = fs::fstat(commonFd->get());
    if (!commonStatus || commonStatus->owner != fs::realUserId()) return false;
    if (auto made = fs::mkdirAt(commonFd->get(), "info", 0755);
        !made && made.error().code != EEXIST) {
        return false;
    }
    auto infoFd = fs::openAt(commonFd->get(), "info", O_RDONLY | O_DIRECTORY);
    if (!infoFd) return false;
    auto infoStatus = fs::fstat(infoFd->get());
    if (!infoStatus) return false;

    auto lockFd =
        fs::openAt(infoFd->get(), "dudodozo-private-exclude.lock", O_RDWR | O_CREAT, 0600);
    if (!lockFd) return false;
    auto lockStatus = fs::fstat(lockFd->get());
    if (!lockStatus || !lockStatus->isRegular() || lockStatus->owner != fs::realUserId() ||
        lockStatus->linkCount != 1) {
        return false;
    }
    auto lock =
        fs::FileLock::acquire(std::move(*lockFd), fs::LockMode::exclusive, fs::LockWait::dontBlock);
    if (!lock) return false;

    std::optional<fs::FileStatus> firstStatus;
    Bytes existing;
    auto excludeStatus = fs::statAt(infoFd->get(), "exclude");
    if (excludeStatus) {
        auto bytes = stableRegularBytes(common + "/info/exclude", kExcludeLimit);
        if (!bytes) return false;
        existing = std::move(*bytes);
        firstStatus = *excludeStatus;
    } else if (excludeStatus.error().code != ENOENT) {
        return false;
    }

    std::set<std::string> present;
    {
        std::string text = platform::toString(existing);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) present.insert(text.substr(start, end - start));
            start = end + 1;
        }
    }
    std::vector<std::string> missing;
    for (const auto& line : privateGitExclusions(rounds)) {
        if (!present.contains(line)) missing.push_back(line);
    }
    if (missing.empty()) return true;

    std::string content = platform::toString(existing);
    if (!content.empty() && content.back() != '\n') content += "\n";
    content += std::string(kExcludeComment) + "\n";
    for (const auto& line : missing)
        content += line + "\n";
    if (content.size() > kExcludeLimit) return false;

    auto uuid = platform::randomUUID();
    if (!uuid) return false;
    const std::string temporary = "dudodozo-private-exclude-" + *uuid;
    const mode_t mode = firstStatus ? (firstStatus->mode & 0777) : 0644;
    auto tempFd = fs::openAt(infoFd->get(), temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!tempFd) return false;
    bool written = fs::fchmod(tempFd->get(), mode) &&
                   fs::writeAll(tempFd->get(), platform::asBytes(content)) &&
                   fs::fullSync(tempFd->get());
    tempFd->reset();

    bool unchanged = false;
    if (written) {
        auto commonNow = fs::statAt(AT_FDCWD, common);
        auto infoNow = fs::statAt(commonFd->get(), "info");
        auto excludeNow = fs::statAt(infoFd->get(), "exclude");
        unchanged = commonNow && commonNow->device == commonStatus->device &&
                    commonNow->inode == commonStatus->inode && infoNow &&
                    infoNow->device == infoStatus->device && infoNow->inode == infoStatus->inode;
        if (firstStatus) {
            unchanged = unchanged && excludeNow && sameStableRegularStat(*firstStatus, *excludeNow);
        } else {
            unchanged = unchanged && !excludeNow && excludeNow.error().code == ENOENT;
        }
    }
    if (!written || !unchanged) {
        (void)fs::unlinkAt(infoFd->get(), temporary);
        return false;
    }
    if (!fs::renameAt(infoFd->get(), temporary, infoFd->get(), "exclude")) {
        (void)fs::unlinkAt(infoFd->get(), temporary);
        return false;
    }
    return fs::syncDirectory(infoFd->get()).has_value();
}

}  // namespace dudodozo
