// Rollback: the last-known-good release becomes active again through the same journaled
// exchange as install, and the release that was active becomes the new LKG.
#include "install/KitInstaller.h"

namespace dudodozo {

namespace {

using Op = KitInstallOperation;

KitResult<KitInstallDisposition> runRollback(
    const std::string& destination, const std::optional<std::string>& expectedReleaseID,
    const std::optional<std::string>& expectedManifestSHA256, KitFileManager& fm) {
    std::string lockPath = KitInstaller::sharedLockPath(destination);
    auto lock = KitInstaller::AdvisoryLock::acquire(lockPath);
    if (!lock) return failKit(lock.error().orFailure(Op::lock, lockPath));
    auto recovered = KitInstaller::recoverUnlocked(destination, fm);
    if (!recovered) return failKit(recovered.error());
    if (*recovered == KitInstaller::RecoveryDisposition::activeTreeWithdrawn) {
        return failKit(
            KitInstallFailure(Op::rollback, destination,
                              "rollback blocked until a validated active tree is restored"));
    }

    std::string lkg = KitInstaller::lkgPath(destination);
    auto active = KitInstaller::validatedSnapshot(destination, true, fm);
    auto lastKnownGood = KitInstaller::validatedSnapshot(lkg, true, fm);
    if (!active || !lastKnownGood) {
        return failKit(KitInstallFailure(Op::rollback, destination, "rollback-unavailable"));
    }
    if (lastKnownGood->release.releaseSequence >= active->release.releaseSequence) {
        return failKit(KitInstallFailure(Op::rollback, lkg, "rollback-refused: LKG is not older"));
    }
    if (expectedReleaseID && lastKnownGood->release.releaseID != *expectedReleaseID) {
        return failKit(KitInstallFailure(
            Op::rollback, lkg, "rollback release ID is incompatible with the requested pair"));
    }
    if (expectedManifestSHA256 && lastKnownGood->manifestSHA256 != *expectedManifestSHA256) {
        return failKit(KitInstallFailure(
            Op::rollback, lkg, "rollback manifest bytes are incompatible with the requested pair"));
    }
    if (auto known =
            KitInstaller::requireKnownInventory(destination, active->release, Op::rollback, fm);
        !known) {
        return failKit(known.error());
    }
    if (auto known =
            KitInstaller::requireKnownInventory(lkg, lastKnownGood->release, Op::rollback, fm);
        !known) {
        return failKit(known.error());
    }
    if (auto clear = KitInstaller::requireNoRetainedArtifacts(destination, false, fm); !clear) {
        return failKit(clear.error());
    }

    auto token = KitInstaller::makeToken();
    if (!token) return failKit(token.error());
    KitInstaller::Journal journal;
    journal.schema = 3;
    journal.phase = "rollback-staged";
    journal.kind = KitInstaller::TransactionKind::rollback;
    journal.destination = destination;
    journal.stage = KitInstaller::stagePath(destination, *token);
    journal.lkg = lkg;
    journal.tombstone = KitInstaller::retiredLKGPath(destination, *token);
    journal.quarantine = KitInstaller::quarantinePath(destination, *token);
    journal.candidate = *lastKnownGood;
    journal.prior = *active;
    journal.priorDisposition = KitInstaller::PriorDisposition::lkg;
    journal.retiredLKG = *lastKnownGood;
    journal.retiredLKGWasPresent = true;

    if (auto staged = KitInstaller::stageCandidate(lkg, journal, fm); !staged) {
        return failKit(staged.error());
    }

    if (auto moved = KitInstaller::move(lkg, journal.tombstone, Op::lkg, lkg, fm); !moved) {
        return failKit(moved.error());
    }
    if (auto synced = KitInstaller::synchronizeParents({lkg, journal.tombstone}); !synced) {
        return failKit(synced.error());
    }
    journal.phase = "rollback-lkg-stashed";
    if (auto persisted = KitInstaller::persist(journal, destination); !persisted) {
        return failKit(persisted.error());
    }
    if (auto swapped = KitInstaller::swap(destination, journal.stage); !swapped) {
        return failKit(swapped.error().orFailure(Op::rollback, destination));
    }
    journal.phase = "rollback-swapped";
    if (auto persisted = KitInstaller::persist(journal, destination); !persisted) {
        return failKit(persisted.error());
    }
    if (auto same =
            KitInstaller::requireSnapshot(*lastKnownGood, destination, Op::postflight, fm, false);
        !same) {
        return failKit(same.error());
    }
    if (auto same = KitInstaller::requireSnapshot(*active, journal.stage, Op::postflight, fm, true);
        !same) {
        return failKit(same.error());
    }
    if (auto moved = KitInstaller::move(journal.stage, lkg, Op::lkg, journal.stage, fm); !moved) {
        return failKit(moved.error());
    }
    if (auto synced = KitInstaller::synchronizeParents({journal.stage, lkg}); !synced) {
        return failKit(synced.error());
    }
    if (auto same = KitInstaller::requireSnapshot(*active, lkg, Op::postflight, fm, true); !same) {
        return failKit(same.error());
    }
    if (auto removed = KitInstaller::removeRetiredLKG(journal, fm); !removed) {
        return failKit(removed.error());
    }
    if (auto removed = KitInstaller::remove(KitInstaller::journalPath(destination), fm); !removed) {
        return failKit(removed.error());
    }
    return KitInstallDisposition::rolledBack;
}

}  // namespace

std::expected<KitInstallDisposition, KitInstallFailure> KitInstaller::rollback(
    const std::string& destinationPath, const std::optional<std::string>& expectedReleaseID,
    const std::optional<std::string>& expectedManifestSHA256, KitFileManager& fileManager) {
    const std::string destination = normalizedDestination(destinationPath);
    auto result = runRollback(destination, expectedReleaseID, expectedManifestSHA256, fileManager);
    if (!result) return std::unexpected(result.error().orFailure(Op::rollback, destination));
    return *result;
}

}  // namespace dudodozo
