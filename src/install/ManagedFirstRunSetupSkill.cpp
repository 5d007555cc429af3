// The managed AI skill install: descriptor-relative steps, an exclusive temporary file, and an
// exclusive or swapping rename with identity checks on both sides, so that a concurrent change
// of the folder or the file is left alone, undone or reported, never silently overwritten.
#include <algorithm>

#include "install/KitFileManager.h"
#include "install/KitInstaller.h"
#include "install/ManagedFirstRunSetup.h"
#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "platform/FsTree.h"

namespace dudodozo {
namespace fs = platform::fs;

namespace {

using Op = ManagedSetupOperation;

constexpr std::int64_t kMaxSkillBytes = 65536;
constexpr const char* kSkill = "SKILL.md";
constexpr const char* kMacSkill = "profile-docs/mac/skill/SKILL.md";

struct SkillIdentity {
    fs::FileStatus status;
    std::string digest;
};

// Equal in device, inode, mode, link count, size and both times.
bool sameStatus(const fs::FileStatus& a, const fs::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
           a.linkCount == b.linkCount && a.size == b.size && a.modified == b.modified &&
           a.changed == b.changed;
}

// As sameStatus, but without the status-change time, which a rename changes on Linux.
bool sameStatusAcrossRename(const fs::FileStatus& a, const fs::FileStatus& b) {
    fs::FileStatus left = a, right = b;
    left.changed = right.changed = {};
    return sameStatus(left, right);
}

std::optional<SkillIdentity> readSkill(const std::string& name, int folder) {
    auto fd = fs::openAt(folder, name, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || first->linkCount != 1 || first->size < 1 ||
        first->size > kMaxSkillBytes) {
        return std::nullopt;
    }
    auto bytes = fs::readAll(fd->get(), kMaxSkillBytes);
    if (!bytes || static_cast<std::int64_t>(bytes->size()) != first->size) return std::nullopt;
    auto again = fs::fstat(fd->get());
    auto entry = fs::statAt(folder, name);
    if (!again || !entry || !sameStatus(*again, *first) || !sameStatus(*entry, *first)) {
        return std::nullopt;
    }
    return SkillIdentity{*first, platform::sha256Hex(*bytes)};
}

// Whether the open file is still the one the folder's entry names.
bool stillNamed(int fd, int folder, const std::string& name) {
    auto open = fs::fstat(fd);
    auto entry = fs::statAt(folder, name);
    return open && entry && open->device == entry->device && open->inode == entry->inode;
}

// Creates the child folder (0755) when missing and opens it without following a link.
platform::Result<fs::UniqueFd> openChild(int folder, const std::string& name) {
    if (auto made = fs::mkdirAt(folder, name, 0755); !made && made.error().code != EEXIST) {
        return platform::fail(made.error());
    }
    return fs::openAt(folder, name, O_RDONLY | O_DIRECTORY);
}

struct SkillInstall {
    const std::string& kit;
    const std::string& claudeRoot;
    const std::optional<std::string>& pinned;

    ManagedSetupResult posix(const platform::Error& error) const {
        return std::unexpected(ManagedSetupFailure{Op::claudeSkill, claudeRoot, error.message});
    }

    ManagedSetupResult run() const;
};

ManagedSetupResult SkillInstall::run() const {
    auto rootStatus = fs::statAt(AT_FDCWD, claudeRoot);
    if (!rootStatus) {
        if (rootStatus.error().code == ENOENT) return {};
        return posix(rootStatus.error());
    }
    auto root = fs::open(claudeRoot, O_RDONLY | O_DIRECTORY);
    if (!root) return posix(root.error());
    auto skills = openChild(root->get(), "skills");
    if (!skills) return posix(skills.error());
    auto folder = openChild(skills->get(), "dudodozo");
    if (!folder) return posix(folder.error());
    const int q = folder->get();

    std::optional<SkillIdentity> previous;
    auto existing = fs::statAt(q, kSkill);
    if (existing) {
        if (!pinned) return {};
        auto read = readSkill(kSkill, q);
        const auto& earlier = ManagedFirstRunSetup::earlierShippedSkillDigests();
        if (!read || !sameStatus(read->status, *existing) ||
            std::find(earlier.begin(), earlier.end(), read->digest) == earlier.end()) {
            return {};
        }
        previous = read;
    } else if (existing.error().code != ENOENT) {
        return posix(existing.error());
    }

    auto bytes = readKitFile(kit + "/" + (pinned ? kMacSkill : "skill/SKILL.md"),
                             static_cast<std::size_t>(kMaxSkillBytes));
    if (!bytes) return posix(bytes.error());
    mode_t mode = 0644;
    if (pinned) {
        if (platform::sha256Hex(*bytes) != *pinned) {
            return std::unexpected(ManagedSetupFailure{
                Op::claudeSkill, kMacSkill, "Mac skill bytes do not match the verified kit"});
        }
    } else {
        auto source = fs::statFollowing(kit + "/skill/SKILL.md");
        if (!source) return posix(source.error());
        mode = source->permissions() & 0777;
    }

    auto uuid = platform::randomUUID();
    if (!uuid) return posix(uuid.error());
    const std::string temporary = ".dudodozo-skill-" + *uuid + ".tmp";
    const std::string temporaryPath = claudeRoot + "/skills/dudodozo/" + temporary;
    auto file = fs::openAt(q, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return posix(file.error());
    auto discard = [&] {
        if (stillNamed(file->get(), q, temporary)) (void)fs::unlinkAt(q, temporary);
    };
    platform::Result<void> written = fs::writeAll(file->get(), *bytes);
    if (written) written = fs::fchmod(file->get(), mode);
    if (written) written = fs::fullSync(file->get());
    if (!written) {
        discard();
        return posix(written.error());
    }

    if (previous) {
        auto now = readSkill(kSkill, q);
        if (!now || !sameStatus(now->status, previous->status) || now->digest != previous->digest) {
            discard();
            return {};
        }
    }
    auto rootNow = fs::fstat(root->get());
    auto rootEntry = fs::statAt(AT_FDCWD, claudeRoot);
    if (!rootNow || !rootEntry || rootNow->device != rootEntry->device ||
        rootNow->inode != rootEntry->inode || !stillNamed(skills->get(), root->get(), "skills") ||
        !stillNamed(q, skills->get(), "dudodozo") || !stillNamed(file->get(), q, temporary)) {
        discard();
        return std::unexpected(ManagedSetupFailure{Op::claudeSkill, claudeRoot,
                                                   "skill directory changed during setup"});
    }

    if (!previous) {
        auto published = fs::renameExclusive(q, temporary, q, kSkill);
        if (!published) {
            discard();
            if (published.error().code == EEXIST) return {};
            return posix(published.error());
        }
        if (auto synced = fs::syncDirectory(q); !synced) return posix(synced.error());
        return {};
    }

    auto swapped = fs::renameSwap(q, temporary, q, kSkill);
    if (!swapped) {
        discard();
        if (swapped.error().code == ENOENT) return {};
        return posix(swapped.error());
    }
    // The replaced file now carries the temporary name.
    auto replaced = readSkill(temporary, q);
    if (replaced && replaced->digest == previous->digest &&
        sameStatusAcrossRename(replaced->status, previous->status)) {
        if (auto removed = fs::unlinkAt(q, temporary); !removed) return posix(removed.error());
        if (auto synced = fs::syncDirectory(q); !synced) return posix(synced.error());
        return {};
    }
    // Someone changed SKILL.md between the check and the exchange: give theirs its name back.
    if (stillNamed(file->get(), q, kSkill) && fs::renameSwap(q, temporary, q, kSkill)) {
        (void)fs::syncDirectory(q);
        discard();
        return {};
    }
    return std::unexpected(ManagedSetupFailure{
        Op::claudeSkill, temporaryPath, "skill changed during setup and rollback was unavailable"});
}

}  // namespace

ManagedSetupResult ManagedFirstRunSetup::installClaudeSkillIfPresent(
    const std::string& kit, const std::string& claudeRoot,
    const std::optional<std::string>& nativeSkillSHA256) {
    return SkillInstall{kit, claudeRoot, nativeSkillSHA256}.run();
}

std::optional<std::string> ManagedFirstRunSetup::verifiedNativeClaudeSkill(
    const std::string& kit, const std::string& manifestSHA256) {
    auto bytes = readKitFile(kit + "/" + KitInstaller::kReleaseRecordName, kMaxKitRecordBytes);
    if (!bytes || platform::sha256Hex(*bytes) != manifestSHA256) return std::nullopt;
    auto json = platform::parseJson(*bytes);
    if (!json) return std::nullopt;
    const platform::Json* node = &*json;
    for (const char* key : {"runtimeManifest", "files", kMacSkill}) {
        auto it = node->find(key);
        if (it == node->end() || !it->is_object()) return std::nullopt;
        node = &*it;
    }
    return platform::stringMember(*node, "sha256");
}

}  // namespace dudodozo
