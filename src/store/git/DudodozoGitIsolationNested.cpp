#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "platform/Clock.h"
#include "platform/FsQuery.h"
#include "platform/Text.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoGitIsolationCaches.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using namespace git_isolation_detail;
using Verdict = DudodozoGitIsolation::DeckConfigVerdict;
using Refusal = DudodozoGitIsolation::Refusal;
using Stamp = std::vector<std::int64_t>;

constexpr std::size_t kAttributeStampSize = 7;
constexpr std::int64_t kSettleWindowSeconds = 2;
constexpr std::size_t kTreeCacheThreshold = 31;
constexpr std::size_t kInfoAttributesQueryLimit = 65536;

// What one walk learned about one folder of the deck.
struct ScannedFolder {
    std::optional<Stamp> stamp;  // absent when the folder changed within the settle window
    std::vector<std::string> folders;
    std::size_t entries = 0;
    std::optional<Stamp> attributes;  // absent when there is no .gitattributes
};

using Walk = std::map<std::string, ScannedFolder>;

std::mutex& treeLock() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Walk>& trees() {
    static std::map<std::string, Walk> table;
    return table;
}

std::map<std::string, Stamp>& infoAttributes() {
    static std::map<std::string, Stamp> table;
    return table;
}

std::atomic<std::size_t> foldersListed{0};

bool vanished(int code) {
    return code == ENOENT || code == ENOTDIR || code == ELOOP;
}

Stamp attributeStamp(const fs::FileStatus& status) {
    Stamp stamp;
    appendStamp(stamp, status, true);
    return stamp;
}

std::string childPath(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string asciiLowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == '\n' || text[start] == '\r'))
        ++start;
    return text.substr(start);
}

// The walk of one deck tree; answers the verdict and, when admitted, the new walk map.
class TreeWalk {
  public:
    TreeWalk(int rootFd, const Walk& previous, std::int64_t settled)
        : rootFd_(rootFd), previous_(previous), settled_(settled) {}

    Verdict run() {
        std::vector<std::string> stack = {""};
        while (!stack.empty()) {
            std::string path = std::move(stack.back());
            stack.pop_back();
            auto verdict = visit(path, stack);
            if (verdict.kind != Verdict::Kind::admitted) return verdict;
        }
        return Verdict::admitted();
    }

    Walk takeWalk() { return std::move(walk_); }

  private:
    Verdict visit(const std::string& path, std::vector<std::string>& stack) {
        const std::string lookup = path.empty() ? "." : path;
        auto status = fs::statBeneath(rootFd_, lookup);
        if (!status) {
            if (vanished(status.error().code)) return Verdict::admitted();
            if (status.error().code == ENAMETOOLONG) return Verdict::refused(Refusal::tooLarge);
            return Verdict::unreadable();
        }
        if (!status->isDirectory()) return Verdict::admitted();
        Stamp fresh = {static_cast<std::int64_t>(status->device),
                       static_cast<std::int64_t>(status->inode), status->changed.seconds,
                       status->changed.nanoseconds};

        ScannedFolder scanned;
        const ScannedFolder* earlier = nullptr;
        if (auto found = previous_.find(path); found != previous_.end()) earlier = &found->second;
        bool reused = earlier != nullptr && earlier->stamp && *earlier->stamp == fresh;
        if (reused) {
            scanned = *earlier;
        } else {
            bool skip = false;
            auto listed = list(path, lookup, *status, scanned, skip);
            if (listed.kind != Verdict::Kind::admitted || skip) return listed;
        }

        total_ += scanned.entries;
        if (total_ > DudodozoGitIsolation::kTreeEntryLimit) {
            return Verdict::refused(Refusal::tooLarge);
        }

        std::optional<Stamp> attributes;
        if (!(reused && !earlier->attributes)) {
            std::optional<Stamp> known = earlier != nullptr ? earlier->attributes : std::nullopt;
            auto read = DudodozoGitIsolation::readAttributes(
                rootFd_, childPath(path, ".gitattributes"), known, settled_, false);
            using Kind = DudodozoGitIsolation::AttributesRead::Kind;
            if (read.kind == Kind::filter) return Verdict::refused(Refusal::filter);
            if (read.kind == Kind::unreadable) return Verdict::unreadable();
            if (read.kind == Kind::clean) attributes = read.stamp;
        }

        scanned.stamp = status->changed.seconds < settled_ ? std::optional(fresh) : std::nullopt;
        scanned.attributes = attributes;
        for (const auto& name : scanned.folders)
            stack.push_back(childPath(path, name));
        walk_[path] = std::move(scanned);
        return Verdict::admitted();
    }

    // Lists one folder into scanned; the folder is closed again before its subfolders are visited.
    // Sets skip when the folder vanished or became a link meanwhile.
    Verdict list(const std::string& path, const std::string& lookup, const fs::FileStatus& seen,
                 ScannedFolder& scanned, bool& skip) {
        ++foldersListed;
        auto folder = fs::openBeneath(rootFd_, lookup, O_RDONLY | O_DIRECTORY);
        if (!folder) {
            int code = folder.error().code;
            if (vanished(code)) {
                skip = true;
                return Verdict::admitted();
            }
            if (code != EACCES) return Verdict::unreadable();
            if (!path.empty()) {
                auto git = fs::statBeneath(rootFd_, path + "/.git");
                if (git) return Verdict::refused(Refusal::nestedRepository);
                int gitCode = git.error().code;
                if (gitCode != ENOENT && gitCode != EACCES && gitCode != ENOTDIR) {
                    return Verdict::unreadable();
                }
            }
            scanned.entries = 1;
            return Verdict::admitted();
        }
        auto opened = fs::fstat(folder->get());
        if (!opened || opened->device != seen.device || opened->inode != seen.inode) {
            return Verdict::unreadable();
        }
        if (!path.empty()) {
            auto git = fs::statAt(folder->get(), ".git");
            if (git) return Verdict::refused(Refusal::nestedRepository);
            if (git.error().code != ENOENT) return Verdict::unreadable();
        }
        auto entries =
            fs::listDirectoryEntries(folder->get(), DudodozoGitIsolation::kTreeEntryLimit);
        if (!entries) return Verdict::unreadable();
        scanned.entries = entries->size();
        for (const auto& entry : *entries) {
            bool isFolder = entry.type == fs::DirectoryEntry::Type::directory;
            if (entry.type == fs::DirectoryEntry::Type::unknown) {
                auto status = fs::statAt(folder->get(), entry.name);
                isFolder = status && status->isDirectory();
            }
            if (!isFolder) continue;
            if (path.empty() && asciiLowercase(entry.name) == ".git") continue;
            scanned.folders.push_back(entry.name);
        }
        return Verdict::admitted();
    }

    int rootFd_;
    const Walk& previous_;
    std::int64_t settled_;
    Walk walk_;
    std::size_t total_ = 0;
};

}  // namespace

DudodozoGitIsolation::DeckConfigVerdict DudodozoGitIsolation::nestedVerdict(const std::string& root,
                                                                            int directory,
                                                                            const Listing& list) {
    auto git = statInRoot(root, directory, ".git");
    if (!git) {
        return git.error().code == ENOENT ? Verdict::admitted() : Verdict::unreadable();
    }
    auto tree = treeVerdict(root, directory);
    if (tree.kind != Verdict::Kind::admitted) return tree;

    if (!git->isDirectory()) {
        auto answer =
            list({"rev-parse", "--git-path", "info/attributes"}, kInfoAttributesQueryLimit);
        if (!answer || answer->first != 0) return Verdict::unreadable();
        std::string text = platform::toString(answer->second);
        if (!platform::Text::isValidUtf8(text)) return Verdict::unreadable();
        std::string path = trimLineBreaks(text);
        if (path.empty()) return Verdict::unreadable();
        if (path.front() != '/') path = root + "/" + path;
        auto read = readAttributes(AT_FDCWD, path, std::nullopt, 0, true);
        if (read.kind == AttributesRead::Kind::filter) return Verdict::refused(Refusal::filter);
        if (read.kind == AttributesRead::Kind::unreadable) return Verdict::unreadable();
    }

    auto stamp = indexStamp(root, directory);
    if (stamp) {
        std::lock_guard lock(verdictLock());
        auto found = indexVerdicts().find(root);
        if (found != indexVerdicts().end() && found->second.stamp == *stamp) {
            return found->second.gitlink ? Verdict::refused(Refusal::nestedRepository)
                                         : Verdict::admitted();
        }
    }

    auto listed = list({"ls-files", "-s", "-z"}, kIndexListingLimit);
    if (!listed || listed->first < 0) return Verdict::unreadable();
    if (listed->first > 0) return Verdict::admitted();
    if (listed->second.size() > kIndexListingLimit) return Verdict::unreadable();
    auto gitlink = indexHoldsGitlink(listed->second);
    if (!gitlink) return Verdict::unreadable();

    if (stamp) {
        auto again = indexStamp(root, directory);
        if (again && *again == *stamp) {
            std::lock_guard lock(verdictLock());
            auto& table = indexVerdicts();
            if (table.size() > kRootCacheThreshold) table.clear();
            table[root] = IndexEntry{*stamp, *gitlink};
        }
    }
    return *gitlink ? Verdict::refused(Refusal::nestedRepository) : Verdict::admitted();
}

DudodozoGitIsolation::DeckConfigVerdict DudodozoGitIsolation::treeVerdict(const std::string& root,
                                                                          int directory) {
    fs::UniqueFd opened;
    int rootFd = directory;
    if (directory < 0) {
        auto fd = fs::open(root, O_RDONLY | O_DIRECTORY, 0, fs::FinalLink::follow);
        if (!fd) return Verdict::unreadable();
        opened = std::move(*fd);
        rootFd = opened.get();
    }

    Walk previous;
    std::optional<Stamp> knownInfo;
    {
        std::lock_guard lock(treeLock());
        if (auto found = trees().find(root); found != trees().end()) previous = found->second;
        if (auto found = infoAttributes().find(root); found != infoAttributes().end()) {
            knownInfo = found->second;
        }
    }
    const auto wall = static_cast<std::int64_t>(std::floor(platform::Clock::secondsSince1970()));
    const std::int64_t settled = wall - kSettleWindowSeconds;

    TreeWalk walk(rootFd, previous, settled);
    auto verdict = walk.run();
    if (verdict.kind != Verdict::Kind::admitted) return verdict;

    std::optional<Stamp> info;
    auto git = fs::statAt(rootFd, ".git");
    if (git && git->isDirectory()) {
        auto read = readAttributes(rootFd, ".git/info/attributes", knownInfo, settled, false);
        if (read.kind == AttributesRead::Kind::filter) return Verdict::refused(Refusal::filter);
        if (read.kind == AttributesRead::Kind::unreadable) return Verdict::unreadable();
        if (read.kind == AttributesRead::Kind::clean) info = read.stamp;
    }

    std::lock_guard lock(treeLock());
    if (!trees().contains(root) && trees().size() > kTreeCacheThreshold) {
        trees().clear();
        infoAttributes().clear();
    }
    trees()[root] = walk.takeWalk();
    if (info) {
        infoAttributes()[root] = *info;
    } else {
        infoAttributes().erase(root);
    }
    return Verdict::admitted();
}

DudodozoGitIsolation::AttributesRead DudodozoGitIsolation::readAttributes(
    int directory, const std::string& path, const std::optional<std::vector<std::int64_t>>& known,
    std::int64_t settled, bool followLinks) {
    using Kind = AttributesRead::Kind;
    // Links are followed only for an absolute path that git itself named.
    auto lookup = followLinks ? fs::statFollowing(path) : fs::statBeneath(directory, path);
    if (!lookup) {
        return vanished(lookup.error().code) ? AttributesRead{Kind::absent, {}}
                                             : AttributesRead{Kind::unreadable, {}};
    }
    if (!lookup->isRegular()) return {Kind::absent, {}};
    Stamp fresh = attributeStamp(*lookup);
    if (known && known->size() == kAttributeStampSize && *known == fresh) {
        return {Kind::clean, fresh};
    }
    if (static_cast<std::uint64_t>(lookup->size) > kAttributeFileLimit) return {Kind::filter, {}};

    auto file = followLinks ? fs::open(path, O_RDONLY | O_NONBLOCK, 0, fs::FinalLink::follow)
                            : fs::openBeneath(directory, path, O_RDONLY | O_NONBLOCK);
    if (!file) {
        return vanished(file.error().code) ? AttributesRead{Kind::absent, {}}
                                           : AttributesRead{Kind::unreadable, {}};
    }
    auto opened = fs::fstat(file->get());
    if (!opened || opened->device != lookup->device || opened->inode != lookup->inode) {
        return {Kind::unreadable, {}};
    }
    auto content = fs::readAll(file->get(), kAttributeFileLimit);
    if (!content) {
        return content.error().code == EFBIG ? AttributesRead{Kind::filter, {}}
                                             : AttributesRead{Kind::unreadable, {}};
    }
    if (attributesNameFilter(*content)) return {Kind::filter, {}};
    if (lookup->changed.seconds >= settled) return {Kind::clean, {}};
    return {Kind::clean, fresh};
}

bool DudodozoGitIsolation::attributesNameFilter(const Bytes& content) {
    std::string text = platform::toString(content);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;

        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isBlank(line[i]))
                ++i;
            std::size_t j = i;
            while (j < line.size() && !isBlank(line[j]))
                ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        if (fields.empty() || fields.front().starts_with("#")) continue;
        for (std::size_t k = 1; k < fields.size(); ++k) {
            if (fields[k].size() >= 8 && fields[k].starts_with("filter=")) return true;
        }
    }
    return false;
}

std::optional<std::vector<std::int64_t>> DudodozoGitIsolation::indexStamp(const std::string& root,
                                                                          int directory) {
    auto git = statInRoot(root, directory, ".git");
    if (!git || !git->isDirectory()) return std::nullopt;
    Stamp stamp;
    appendStamp(stamp, *git, false);
    auto index = statInRoot(root, directory, ".git/index");
    if (!index) {
        if (index.error().code != ENOENT) return std::nullopt;
        stamp.push_back(-1);
        return stamp;
    }
    if (!index->isRegular()) return std::nullopt;
    appendStamp(stamp, *index, true);
    return stamp;
}

std::optional<bool> DudodozoGitIsolation::indexHoldsGitlink(const Bytes& listing) {
    if (!listing.empty() && listing.back() != 0) return std::nullopt;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = start;
        while (end < listing.size() && listing[end] != 0)
            ++end;
        std::size_t length = end - start;
        if (length > 0) {
            if (length < 8 || listing[start + 6] != ' ') return std::nullopt;
            if (std::equal(listing.begin() + static_cast<std::ptrdiff_t>(start),
                           listing.begin() + static_cast<std::ptrdiff_t>(start + 6), "160000")) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

void DudodozoGitIsolation::resetCachesForTesting() {
    {
        std::lock_guard lock(verdictLock());
        settingsVerdicts().clear();
        userHooks().clear();
        indexVerdicts().clear();
    }
    std::lock_guard lock(treeLock());
    trees().clear();
    infoAttributes().clear();
    foldersListed = 0;
}

std::size_t DudodozoGitIsolation::foldersListedForTesting() {
    return foldersListed;
}

}  // namespace dudodozo
