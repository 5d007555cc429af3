// The refresh's file primitives: roots opened once, descriptor-relative walks that refuse links,
// reads checked against the file's status before and after, and durable writes through a
// temporary file.
#include <fcntl.h>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/NativeRuntimeVerifierInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsTree.h"
#include "platform/PathText.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

namespace fs = platform::fs;

bool agrees(const fs::FileStatus& a, const fs::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.modified == b.modified &&
           a.changed == b.changed && a.size == b.size && a.mode == b.mode;
}

}  // namespace

Refreshed<OpenRoot> openCanonicalRoot(const std::string& path, const std::string& label) {
    auto opened = NativeRuntimeVerifier::openCanonicalRoot(path, label);
    if (!opened) return refreshFailure(opened.error().detail);
    return OpenRoot{
        std::move(opened->descriptor),
        RootIdentity{opened->identity.path, opened->identity.device, opened->identity.inode}};
}

bool isPlainDirectory(const std::string& path) {
    auto status = fs::statAt(AT_FDCWD, path);
    return status && status->isDirectory();
}

Refreshed<> createPrivateDirectory(const std::string& path) {
    if (auto made = fs::createDirectories(path, 0700); !made)
        return refreshFailure(made.error().message);
    if (!isPlainDirectory(path))
        return refreshFailure("native runtime state directory is symbolic or non-directory");
    return {};
}

bool safeRelativePath(std::string_view path) {
    return RuntimeRules::safeRelativePath(path);
}

Refreshed<std::optional<OpenedParent>> openParent(int rootFD, const std::string& relativePath,
                                                  bool create) {
    if (!safeRelativePath(relativePath)) return refreshFailure("runtime path is unsafe");
    auto names = platform::pathComponentsKeepingEmpty(relativePath);
    auto root = fs::duplicate(rootFD);
    if (!root) return refreshFailure("runtime root cannot be retained");
    fs::UniqueFd current = std::move(*root);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = fs::openAt(current.get(), names[i], O_RDONLY | O_DIRECTORY);
        if (!next && next.error().code == ENOENT) {
            if (!create) return std::optional<OpenedParent>();
            auto made = fs::mkdirAt(current.get(), names[i], 0755);
            if (!made && made.error().code != EEXIST)
                return refreshFailure("runtime parent directory cannot be created");
            next = fs::openAt(current.get(), names[i], O_RDONLY | O_DIRECTORY);
        }
        if (!next) return refreshFailure("runtime parent topology is unsafe");
        current = std::move(*next);
    }
    return std::optional<OpenedParent>(OpenedParent{std::move(current), names.back()});
}

Refreshed<platform::Bytes> readAll(int fd, const std::string& label) {
    auto bytes = fs::readAll(fd);
    if (!bytes) return refreshFailure("cannot read " + label);
    return std::move(*bytes);
}

Refreshed<> writeAll(int fd, platform::ByteView data, const std::string& label) {
    if (!fs::writeAll(fd, data)) return refreshFailure("cannot write " + label);
    return {};
}

Refreshed<std::optional<RegularFile>> readOptionalRegular(int rootFD,
                                                          const std::string& relativePath) {
    if (!safeRelativePath(relativePath))
        return refreshFailure("runtime member has an unsafe relative path");
    auto parent = openParent(rootFD, relativePath, false);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return std::optional<RegularFile>();
    const int folder = (*parent)->folder.get();
    const std::string& leaf = (*parent)->leaf;
    auto file = fs::openAt(folder, leaf, O_RDONLY);
    if (!file) {
        if (file.error().code == ENOENT) return std::optional<RegularFile>();
        return refreshFailure("runtime member is symbolic or unreadable: " + relativePath);
    }
    auto first = fs::fstat(file->get());
    if (!first || !first->isRegular() || first->size < 0)
        return refreshFailure("runtime member is not regular: " + relativePath);
    auto bytes = readAll(file->get(), relativePath);
    if (!bytes) return std::unexpected(bytes.error());
    auto second = fs::fstat(file->get());
    auto named = fs::statAt(folder, leaf);
    if (!second || !named || !agrees(*first, *second) || !agrees(*first, *named) ||
        static_cast<std::int64_t>(bytes->size()) != first->size) {
        return refreshFailure("runtime member changed while read: " + relativePath);
    }
    return std::optional<RegularFile>(
        RegularFile{std::move(*bytes), RuntimeRules::reducedMode(first->mode)});
}

Refreshed<RegularFile> readOwnedStage(const std::string& path, const std::string& label) {
    auto file = fs::open(path, O_RDONLY);
    if (!file) return refreshFailure("staged " + label + " is unavailable");
    auto first = fs::fstat(file->get());
    if (!first || !first->isRegular()) return refreshFailure("staged " + label + " is not regular");
    auto bytes = readAll(file->get(), label);
    if (!bytes) return std::unexpected(bytes.error());
    auto second = fs::fstat(file->get());
    if (!second || !agrees(*first, *second) ||
        static_cast<std::int64_t>(bytes->size()) != first->size) {
        return refreshFailure("staged " + label + " changed while read");
    }
    return RegularFile{std::move(*bytes), RuntimeRules::reducedMode(first->mode)};
}

Refreshed<RegularFile> readStage(const std::string& stage, const std::string& relativePath,
                                 const std::string& label) {
    if (!isPlainDirectory(stage)) return refreshFailure("runtime transaction stage is unsafe");
    auto root = openCanonicalRoot(stage, "runtime transaction stage");
    if (!root) return std::unexpected(root.error());
    auto file = readOptionalRegular(root->fd(), relativePath);
    if (!file) return std::unexpected(file.error());
    if (!*file) return refreshFailure("staged " + label + " is missing");
    return std::move(**file);
}

Refreshed<> syncDirectory(const std::string& path) {
    auto folder = fs::open(path, O_RDONLY | O_DIRECTORY);
    if (!folder) return refreshFailure("runtime state directory is unavailable");
    if (!fs::syncDirectory(folder->get()))
        return refreshFailure("runtime state directory cannot be synced");
    return {};
}

Refreshed<> durableWrite(const std::string& path, platform::ByteView data, int mode) {
    const std::string parent = fs::deletingLastComponent(path);
    const std::string leaf = fs::lastComponent(path);
    if (auto made = fs::createDirectories(parent, 0700); !made)
        return refreshFailure(made.error().message);
    auto uuid = platform::randomUUID();
    if (!uuid) return refreshFailure("runtime state cannot be staged");
    const std::string temporary = parent + "/." + leaf + ".tmp-" + *uuid;
    auto file = fs::open(temporary, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (!file) return refreshFailure("runtime state cannot be staged");
    auto published = [&]() -> Refreshed<> {
        if (auto written = writeAll(file->get(), data, leaf); !written) return written;
        if (!fs::fchmod(file->get(), static_cast<mode_t>(mode)) || !fs::fullSync(file->get()))
            return refreshFailure("runtime state cannot be published durably");
        if (!fs::renameAt(AT_FDCWD, temporary, AT_FDCWD, path))
            return refreshFailure("runtime state cannot be published durably");
        return {};
    }();
    file->reset();
    if (!published) {
        (void)fs::unlinkAt(AT_FDCWD, temporary);
        return published;
    }
    return syncDirectory(parent);
}

}  // namespace dudodozo::NativeRuntimePublisher
