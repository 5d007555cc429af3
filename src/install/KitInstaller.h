// KitInstaller: verifies toolkit folders against their release record and keeps the toolkit in
// the install root by journaled transactions (install, rollback) and their recovery.
//
// A transaction uses names beside the destination D, all in D's parent folder: the installer
// lock D.install.lock, the journal D.install-journal.json, the stage D.stage-<token>, the
// last-known-good copy (LKG) D.lkg, the retired LKG D.lkg.retired-<token> and the quarantine
// D.quarantine-<token>. The journal is the only state; the installer keeps none between calls.
// Nothing is forced: a copy is removed only when proven to be exactly what the journal
// recorded, and a folder the installer cannot account for is kept and the user told so.
//
// Install, rollback and recover hold an exclusive flock of the lock file for their whole run, so
// they exclude one another within and across processes; readers of the installed toolkit hold it
// shared. Every operation runs synchronously on the caller's thread and blocks on the lock, the
// barriers and the copies. Paths are absolute.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/KitFileManager.h"
#include "install/KitInstallFailure.h"
#include "install/KitReleaseIdentity.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Fs.h"
#include "platform/Json.h"

namespace dudodozo {

struct KitInstaller {
    // ---- Release identity and digests -----------------------------------------------------

    static constexpr const char* kReleaseRecordName = "dudodozo-release.json";
    static constexpr const char* kTemplateManifestPath = "template/kit-manifest.json";

    // template/kit-manifest.json: the deck template's content; only files and version are read.
    struct TemplateManifest {
        std::map<std::string, std::string> files;
        std::string version;

        // On success the manifest. On failure (not JSON, a missing or mistyped key) an error.
        static platform::Result<TemplateManifest> decode(platform::ByteView bytes);
    };

    // The output form of every digest encoding: compact, keys sorted in byte order, "/" as is.
    static platform::JsonWriteOptions templateContentEncodingOptions();

    // SHA-256 (lowercase hexadecimal) of the digest encoding of {"files": files, "schema": 1}.
    static std::string payloadDigest(const std::map<std::string, KitPayloadMember>& files);
    // SHA-256 of the digest encoding of the identity without its releaseID.
    static std::string releaseDigest(const KitReleaseIdentity& identity);
    // SHA-256 of the digest encoding of {"files": template files, "schema": 1}.
    static std::string templateContentDigest(const std::map<std::string, std::string>& files);
    // SHA-256 of the release record's bytes exactly as stored.
    static std::string manifestDigest(platform::ByteView releaseRecordBytes);

    // ---- Verification ---------------------------------------------------------------------

    // {".DS_Store", "__pycache__"}: a relative path with one of these components is incidental.
    static const std::set<std::string>& incidentalInventoryNames();
    static bool isIncidental(const std::string& relativePath);

    // Reads and checks root/dudodozo-release.json on its own terms (form, profile rules, release
    // and payload digests). On failure (manifest, "dudodozo-release.json", the reason).
    static KitResult<KitReleaseIdentity> release(const std::string& root);

    // Compares the folder's files, byte for byte and mode for mode, with the identity's file
    // table, and the template content digest. On success the template manifest's version.
    // On failure a validate failure, or a platform error passed through from reading the folder.
    static KitResult<std::string> validate(const std::string& root,
                                           const KitReleaseIdentity& identity, KitFileManager& fm,
                                           bool allowIncidentalInventory);

    // release(at:) then validate; incidental items are allowed exactly when installed.
    static KitResult<KitReleaseIdentity> verifiedRelease(const std::string& root, bool installed);

    struct InstalledRelease {
        KitReleaseIdentity release;
        std::string manifestSHA256;
    };
    // release(at:), validate with incidental items allowed, and the record's manifest digest.
    static KitResult<InstalledRelease> inspectInstalled(
        const std::string& root, KitFileManager& fm = KitFileManager::defaultManager());

    // The release a folder claims to hold, without looking at its files.
    static std::optional<KitReleaseIdentity> installedOrderingClaim(const std::string& root);

    // Verifies a "mac" toolkit root against the compiled identity; answers its template version.
    static KitResult<std::string> verifiedNativeRuntime(
        const std::string& root, std::uint64_t expectedSequence,
        const std::string& expectedReleaseID, const std::string& expectedPayloadSHA256,
        const std::string& expectedManifestSHA256, const KitProtocolRange& expectedCoordinatorABI);

    // Refuses, keeping the copies, a folder that holds any name the release did not install (an
    // extra file or folder, a link, a device). With no identity the folder's own record decides.
    // Reads no file contents.
    static KitResult<void> requireKnownInventory(const std::string& root,
                                                 const std::optional<KitReleaseIdentity>& identity,
                                                 KitInstallOperation operation, KitFileManager& fm);

    // The member's path relative to the root. On failure (validate, member, why).
    static KitResult<std::string> relativePayloadMemberPath(const std::string& canonicalRoot,
                                                            const std::string& canonicalMember);

    // ---- Journal, lock and primitives -----------------------------------------------------

    struct ReleaseSnapshot {
        KitReleaseIdentity release;
        std::string manifestSHA256;

        bool operator==(const ReleaseSnapshot&) const = default;
        platform::Json toJSON() const;
        static platform::Result<ReleaseSnapshot> fromJSON(const platform::Json& json);
    };

    enum class TransactionKind { install, rollback };
    enum class PriorDisposition { lkg, quarantine };

    struct Journal {
        std::int64_t schema = 3;
        std::string phase;
        TransactionKind kind = TransactionKind::install;
        std::string destination;
        std::string stage;
        std::string lkg;
        std::string tombstone;
        std::string quarantine;
        ReleaseSnapshot candidate;
        std::optional<ReleaseSnapshot> prior;
        PriorDisposition priorDisposition = PriorDisposition::lkg;
        std::optional<ReleaseSnapshot> retiredLKG;
        bool retiredLKGWasPresent = false;

        platform::Json toJSON() const;
        static platform::Result<Journal> decode(platform::ByteView bytes);
    };

    // The names beside a destination.
    static std::string sharedLockPath(const std::string& destination);
    static std::string journalPath(const std::string& destination);
    static std::string lkgPath(const std::string& destination);
    static std::string stagePath(const std::string& destination, const std::string& token);
    static std::string retiredLKGPath(const std::string& destination, const std::string& token);
    static std::string quarantinePath(const std::string& destination, const std::string& token);
    // A fresh token: a random UUID in upper case.
    static KitResult<std::string> makeToken();

    // The installer lock: an exclusive flock of the lock file, held until the object goes. The
    // file is opened close-on-exec, so a child started meanwhile cannot keep the toolkit locked.
    class AdvisoryLock {
      public:
        // Opens or creates (0600) the lock file and waits for the exclusive lock.
        // On failure (lock, lockPath, strerror text).
        static KitResult<AdvisoryLock> acquire(const std::string& lockPath);
        AdvisoryLock(AdvisoryLock&&) noexcept = default;
        AdvisoryLock& operator=(AdvisoryLock&&) noexcept = default;
        AdvisoryLock(const AdvisoryLock&) = delete;
        AdvisoryLock& operator=(const AdvisoryLock&) = delete;
        void release() { lock_.release(); }

      private:
        explicit AdvisoryLock(platform::fs::FileLock lock) : lock_(std::move(lock)) {}
        platform::fs::FileLock lock_;
    };

    // Occupied: lstat succeeds (a dangling link counts) or fails with anything but ENOENT.
    static bool isOccupied(const std::string& path);

    // The validated snapshot of a folder: nullopt when nothing exists there or when reading,
    // validating or hashing fails.
    static std::optional<ReleaseSnapshot> validatedSnapshot(const std::string& path,
                                                            bool allowIncidentalInventory,
                                                            KitFileManager& fm);

    // Writes the journal atomically beside destination and makes it and its entry durable.
    static KitResult<void> persist(const Journal& journal, const std::string& destination);
    // The file manager's move; no barrier. On failure (operation, member, why).
    static KitResult<void> move(const std::string& source, const std::string& target,
                                KitInstallOperation operation, const std::string& member,
                                KitFileManager& fm);
    // Exchanges a and b atomically, then syncs both parents.
    static KitResult<void> swap(const std::string& a, const std::string& b);
    // Removes whatever exists at path, then syncs its parent; nothing there: nothing done.
    static KitResult<void> remove(const std::string& path, KitFileManager& fm);
    static KitResult<void> synchronizeTree(const std::string& root);
    static KitResult<void> synchronizeParents(const std::vector<std::string>& paths);
    // Builds the stage from the payload: the release record and every listed member, each with
    // its listed mode.
    static KitResult<void> copyCandidate(const std::string& payload, const std::string& stage,
                                         const KitReleaseIdentity& release, KitFileManager& fm);
    static KitResult<void> requireSnapshot(const ReleaseSnapshot& expected, const std::string& path,
                                           KitInstallOperation operation, KitFileManager& fm,
                                           bool allowIncidentalInventory);
    // Copies the journal's candidate from source into the journal's stage, proves the stage holds
    // exactly the candidate, and makes the stage and then the journal durable. On failure the
    // stage is removed unless a journal naming it was written.
    static KitResult<void> stageCandidate(const std::string& source, const Journal& journal,
                                          KitFileManager& fm);
    // Refuses leftovers of earlier transactions beside destination: stages and retired LKGs, and
    // quarantines when this transaction would create one.
    static KitResult<void> requireNoRetainedArtifacts(const std::string& destination,
                                                      bool creatingQuarantine, KitFileManager& fm);

    // ---- Recovery -------------------------------------------------------------------------

    enum class RecoveryDisposition { settled, activeTreeWithdrawn };

    // Takes the lock and settles any interrupted transaction. A withdrawn first install is the
    // failure (recover, destination, "corvantis kept an interrupted toolkit copy ...").
    static std::expected<void, KitInstallFailure> recover(
        const std::string& destinationPath, KitFileManager& fm = KitFileManager::defaultManager());

    // REQUIRES: the installer lock is held.
    static KitResult<RecoveryDisposition> recoverUnlocked(const std::string& destination,
                                                          KitFileManager& fm);
    // REQUIRES: the installer lock is held.
    static KitResult<void> removeRetiredLKG(const Journal& journal, KitFileManager& fm);
    static KitResult<void> restoreRetiredLKG(const Journal& journal, KitFileManager& fm);

    // ---- Install and rollback -------------------------------------------------------------

    // The destination a transaction works on: the path without trailing slashes, so that every
    // name derived from it lies beside the folder, not inside it.
    static std::string normalizedDestination(const std::string& destinationPath);

    // Installs the payload's release into destinationPath as one journaled transaction.
    static std::expected<KitInstallDisposition, KitInstallFailure> install(
        const std::string& payloadPath, const std::string& destinationPath,
        const std::optional<KitReleaseIdentity>& expectedRelease,
        const std::optional<std::string>& expectedReleaseID,
        const std::optional<std::string>& expectedManifestSHA256,
        KitFileManager& fileManager = KitFileManager::defaultManager(),
        bool authenticatedRollbackRepair = false);

    // Makes the LKG the active release again and keeps the active one as the new LKG.
    static std::expected<KitInstallDisposition, KitInstallFailure> rollback(
        const std::string& destinationPath, const std::optional<std::string>& expectedReleaseID,
        const std::optional<std::string>& expectedManifestSHA256,
        KitFileManager& fileManager = KitFileManager::defaultManager());
};

std::string toString(KitInstaller::TransactionKind kind);
std::string toString(KitInstaller::PriorDisposition disposition);

}  // namespace dudodozo
