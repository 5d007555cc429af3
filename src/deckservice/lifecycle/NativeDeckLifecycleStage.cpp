// The durable stage tree: the walk that describes a private stage, its durability barrier, the
// check of a journaled folder against its manifest, the declared-file lists and the inspection of
// journaled names in a parent.
#include <algorithm>
#include <map>

#include <fcntl.h>

#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckLifecycleFailure;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY;
constexpr std::size_t kHashChunk = 65'536;

std::string errnoText(const platform::Error& error) {
    return fs::errorText(error.code);
}

std::unexpected<StageWalkError> stageFailure(std::string text) {
    return std::unexpected(StageWalkError(Failure::stage(std::move(text))));
}

// One of the three metadata problems: a mismatch when classifying, else a stage failure.
std::unexpected<StageWalkError> problem(bool classify, std::string text) {
    if (classify) return std::unexpected(StageWalkError(PublicationContentMismatch{}));
    return stageFailure(std::move(text));
}

NativeDeckLifecycleFailure asFailure(const StageWalkError& error) {
    if (const auto* failure = std::get_if<Failure>(&error)) return *failure;
    return Failure::stage("the private stage changed while inspected");
}

std::size_t depth(const std::string& path) {
    if (path.empty()) return 0;
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

std::string firstDifference(const std::vector<DurableStageEntry>& a,
                            const std::vector<DurableStageEntry>& b) {
    std::map<std::string, const DurableStageEntry*> left, right;
    for (const auto& entry : a)
        left[entry.path] = &entry;
    for (const auto& entry : b)
        right[entry.path] = &entry;
    std::set<std::string> all;
    for (const auto& [path, entry] : left)
        all.insert(path);
    for (const auto& [path, entry] : right)
        all.insert(path);
    for (const std::string& path : all) {
        auto l = left.find(path);
        auto r = right.find(path);
        if (l == left.end() || r == right.end() || !(*l->second == *r->second)) return path;
    }
    return "unknown member";
}

bool namesFile(const std::vector<DurableStageEntry>& tree, const std::string& path) {
    return std::any_of(tree.begin(), tree.end(), [&](const DurableStageEntry& entry) {
        return entry.path == path && entry.kind == kEntryFile;
    });
}

}  // namespace

NativeDeckLifecycleResult<void> validateDurableStageRoot(int descriptor, std::uint64_t device,
                                                         std::uint64_t inode) {
    auto status = fs::fstat(descriptor);
    if (!status || !status->isDirectory() || status->device != device || status->inode != inode ||
        status->owner != fs::effectiveUserId() || status->permissions() != 0700)
        return lifecycleFailure(
            Failure::recovery("the journaled deck root lost its private identity"));
    return {};
}

NativeDeckLifecycleResult<fs::UniqueFd> openDurableStageRoot(int parentFD, const std::string& leaf,
                                                             std::uint64_t device,
                                                             std::uint64_t inode) {
    auto fd = fs::openAt(parentFD, leaf, kDirectoryFlags);
    if (!fd) {
        return lifecycleFailure(
            Failure::recovery("cannot open the journaled deck root for durability validation"));
    }
    if (auto valid = validateDurableStageRoot(fd->get(), device, inode); !valid)
        return std::unexpected(valid.error());
    auto byName = fs::statAt(parentFD, leaf);
    auto byDescriptor = fs::fstat(fd->get());
    if (!byName || !byDescriptor || byName->device != byDescriptor->device ||
        byName->inode != byDescriptor->inode)
        return lifecycleFailure(Failure::recovery("the journaled deck root changed while opened"));
    return std::move(*fd);
}

NativeDeckLifecycleResult<std::vector<std::string>> durableDirectoryNames(int descriptor) {
    auto copy = fs::openAt(descriptor, ".", kDirectoryFlags);
    if (!copy) {
        return lifecycleFailure(
            Failure::stage("cannot duplicate a private stage directory for enumeration"));
    }
    auto names = fs::enumerateDirectory(copy->get());
    if (!names) {
        return lifecycleFailure(Failure::stage(names.error().stage == fs::ListingStage::start
                                                   ? "cannot enumerate a private stage directory"
                                                   : "private stage directory enumeration failed"));
    }
    std::sort(names->begin(), names->end(), pathLess);
    return std::move(*names);
}

NativeDeckLifecycleResult<StageFileDigest> hashDurableStageFile(int descriptor,
                                                                const std::string& path) {
    if (!fs::rewind(descriptor))
        return lifecycleFailure(Failure::stage("cannot rewind private stage file " + path));
    platform::Sha256 hash;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> chunk(kHashChunk);
    for (;;) {
        auto n = fs::readSome(descriptor, chunk);
        if (!n) return lifecycleFailure(Failure::stage("cannot read private stage file " + path));
        if (*n == 0) break;
        hash.update(platform::ByteView(chunk.data(), *n));
        size += *n;
    }
    return StageFileDigest{platform::hexEncode(hash.finish()), size};
}

std::expected<void, StageWalkError> walkDurableStageDirectory(
    int descriptor, const std::string& relative, std::uint64_t rootDevice, bool synchronizeFiles,
    std::vector<DurableStageEntry>& output, bool classify) {
    auto names = durableDirectoryNames(descriptor);
    if (!names) return std::unexpected(StageWalkError(names.error()));
    const std::uint32_t owner = fs::effectiveUserId();
    for (const std::string& name : *names) {
        if (!safeLeaf(name))
            return stageFailure("the private stage contains an unsafe directory member");
        const std::string path = relative.empty() ? name : relative + "/" + name;
        auto status = fs::statAt(descriptor, name);
        if (!status) return stageFailure("cannot inspect private stage member " + path);
        // A link's own permission bits are always 0777 here and mean nothing: a link is refused
        // below as what it is.
        const bool unsafeMode = !status->isSymlink() && (status->mode & 07022) != 0;
        if (status->device != rootDevice || status->owner != owner || unsafeMode)
            return problem(classify,
                           "private stage member " + path + " has unsafe ownership or mode");
        const std::uint32_t mode = status->permissions();
        if (status->isDirectory()) {
            auto folder = fs::openAt(descriptor, name, kDirectoryFlags);
            if (!folder) return stageFailure("cannot open private stage directory " + path);
            auto opened = fs::fstat(folder->get());
            if (!opened || opened->device != status->device || opened->inode != status->inode)
                return stageFailure("private stage directory " + path + " changed while opened");
            if (relative.empty() && name == ".git") {
                output.push_back({path, std::string(kEntryGitDirectory), mode, {}, {}});
                continue;
            }
            output.push_back({path, std::string(kEntryDirectory), mode, {}, {}});
            if (auto walked = walkDurableStageDirectory(folder->get(), path, rootDevice,
                                                        synchronizeFiles, output, classify);
                !walked)
                return walked;
            continue;
        }
        if (status->isRegular()) {
            if (status->linkCount != 1 || (relative.empty() && name == ".git"))
                return problem(classify,
                               "private stage file " + path + " has unsafe link topology");
            auto file = fs::openAt(descriptor, name, O_RDONLY);
            if (!file) return stageFailure("cannot open private stage file " + path);
            auto opened = fs::fstat(file->get());
            if (!opened || !opened->isRegular() || opened->device != status->device ||
                opened->inode != status->inode)
                return stageFailure("private stage file " + path + " changed while opened");
            auto digest = hashDurableStageFile(file->get(), path);
            if (!digest) return std::unexpected(StageWalkError(digest.error()));
            if (synchronizeFiles && !fs::fullSync(file->get()))
                return stageFailure("private stage file " + path +
                                    " did not cross its durability barrier");
            auto again = fs::fstat(file->get());
            auto named = fs::statAt(descriptor, name);
            auto unchanged = [&](const std::optional<fs::FileStatus>& later) {
                return later && later->isRegular() && later->device == status->device &&
                       later->inode == status->inode && later->size == opened->size &&
                       static_cast<std::uint64_t>(later->size) == digest->size &&
                       later->permissions() == mode;
            };
            if (!again || !named || !unchanged(*again) || !unchanged(*named))
                return stageFailure("private stage file " + path +
                                    " changed during durability validation");
            output.push_back({path, std::string(kEntryFile), mode, digest->size, digest->sha256});
            continue;
        }
        return problem(classify,
                       "private stage member " + path + " is not a regular file or directory");
    }
    return {};
}

std::expected<std::vector<DurableStageEntry>, StageWalkError> captureDurableStageTree(
    int rootDescriptor, std::uint64_t rootDevice, bool synchronizeFiles, bool classify) {
    std::vector<DurableStageEntry> entries;
    if (auto walked = walkDurableStageDirectory(rootDescriptor, "", rootDevice, synchronizeFiles,
                                                entries, classify);
        !walked)
        return std::unexpected(walked.error());
    std::sort(entries.begin(), entries.end(),
              [](const DurableStageEntry& a, const DurableStageEntry& b) {
                  return pathLess(a.path, b.path);
              });
    return entries;
}

NativeDeckLifecycleResult<std::vector<std::string>> normalizedPaths(
    const std::vector<std::string>& paths, const std::string& label, FailureMaker failure) {
    std::set<std::string> unique;
    for (const std::string& path : paths) {
        if (!safeRelativePath(path) || hasGitComponent(path))
            return lifecycleFailure(failure(label + " returned unsafe path " + path));
        unique.insert(path);
    }
    return std::vector<std::string>(unique.begin(), unique.end());
}

NativeDeckLifecycleResult<std::vector<std::string>> requireExistingRegularPaths(
    const std::vector<std::string>& paths, const std::string& root, const std::string& label,
    FailureMaker failure) {
    auto normalized = normalizedPaths(paths, label, failure);
    if (!normalized) return normalized;
    for (const std::string& path : *normalized) {
        auto status = fs::statAt(AT_FDCWD, root + "/" + path);
        if (!status || !status->isRegular())
            return lifecycleFailure(
                failure(label + " did not publish declared regular file " + path));
    }
    return normalized;
}

NativeDeckLifecycleResult<std::vector<std::string>> existingRegularPaths(
    const std::vector<std::string>& paths, const std::string& root, const std::string& label,
    FailureMaker failure) {
    auto normalized = normalizedPaths(paths, label, failure);
    if (!normalized) return normalized;
    std::vector<std::string> existing;
    for (const std::string& path : *normalized) {
        auto status = fs::statAt(AT_FDCWD, root + "/" + path);
        if (!status) {
            if (status.error().code == ENOENT) continue;
            return lifecycleFailure(Failure::runtime("cannot inspect " + label + " path " + path));
        }
        if (!status->isRegular())
            return lifecycleFailure(
                Failure::runtime(label + " path " + path + " is not a regular file"));
        existing.push_back(path);
    }
    return existing;
}

NativeDeckLifecycleResult<std::vector<DurableStageEntry>> synchronizeExactStage(
    int parentFD, const std::string& leaf, std::uint64_t device, std::uint64_t inode,
    const std::vector<std::string>& exactPaths) {
    auto root = openDurableStageRoot(parentFD, leaf, device, inode);
    if (!root) return std::unexpected(root.error());
    auto tree = captureDurableStageTree(root->get(), device, true, false);
    if (!tree) return lifecycleFailure(asFailure(tree.error()));
    for (const std::string& path : exactPaths) {
        if (!namesFile(*tree, path))
            return lifecycleFailure(
                Failure::stage("the durable private tree lost a declared exact file"));
    }
    std::vector<std::string> folders{""};
    for (const DurableStageEntry& entry : *tree) {
        if (entry.kind == kEntryDirectory || entry.kind == kEntryGitDirectory)
            folders.push_back(entry.path);
    }
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        if (depth(a) != depth(b)) return depth(a) > depth(b);
        return pathLess(a, b);
    });
    const std::uint32_t owner = fs::effectiveUserId();
    for (const std::string& folder : folders) {
        auto current = fs::duplicate(root->get());
        if (!current)
            return lifecycleFailure(
                Failure::stage("cannot duplicate the durable stage descriptor"));
        std::size_t start = 0;
        while (!folder.empty() && start <= folder.size()) {
            std::size_t slash = folder.find('/', start);
            std::string piece = folder.substr(
                start, slash == std::string::npos ? std::string::npos : slash - start);
            auto next = fs::openAt(current->get(), piece, kDirectoryFlags);
            if (!next)
                return lifecycleFailure(
                    Failure::stage("cannot open durable stage directory " + folder));
            *current = std::move(*next);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        auto status = fs::fstat(current->get());
        if (!status || !status->isDirectory() || status->device != device ||
            status->owner != owner || (status->mode & 0022) != 0)
            return lifecycleFailure(
                Failure::stage("durable stage directory " + folder + " changed while opened"));
        if (!fs::syncDirectory(current->get())) {
            return lifecycleFailure(Failure::stage("private stage directory " +
                                                   (folder.empty() ? std::string(".") : folder) +
                                                   " did not cross its durability barrier"));
        }
    }
    auto again = captureDurableStageTree(root->get(), device, false, false);
    if (!again) return lifecycleFailure(asFailure(again.error()));
    if (*again == *tree) {
        if (auto valid = validateDurableStageRoot(root->get(), device, inode); !valid)
            return std::unexpected(valid.error());
        return std::move(*tree);
    }
    return lifecycleFailure(
        Failure::stage("the private stage tree changed during its durability barrier at " +
                       firstDifference(*tree, *again)));
}

NativeDeckLifecycleResult<void> requireDurableStageTree(
    int parentFD, const std::string& leaf, std::uint64_t device, std::uint64_t inode,
    const std::vector<std::string>& exactPaths, const std::vector<DurableStageEntry>& manifest) {
    if (manifest.empty()) {
        return lifecycleFailure(
            Failure::recovery("the ready publication journal has no durable tree manifest"));
    }
    auto root = openDurableStageRoot(parentFD, leaf, device, inode);
    if (!root) return std::unexpected(root.error());
    auto tree = captureDurableStageTree(root->get(), device, false, false);
    if (!tree) return lifecycleFailure(asFailure(tree.error()));
    if (auto valid = validateDurableStageRoot(root->get(), device, inode); !valid)
        return std::unexpected(valid.error());
    bool matches = *tree == manifest;
    for (const std::string& path : exactPaths)
        matches = matches && namesFile(*tree, path);
    if (!matches) {
        return lifecycleFailure(
            Failure::recovery("the journaled durable private tree no longer matches its manifest"));
    }
    return {};
}

NativeDeckLifecycleResult<std::optional<RootIdentity>> optionalDirectDirectory(
    const OpenParent& parent, const std::string& leaf) {
    if (!safeLeaf(leaf))
        return lifecycleFailure(Failure::recovery("a journal path leaf is invalid"));
    auto status = fs::statAt(parent.fd(), leaf);
    if (!status) {
        if (status.error().code == ENOENT) return std::optional<RootIdentity>();
        return lifecycleFailure(Failure::recovery("cannot inspect a journaled deck path: " +
                                                  errnoText(status.error())));
    }
    if (!status->isDirectory()) {
        return lifecycleFailure(
            Failure::recovery("a journaled deck path is occupied by a non-directory"));
    }
    auto fd = fs::openAt(parent.fd(), leaf, kDirectoryFlags);
    if (!fd) {
        return lifecycleFailure(
            Failure::recovery("cannot open a journaled deck directory: " + errnoText(fd.error())));
    }
    auto opened = fs::fstat(fd->get());
    if (!opened || opened->device != status->device || opened->inode != status->inode)
        return lifecycleFailure(
            Failure::recovery("a journaled deck directory changed while inspected"));
    return std::optional<RootIdentity>(
        RootIdentity{childPath(parent.identity.path, leaf), status->device, status->inode});
}

NativeDeckLifecycleResult<std::optional<fs::FileStatus>> publicationEntry(int parentFD,
                                                                          const std::string& leaf) {
    if (!safeLeaf(leaf))
        return lifecycleFailure(Failure::recovery("the publication destination leaf is invalid"));
    auto status = fs::statAt(parentFD, leaf);
    if (!status) {
        if (status.error().code == ENOENT) return std::optional<fs::FileStatus>();
        return lifecycleFailure(
            Failure::recovery("the publication destination could not be inspected"));
    }
    return std::optional<fs::FileStatus>(*status);
}

NativeDeckLifecycleResult<std::optional<fs::FileStatus>> journaledEntry(int parentFD,
                                                                        const std::string& leaf) {
    if (!safeLeaf(leaf))
        return lifecycleFailure(Failure::recovery("a journal path leaf is invalid"));
    auto status = fs::statAt(parentFD, leaf);
    if (!status) {
        if (status.error().code == ENOENT) return std::optional<fs::FileStatus>();
        return lifecycleFailure(Failure::recovery("cannot inspect a journaled deck path: " +
                                                  errnoText(status.error())));
    }
    return std::optional<fs::FileStatus>(*status);
}

}  // namespace dudodozo::NativeDeckLifecycle
