// The private folders and files of the store: creation and checks of the hierarchy, bounded reads
// of private files, and atomic durable replacement.
#include <vector>

#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "store/history/DeckHistoryTimeline.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;

namespace {

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::expected<void, DeckTransactionHistoryOpenFailure> Store::ensurePrivateHierarchy() const {
    auto refused = [](Failure failure) {
        return std::unexpected(DeckTransactionHistoryOpenFailure(std::move(failure)));
    };
    if (pathsIntersect(canonicalDeckRoot_, privateBase_)) {
        return refused(Failure::of(Kind::privateRootIntersectsDeck));
    }
    std::vector<std::string> missing;
    std::string path = privateBase_;
    for (;;) {
        auto status = fs::statAt(AT_FDCWD, path);
        if (status || !isMissing(status.error())) break;
        missing.push_back(path);
        std::string parent = parentOf(path);
        if (parent == path) return refused(Failure::of(Kind::unsafePrivateRoot));
        path = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto made = fs::mkdirAt(AT_FDCWD, *it, 0700);
        if (!made && made.error().code != EEXIST) {
            return std::unexpected(DeckTransactionHistoryOpenFailure(made.error()));
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto ok = requirePrivateDirectory(*it); !ok) return refused(ok.error());
        auto parent = fs::open(parentOf(*it), O_RDONLY | O_DIRECTORY);
        if (!parent) return refused(Failure::persistence(parent.error()));
        if (auto synced = fs::syncDirectory(parent->get()); !synced) {
            return refused(Failure::persistence(synced.error()));
        }
    }
    if (auto ok = requirePrivateDirectory(privateBase_); !ok) return refused(ok.error());
    for (auto [folder, parent] :
         {std::pair{&storeRoot_, &privateBase_}, std::pair{&blobRoot_, &storeRoot_}}) {
        auto made = fs::mkdirAt(AT_FDCWD, *folder, 0700);
        if (!made && made.error().code != EEXIST) {
            return refused(Failure::persistence(made.error()));
        }
        if (auto ok = syncDirectory(*parent); !ok) return refused(ok.error());
        if (auto ok = requirePrivateDirectory(*folder); !ok) return refused(ok.error());
    }
    return {};
}

HistoryResult<void> Store::requirePrivateDirectory(const std::string& path) const {
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status || !status->isDirectory() || status->owner != fs::realUserId()) {
        return refuse(Kind::unsafePrivateRoot);
    }
    // Looser permissions on an own folder are repaired, not refused.
    auto folder = fs::open(path, O_RDONLY | O_DIRECTORY);
    if (!folder) return refuse(Failure::persistence(folder.error()));
    if (auto changed = fs::fchmod(folder->get(), 0700); !changed) {
        return refuse(Failure::persistence(changed.error()));
    }
    return {};
}

HistoryResult<void> Store::syncDirectory(const std::string& path) const {
    auto folder = fs::open(path, O_RDONLY | O_DIRECTORY);
    if (!folder) return refuse(Failure::persistence(folder.error()));
    if (auto synced = fs::syncDirectory(folder->get()); !synced) {
        return refuse(Failure::persistence(synced.error()));
    }
    return {};
}

HistoryResult<Bytes> Store::readPrivateFile(const std::string& path, std::int64_t limit) const {
    // Non-blocking, so that a pipe put in a file's place cannot stall the open.
    auto file = fs::open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return refuse(Kind::unsafePrivateRoot);
    auto status = fs::fstat(file->get());
    if (!status || !privateSingleLinkFile(*status) || status->size < 0 || status->size > limit) {
        return refuse(Kind::unsafePrivateRoot);
    }
    return readAll(file->get(), status->size, limit);
}

HistoryResult<Bytes> Store::readAll(int descriptor, std::int64_t expectedSize, std::int64_t limit) {
    if (expectedSize < 0 || limit < expectedSize) return refuse(Kind::oversizedState);
    auto bytes = fs::readAll(descriptor, static_cast<std::size_t>(limit));
    if (!bytes) {
        if (bytes.error().code == EFBIG) return refuse(Kind::oversizedState);
        return refuse(Failure::persistence(bytes.error()));
    }
    if (static_cast<std::int64_t>(bytes->size()) != expectedSize) return refuse(Kind::staleState);
    return std::move(*bytes);
}

bool Store::writeAll(ByteView bytes, int descriptor) {
    if (bytes.empty()) return true;
    return fs::writeAll(descriptor, bytes).has_value();
}

// The store's records must be durable once written: a failed folder sync fails the write (the
// new file then stays in place, which every reader accepts).
HistoryResult<void> Store::atomicWrite(ByteView bytes, const std::string& path) const {
    auto written = fs::writeFileAtomically(
        path, bytes,
        {.mode = 0600, .temporaryPrefix = ".history-", .folderSync = fs::FolderSync::required});
    if (!written) return refuse(Failure::persistence(written.error()));
    return {};
}

}  // namespace dudodozo
