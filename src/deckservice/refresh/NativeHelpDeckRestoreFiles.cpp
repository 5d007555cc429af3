// The help deck's failure type and its file operations: release members read exactly, folders
// captured by identity, bounded reads, exclusive writes and moves that never replace a name.
#include <fcntl.h>

#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/DateFormat.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/PathText.h"
#include "platform/Paths.h"

namespace dudodozo {

std::string_view toString(NativeHelpDeckRestoreFailure::Kind kind) {
    switch (kind) {
        case NativeHelpDeckRestoreFailure::Kind::source:
            return "native-help-restore-source-invalid";
        case NativeHelpDeckRestoreFailure::Kind::destination:
            return "native-help-restore-destination-changed";
        case NativeHelpDeckRestoreFailure::Kind::transaction:
            return "native-help-restore-transaction-refused";
        case NativeHelpDeckRestoreFailure::Kind::itemsKept:
            return "native-help-restore-items-kept";
    }
    return "native-help-restore-transaction-refused";
}

std::string_view NativeHelpDeckRestoreFailure::code() const {
    return toString(kind);
}

std::string NativeHelpDeckRestoreFailure::detail() const {
    if (kind != Kind::itemsKept) return message;
    return message + "; items Restore could not put back are in " + recoveryPath;
}

std::string NativeHelpDeckRestoreFailure::description() const {
    return "[" + std::string(code()) + "] " + detail();
}

std::optional<std::string> NativeHelpDeckRestoreFailure::keptRecovery() const {
    return kind == Kind::itemsKept ? std::optional<std::string>(recoveryPath) : std::nullopt;
}

bool NativeHelpDeckRestoreFailure::keptAfterInterruption() const {
    return kind == Kind::itemsKept && interrupted;
}

NativeHelpDeckRestoreHolds NativeHelpDeckRestoreFailure::keptItems() const {
    return kind == Kind::itemsKept ? holds : NativeHelpDeckRestoreHolds{};
}

namespace NativeHelpDeckRestore {
namespace {

namespace fs = platform::fs;

constexpr std::size_t kChunk = platform::kMiB;

bool sameRead(const fs::FileStatus& a, const fs::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified == b.modified && a.changed == b.changed;
}

// Reads to the end in 1 MiB chunks; none on a read error or past maximum.
std::optional<platform::Bytes> readBounded(int fd, std::size_t maximum) {
    platform::Bytes out;
    std::vector<std::uint8_t> chunk(kChunk);
    for (;;) {
        auto n = fs::readSome(fd, chunk);
        if (!n) return std::nullopt;
        if (*n == 0) return out;
        if (out.size() + *n > maximum) return std::nullopt;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(*n));
    }
}

}  // namespace

HelpResult<ReleaseMember> readReleaseMember(int kitFD, const std::string& path,
                                            const std::optional<std::string>& label,
                                            bool declaredInventory) {
    const std::string name = label.value_or(path);
    const auto cannotOpen = [&] {
        return failWith(Failure::source("cannot open bundled help-deck member " + name));
    };
    if (!kMemberPathRule.accepts(path)) return cannotOpen();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        pieces.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const auto openFailed = [&](const platform::Error& error) {
        if (declaredInventory && error.code == ENOENT) {
            return failWith(Failure::source(
                "the selected release's help-deck inventory is incomplete or unsupported"));
        }
        return cannotOpen();
    };
    auto folder = fs::duplicate(kitFD);
    if (!folder) return cannotOpen();
    fs::UniqueFd current = std::move(*folder);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto next = fs::openAt(current.get(), pieces[i], O_RDONLY | O_DIRECTORY);
        if (!next) return openFailed(next.error());
        current = std::move(*next);
    }
    auto file = fs::openAt(current.get(), pieces.back(), O_RDONLY | O_NONBLOCK);
    if (!file) return openFailed(file.error());
    auto first = fs::fstat(file->get());
    if (!first || !first->isRegular() || first->size < 0 ||
        static_cast<std::uint64_t>(first->size) > kMemberLimit) {
        return failWith(Failure::source("bundled help-deck member " + name +
                                        " is not one bounded regular file"));
    }
    auto bytes = readBounded(file->get(), kMemberLimit);
    if (!bytes) return failWith(Failure::source("cannot read bundled help-deck member " + name));
    auto second = fs::fstat(file->get());
    auto named = fs::statAt(current.get(), pieces.back());
    if (!second || !named || !sameRead(*first, *second) || !sameRead(*first, *named) ||
        static_cast<std::int64_t>(bytes->size()) != first->size) {
        return failWith(
            Failure::source("bundled help-deck member " + name + " changed while read"));
    }
    return ReleaseMember{std::move(*bytes), first->mode & 07777};
}

HelpResult<RootIdentity> captureRoot(const std::string& path, const Failure& failure) {
    const std::string expanded = platform::paths::expandTilde(path);
    if (expanded.empty() || expanded.find('\0') != std::string::npos) return failWith(failure);
    auto real = fs::realPath(expanded);
    if (!real) return failWith(failure);
    auto status = fs::statAt(AT_FDCWD, *real);
    if (!status || !status->isDirectory()) return failWith(failure);
    return RootIdentity{*real, status->device, status->inode};
}

HelpResult<fs::UniqueFd> openRoot(const RootIdentity& identity, const Failure& failure) {
    auto fd = fs::open(identity.path, O_RDONLY | O_DIRECTORY);
    if (!fd) return failWith(failure);
    auto status = fs::fstat(fd->get());
    if (!status || !status->isDirectory() || status->device != identity.device ||
        status->inode != identity.inode) {
        return failWith(failure);
    }
    return std::move(*fd);
}

bool safeLeaf(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool safeRelativePath(std::string_view path) {
    return kMemberPathRule.accepts(path) && path != ".git" && !path.starts_with(".git/");
}

HelpResult<std::vector<std::string>> names(int folderFD) {
    auto listed = fs::listDirectory(folderFD);
    if (!listed) return failWith(Failure::destination("the demo folder could not be listed"));
    return std::move(*listed);
}

std::optional<platform::Bytes> readHeld(int folderFD, const std::string& path,
                                        std::size_t maximum) {
    auto pieces = platform::pathComponents(path);
    if (pieces.empty()) return std::nullopt;
    auto parents =
        openFolders(folderFD, std::vector<std::string>(pieces.begin(), pieces.end() - 1), false);
    if (!parents) return std::nullopt;
    const int parent = parents->empty() ? folderFD : parents->back().get();
    auto file = fs::openAt(parent, pieces.back(), O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    auto status = fs::fstat(file->get());
    if (!status || !status->isRegular() || status->size < 0 ||
        static_cast<std::uint64_t>(status->size) > maximum) {
        return std::nullopt;
    }
    return readBounded(file->get(), maximum);
}

bool writeHeld(int folderFD, const std::string& name, platform::ByteView bytes, bool replacing) {
    std::string target = name;
    if (replacing) {
        auto uuid = platform::randomUUID();
        if (!uuid) return false;
        target = ".restore-" + *uuid + ".tmp";
    }
    auto file = fs::openAt(folderFD, target, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return false;
    bool written = fs::writeAll(file->get(), bytes) && fs::fullSync(file->get());
    file->reset();
    if (written && replacing) written = fs::renameAt(folderFD, target, folderFD, name).has_value();
    if (written) written = fs::syncDirectory(folderFD).has_value();
    if (!written) (void)fs::unlinkAt(folderFD, target);
    return written;
}

std::optional<std::vector<fs::UniqueFd>> openFolders(int folderFD,
                                                     const std::vector<std::string>& pieces,
                                                     bool create) {
    std::vector<fs::UniqueFd> opened;
    for (const auto& piece : pieces) {
        const int parent = opened.empty() ? folderFD : opened.back().get();
        if (create) {
            auto made = fs::mkdirAt(parent, piece, 0700);
            if (!made && made.error().code != EEXIST) return std::nullopt;
        }
        auto next = fs::openAt(parent, piece, O_RDONLY | O_DIRECTORY);
        if (!next) return std::nullopt;
        opened.push_back(std::move(*next));
    }
    return opened;
}

bool moveItem(const std::string& path, int from, int to, bool createDestination) {
    auto pieces = platform::pathComponents(path);
    if (pieces.empty()) return false;
    const std::vector<std::string> parents(pieces.begin(), pieces.end() - 1);
    auto source = openFolders(from, parents, false);
    if (!source) return false;
    auto destination = openFolders(to, parents, createDestination);
    if (!destination) return false;
    const int sourceParent = source->empty() ? from : source->back().get();
    const int destinationParent = destination->empty() ? to : destination->back().get();
    return fs::renameExclusive(sourceParent, pieces.back(), destinationParent, pieces.back())
        .has_value();
}

std::vector<std::string> parentDirectories(const std::string& path) {
    auto pieces = platform::pathComponents(path);
    std::vector<std::string> out;
    std::string prefix;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        prefix = i == 0 ? pieces[0] : prefix + "/" + pieces[i];
        out.push_back(prefix);
    }
    return out;
}

bool boundTo(const platform::Json& object, const RootIdentity& deck) {
    auto device = platform::stringMember(object, "rootDevice");
    auto inode = platform::stringMember(object, "rootInode");
    return device && inode && *device == std::to_string(deck.device) &&
           *inode == std::to_string(deck.inode);
}

std::string localizedDate(Date date) {
    return platform::DateFormat::localizedLongDateShortTime(date);
}

}  // namespace NativeHelpDeckRestore
}  // namespace dudodozo
