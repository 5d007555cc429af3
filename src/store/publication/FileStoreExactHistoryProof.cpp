// FileStoreExactHistory: the proof that HEAD holds a record, read in one git run, and the current
// branch remembered by the identity of the HEAD file.
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "platform/Crypto.h"
#include "platform/FsQuery.h"
#include "platform/HexText.h"
#include "store/publication/FileStoreExactHistoryInternal.h"
#include "store/publication/FileStoreGit.h"
#include "store/publication/FileStoreHistory.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;
using Record = FileStore::PendingHistory;
using Authority = FileStore::MutationRootAuthority;

// A tree's entries: name -> (mode, object name in hex).
using TreeEntries = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

// One answer of cat-file --batch: the object, or nothing when git reports it missing.
struct BatchObject {
    bool missing = false;
    std::string name;
    std::string type;
    platform::ByteView content;
};

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the answers to requests in order; none when the output is not exactly one answer per
// request.
std::optional<std::vector<BatchObject>> readBatch(const Bytes& output,
                                                  const std::vector<std::string>& requests) {
    std::vector<BatchObject> objects;
    std::size_t at = 0;
    for (const auto& request : requests) {
        const auto end = std::find(output.begin() + static_cast<std::ptrdiff_t>(at), output.end(),
                                   static_cast<std::uint8_t>('\n'));
        if (end == output.end()) return std::nullopt;
        const std::string header(output.begin() + static_cast<std::ptrdiff_t>(at), end);
        at = static_cast<std::size_t>(end - output.begin()) + 1;
        if (header == request + " missing") {
            objects.push_back({true, {}, {}, {}});
            continue;
        }
        const auto first = header.find(' ');
        const auto second = first == std::string::npos ? first : header.find(' ', first + 1);
        if (second == std::string::npos) return std::nullopt;
        BatchObject object;
        object.name = header.substr(0, first);
        object.type = header.substr(first + 1, second - first - 1);
        const std::string sizeText = header.substr(second + 1);
        std::size_t size = 0;
        auto [stop, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
        if (ec != std::errc() || stop != sizeText.data() + sizeText.size() || sizeText.empty() ||
            !(platform::isHexText(object.name, 40) || platform::isHexText(object.name, 64))) {
            return std::nullopt;
        }
        if (output.size() - at < size + 1 || output[at + size] != '\n') return std::nullopt;
        object.content = platform::ByteView(output.data() + at, size);
        at += size + 1;
        objects.push_back(std::move(object));
    }
    if (at != output.size()) return std::nullopt;
    return objects;
}

// "<mode> <name>\0<raw object name>" repeated; none when malformed.
std::optional<TreeEntries> readTree(platform::ByteView content, std::size_t rawNameLength) {
    TreeEntries entries;
    std::size_t at = 0;
    while (at < content.size()) {
        auto space = std::find(content.begin() + static_cast<std::ptrdiff_t>(at), content.end(),
                               static_cast<std::uint8_t>(' '));
        auto nul = std::find(space, content.end(), static_cast<std::uint8_t>('\0'));
        if (space == content.end() || nul == content.end()) return std::nullopt;
        std::string mode(content.begin() + static_cast<std::ptrdiff_t>(at), space);
        std::string name(space + 1, nul);
        at = static_cast<std::size_t>(nul - content.begin()) + 1;
        if (content.size() - at < rawNameLength) return std::nullopt;
        std::string object = platform::hexEncode(content.subspan(at, rawNameLength));
        at += rawNameLength;
        entries[std::move(name)] = {std::move(mode), std::move(object)};
    }
    return entries;
}

struct BranchMemory {
    fs::FileStatus head;
    std::string ref;
};

std::mutex& branchLock() {
    static std::mutex lock;
    return lock;
}

// Deck root identity -> the HEAD file's status when its branch was last read.
std::map<std::pair<std::uint64_t, std::uint64_t>, BranchMemory>& branches() {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, BranchMemory> table;
    return table;
}

// The status of .git/HEAD inside the deck, reached without following any link; none when
// .git is not a folder holding a regular HEAD (a worktree's .git file, for one).
std::optional<fs::FileStatus> headFileStatus(const Authority* authority) {
    if (authority == nullptr) return std::nullopt;
    auto status = fs::statBeneath(authority->descriptor(), ".git/HEAD");
    if (!status || !status->isRegular()) return std::nullopt;
    return *status;
}

}  // namespace

std::optional<FileStore::HeadProof> FileStore::proveHeadInOneRun(const std::string& deckPath,
                                                                 const Record& record,
                                                                 const Authority* authority,
                                                                 bool settingsJudged) {
    const auto eligible = FileStore::historyEligiblePaths(record);
    std::set<std::string> folders = {""};
    for (const auto& path : eligible) {
        if (path.find('\n') != std::string::npos) return std::nullopt;
        for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder))
            folders.insert(folder);
    }
    std::vector<std::string> requests = {"HEAD"};
    for (const auto& folder : folders)
        requests.push_back("HEAD:" + folder);
    std::vector<std::string> blobs;
    for (const auto& path : eligible) {
        auto expected = record.expectedSHA256.find(path);
        if (expected == record.expectedSHA256.end()) return HeadProof{false, std::nullopt};
        if (expected->second != "missing") blobs.push_back(path);
    }
    for (const auto& path : blobs)
        requests.push_back("HEAD:" + path);
    std::string input;
    for (const auto& request : requests)
        input += request + "\n";

    // The blobs together may not pass the history blob limit.
    const std::size_t limit =
        static_cast<std::size_t>(maximumHistoryBlobBytes) + requests.size() * 65'536;
    auto run = FileStore::spawnGit(authority, deckPath, {"cat-file", "--batch"}, true,
                                   platform::toBytes(input), !settingsJudged, limit);
    // A run that fails, floods or answers out of shape proves nothing.
    const HeadProof unproven{false, std::nullopt};
    if (run.status != 0) return unproven;
    auto objects = readBatch(run.data, requests);
    if (!objects) return unproven;

    const BatchObject& commit = objects->front();
    if (commit.missing) return std::nullopt;  // no commit yet: the path-by-path proof decides
    if (commit.type != "commit") return unproven;
    const std::string commitText(commit.content.begin(), commit.content.end());
    if (!commitText.starts_with("tree ")) return unproven;
    const std::string rootTree = commitText.substr(5, commit.name.size());
    const std::size_t rawNameLength = commit.name.size() / 2;

    // Each folder is resolved from the root through the trees read, so that every answer is
    // proven to belong to the commit read first.
    std::map<std::string, std::optional<TreeEntries>> trees;  // none: HEAD has no such folder
    std::size_t index = 1;
    for (const auto& folder : folders) {
        const BatchObject& answer = (*objects)[index++];
        std::optional<std::string> expectedName;
        if (folder.empty()) {
            expectedName = rootTree;
        } else if (const auto& parent = trees.at(parentOf(folder))) {
            auto entry = parent->find(leafOf(folder));
            if (entry != parent->end() && entry->second.first == "40000")
                expectedName = entry->second.second;
        }
        if (!expectedName) {
            if (!answer.missing && answer.type == "tree") return unproven;
            trees[folder] = std::nullopt;
            continue;
        }
        if (answer.missing || answer.type != "tree" || answer.name != *expectedName)
            return unproven;
        auto entries = readTree(answer.content, rawNameLength);
        if (!entries) return unproven;
        trees[folder] = std::move(*entries);
    }

    HeadProof proof{true, commit.name};
    for (const auto& path : eligible) {
        const auto& tree = trees.at(parentOf(path));
        const bool listed = tree && tree->contains(leafOf(path));
        if (record.expectedSHA256.at(path) == "missing") {
            if (listed) proof.covered = false;
            continue;
        }
        const BatchObject& blob = (*objects)[index++];
        if (!listed) {
            proof.covered = false;
            continue;
        }
        const auto& [mode, name] = tree->find(leafOf(path))->second;
        if ((mode != "100644" && mode != "100755") || blob.missing || blob.type != "blob" ||
            blob.name != name ||
            platform::sha256Hex(blob.content) != record.expectedSHA256.at(path)) {
            proof.covered = false;
        }
    }
    if (!proof.covered) proof.head.reset();
    return proof;
}

std::optional<std::string> FileStore::currentBranchRef(const std::string& deckPath,
                                                       const Authority* authority,
                                                       bool settingsJudged, std::int32_t* status) {
    auto before = headFileStatus(authority);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> key;
    if (authority != nullptr) key = std::pair(authority->root().device, authority->root().inode);
    if (before && key) {
        std::lock_guard hold(branchLock());
        auto found = branches().find(*key);
        if (found != branches().end() && found->second.head == *before) {
            *status = 0;
            return found->second.ref;
        }
    }
    auto branch = FileStore::spawnGit(authority, deckPath, {"symbolic-ref", "-q", "HEAD"}, true,
                                      std::nullopt, !settingsJudged, FileStore::gitOutputLimit);
    *status = branch.status;
    if (branch.status != 0) return std::nullopt;
    std::string ref = platform::toString(branch.data);
    while (!ref.empty() && (ref.back() == '\n' || ref.back() == '\r'))
        ref.pop_back();
    // Only a HEAD file that did not change while git read it may vouch for the branch later.
    auto after = headFileStatus(authority);
    if (before && after && *before == *after && key) {
        std::lock_guard hold(branchLock());
        if (branches().size() > 64) branches().clear();
        branches()[*key] = BranchMemory{*after, ref};
    }
    return ref;
}

}  // namespace dudodozo
