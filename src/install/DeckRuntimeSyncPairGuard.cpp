#include "install/DeckRuntimeSyncPairGuard.h"

#include <cstring>

#include "install/KitInstaller.h"
#include "platform/Crypto.h"
#include "platform/FsTree.h"
#include "platform/Json.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace fs = platform::fs;

namespace {

constexpr const char* kChanged = "runtime-sync-selected-kit-changed";

std::unexpected<DeckRuntimeSyncPairFailure> changed(std::string detail) {
    return std::unexpected(DeckRuntimeSyncPairFailure{kChanged, std::move(detail)});
}

}  // namespace

std::expected<DeckRuntimeSyncPairReadLock, DeckRuntimeSyncPairFailure>
DeckRuntimeSyncPairReadLock::acquire(const std::string& path) {
    // Never through a link at its name (which would create or lock a file elsewhere), never
    // waiting on a FIFO, and only a regular file.
    auto fd = fs::open(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    if (fd) {
        auto status = fs::fstat(fd->get());
        if (!status || !status->isRegular()) fd = platform::fail(platform::Error{EINVAL, path});
    }
    if (!fd) {
        return std::unexpected(DeckRuntimeSyncPairFailure{
            "runtime-sync-pair-lock",
            std::string("cannot open the app/kit pair lock: ") + std::strerror(fd.error().code)});
    }
    auto lock = fs::FileLock::acquire(std::move(*fd), fs::LockMode::shared, fs::LockWait::block);
    if (!lock) {
        return std::unexpected(DeckRuntimeSyncPairFailure{
            "runtime-sync-pair-lock", std::string("cannot share the app/kit pair lock: ") +
                                          std::strerror(lock.error().code)});
    }
    return DeckRuntimeSyncPairReadLock(std::move(*lock));
}

std::string DeckRuntimeSyncPairGuard::canonicalJournalPath() {
    auto support = platform::paths::applicationSupport();
    std::string base = support ? *support : platform::paths::expandTilde("~/.local/share");
    return base + "/Dudodozo/install-pair.json";
}

std::expected<DeckRuntimeSyncPairReadLock, DeckRuntimeSyncPairFailure>
DeckRuntimeSyncPairGuard::acquireAndValidate(const std::string& kitRoot,
                                             const std::string& expectedManifestSHA256,
                                             const std::string& pairJournalPath) {
    if (auto made = fs::createDirectories(fs::deletingLastComponent(pairJournalPath)); !made) {
        return changed(made.error().message);
    }
    auto lock = DeckRuntimeSyncPairReadLock::acquire(pairJournalPath + ".lock");
    if (!lock) return std::unexpected(lock.error());
    // Any return below releases the lock with the object.
    if (fs::exists(pairJournalPath)) {
        return std::unexpected(DeckRuntimeSyncPairFailure{
            "runtime-sync-pair-unresolved",
            "the app/kit pair journal must converge before runtime sync"});
    }

    const std::string record = kitRoot + "/" + KitInstaller::kReleaseRecordName;
    auto recordStatus = fs::statAt(AT_FDCWD, record);
    if (!recordStatus || !recordStatus->isRegular()) {
        return changed("selected release manifest is not a regular file");
    }
    auto bytes = fs::readFile(record);
    if (!bytes) return changed(bytes.error().message);
    constexpr const char* kUndeclared =
        "selected release changed or no longer declares kit-sync.py";
    if (platform::sha256Hex(*bytes) != expectedManifestSHA256) return changed(kUndeclared);
    auto json = platform::parseJson(*bytes);
    if (!json) return changed(json.error().message);
    const platform::Json* node = &*json;
    for (const char* key : {"runtimeManifest", "files", "kit-sync.py"}) {
        auto it = node->find(key);
        if (it == node->end() || !it->is_object()) return changed(kUndeclared);
        node = &*it;
    }
    auto listedSHA = platform::stringMember(*node, "sha256");
    auto listedMode = platform::int64Member(*node, "mode");
    if (!listedSHA || !listedMode) return changed(kUndeclared);

    constexpr const char* kScriptChanged =
        "kit-sync.py bytes or executable mode changed after selected preflight";
    const std::string script = kitRoot + "/kit-sync.py";
    auto scriptStatus = fs::statAt(AT_FDCWD, script);
    if (!scriptStatus) return changed(scriptStatus.error().message);
    if (!scriptStatus->isRegular()) return changed(kScriptChanged);
    auto scriptBytes = fs::readFile(script);
    if (!scriptBytes) return changed(scriptBytes.error().message);
    if (platform::sha256Hex(*scriptBytes) != *listedSHA ||
        kitMemberMode(scriptStatus->permissions()) != *listedMode) {
        return changed(kScriptChanged);
    }
    return lock;
}

}  // namespace dudodozo
