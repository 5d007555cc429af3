// The install transaction: the payload's release is staged and verified beside the destination,
// the journal is made durable, and only then is the stage exchanged with the active tree.
#include "install/KitInstaller.h"
#include "platform/FsTree.h"

namespace dudodozo {
namespace fs = platform::fs;

namespace {

using Op = KitInstallOperation;
using Snapshot = KitInstaller::ReleaseSnapshot;

KitInstallFailure manifestFailure(std::string detail) {
    return KitInstallFailure(Op::manifest, KitInstaller::kReleaseRecordName, std::move(detail));
}

struct Installer {
    const std::string& payload;
    const std::string& destination;
    const std::optional<KitReleaseIdentity>& expectedRelease;
    const std::optional<std::string>& expectedReleaseID;
    const std::optional<std::string>& expectedManifestSHA256;
    KitFileManager& fm;
    bool authenticatedRollbackRepair;

    KitResult<KitInstallDisposition> run();
    KitResult<KitInstallDisposition> replaceActive(const KitInstaller::Journal& journal,
                                                   bool priorToLKG, const Snapshot& candidate);
};

KitResult<KitInstallDisposition> Installer::run() {
    if (auto made = fm.createDirectory(fs::deletingLastComponent(destination), true); !made) {
        return failKit(made.error());
    }
    auto lock = KitInstaller::AdvisoryLock::acquire(KitInstaller::sharedLockPath(destination));
    if (!lock) return failKit(lock.error());
    if (auto recovered = KitInstaller::recoverUnlocked(destination, fm); !recovered) {
        return failKit(recovered.error());
    }

    // The candidate.
    auto release = KitInstaller::release(payload);
    if (!release)
        return failKit(release.error().orFailure(Op::manifest, KitInstaller::kReleaseRecordName));
    const KitReleaseIdentity& c = *release;
    if (expectedRelease && *expectedRelease != c) {
        return failKit(manifestFailure("candidate does not match compiled release identity"));
    }
    if (expectedReleaseID && *expectedReleaseID != c.releaseID) {
        return failKit(manifestFailure("candidate release ID does not match compiled identity"));
    }
    auto recordBytes = readFileFollowingLinks(payload + "/" + KitInstaller::kReleaseRecordName);
    if (!recordBytes) return failKit(recordBytes.error());
    std::string h = KitInstaller::manifestDigest(*recordBytes);
    if (expectedManifestSHA256 && *expectedManifestSHA256 != h) {
        return failKit(manifestFailure("candidate manifest bytes do not match compiled identity"));
    }
    Snapshot candidate{c, h};
    if (auto valid = KitInstaller::validate(payload, c, fm, false); !valid) {
        return failKit(valid.error().orFailure(Op::validate, payload));
    }

    // What is at the destination.
    auto installed = KitInstaller::validatedSnapshot(destination, true, fm);
    auto claimed = KitInstaller::installedOrderingClaim(destination);
    bool occupied = KitInstaller::isOccupied(destination);
    bool sameReleaseRepair = installed && installed->release == c && installed->manifestSHA256 != h;
    if (installed == candidate) return KitInstallDisposition::unchanged;
    if (authenticatedRollbackRepair &&
        !(expectedReleaseID && *expectedReleaseID == c.releaseID && expectedManifestSHA256 &&
          *expectedManifestSHA256 == h && !installed)) {
        return failKit(manifestFailure("authenticated-rollback-repair-refused"));
    }
    if (claimed && *claimed != c) {
        if (c.releaseSequence < claimed->releaseSequence && !authenticatedRollbackRepair) {
            return failKit(manifestFailure("downgrade-refused: active sequence " +
                                           std::to_string(claimed->releaseSequence) + " is newer"));
        }
        if (c.releaseSequence == claimed->releaseSequence) {
            return failKit(manifestFailure("release-sequence-collision"));
        }
    }

    // Names and the LKG.
    auto token = KitInstaller::makeToken();
    if (!token) return failKit(token.error());
    std::string stage = KitInstaller::stagePath(destination, *token);
    std::string lkg = KitInstaller::lkgPath(destination);
    std::string retired = KitInstaller::retiredLKGPath(destination, *token);
    std::string quarantine = KitInstaller::quarantinePath(destination, *token);
    bool lkgOccupied = KitInstaller::isOccupied(lkg);
    auto lastKnownGood = KitInstaller::validatedSnapshot(lkg, true, fm);
    if (lastKnownGood) {
        const auto& l = lastKnownGood->release;
        if (c.releaseSequence < l.releaseSequence && !authenticatedRollbackRepair) {
            return failKit(manifestFailure("downgrade-refused: LKG sequence " +
                                           std::to_string(l.releaseSequence) + " is newer"));
        }
        if (c.releaseSequence == l.releaseSequence &&
            (l != c || lastKnownGood->manifestSHA256 != h)) {
            return failKit(manifestFailure("release-sequence-collision-with-LKG"));
        }
    }
    bool priorToLKG = installed && !sameReleaseRepair;

    // Preflight of existing folders.
    if (occupied) {
        if (auto known =
                KitInstaller::requireKnownInventory(destination, std::nullopt, Op::preflight, fm);
            !known) {
            return failKit(known.error());
        }
    }
    if (lkgOccupied) {
        if (!lastKnownGood) {
            return failKit(
                KitInstallFailure(Op::preflight, lkg,
                                  "corvantis could not validate the previous toolkit copy." +
                                      std::string(kKeepCopiesAdvice),
                                  KitInstallFailure::RetentionReason::keepExistingCopies));
        }
        if (auto known =
                KitInstaller::requireKnownInventory(lkg, lastKnownGood->release, Op::preflight, fm);
            !known) {
            return failKit(known.error());
        }
    }
    if (auto clear =
            KitInstaller::requireNoRetainedArtifacts(destination, occupied && !priorToLKG, fm);
        !clear) {
        return failKit(clear.error());
    }

    // Staging.
    KitInstaller::Journal journal;
    journal.schema = 3;
    journal.phase = "staged";
    journal.kind = KitInstaller::TransactionKind::install;
    journal.destination = destination;
    journal.stage = stage;
    journal.lkg = lkg;
    journal.tombstone = retired;
    journal.quarantine = quarantine;
    journal.candidate = candidate;
    journal.prior = installed;
    journal.priorDisposition = priorToLKG ? KitInstaller::PriorDisposition::lkg
                                          : KitInstaller::PriorDisposition::quarantine;
    journal.retiredLKG = lastKnownGood;
    journal.retiredLKGWasPresent = lkgOccupied;

    if (auto staged = KitInstaller::stageCandidate(payload, journal, fm); !staged) {
        return failKit(staged.error());
    }

    if (!occupied) {
        if (auto moved = KitInstaller::move(stage, destination, Op::swap, destination, fm);
            !moved) {
            return failKit(moved.error());
        }
        if (auto synced = KitInstaller::synchronizeParents({stage, destination}); !synced) {
            return failKit(synced.error());
        }
        if (auto checked =
                KitInstaller::requireSnapshot(candidate, destination, Op::validate, fm, false);
            !checked) {
            return failKit(checked.error());
        }
        if (auto removed = KitInstaller::remove(KitInstaller::journalPath(destination), fm);
            !removed) {
            return failKit(removed.error());
        }
        return KitInstallDisposition::installed;
    }
    return replaceActive(journal, priorToLKG, candidate);
}

KitResult<KitInstallDisposition> Installer::replaceActive(const KitInstaller::Journal& staged,
                                                          bool priorToLKG,
                                                          const Snapshot& candidate) {
    KitInstaller::Journal journal = staged;
    if (priorToLKG && fm.fileExists(journal.lkg)) {
        KitResult<void> stashed =
            KitInstaller::move(journal.lkg, journal.tombstone, Op::lkg, journal.lkg, fm);
        if (stashed) stashed = KitInstaller::synchronizeParents({journal.lkg, journal.tombstone});
        if (stashed) {
            journal.phase = "lkg-stashed";
            stashed = KitInstaller::persist(journal, destination);
        }
        if (!stashed) return failKit(stashed.error());
    }
    if (auto swapped = KitInstaller::swap(destination, journal.stage); !swapped) {
        return failKit(swapped.error());
    }

    std::string target = priorToLKG ? journal.lkg : journal.quarantine;
    journal.phase = "swapped";
    KitResult<void> step = KitInstaller::persist(journal, destination);
    if (step) step = KitInstaller::requireSnapshot(candidate, destination, Op::validate, fm, false);
    if (step) step = KitInstaller::move(journal.stage, target, Op::lkg, journal.stage, fm);
    if (step) step = KitInstaller::synchronizeParents({journal.stage, target});
    if (step) step = KitInstaller::removeRetiredLKG(journal, fm);
    if (step) step = KitInstaller::remove(KitInstaller::journalPath(destination), fm);
    if (!step) {
        // Puts the prior tree back while it is still at the stage; once it has moved on, the
        // exchange fails harmlessly for want of the stage.
        (void)KitInstaller::swap(destination, journal.stage);
        return failKit(step.error());
    }
    return priorToLKG ? KitInstallDisposition::refreshed : KitInstallDisposition::repaired;
}

}  // namespace

std::expected<KitInstallDisposition, KitInstallFailure> KitInstaller::install(
    const std::string& payloadPath, const std::string& destinationPath,
    const std::optional<KitReleaseIdentity>& expectedRelease,
    const std::optional<std::string>& expectedReleaseID,
    const std::optional<std::string>& expectedManifestSHA256, KitFileManager& fileManager,
    bool authenticatedRollbackRepair) {
    const std::string destination = normalizedDestination(destinationPath);
    Installer installer{payloadPath,
                        destination,
                        expectedRelease,
                        expectedReleaseID,
                        expectedManifestSHA256,
                        fileManager,
                        authenticatedRollbackRepair};
    auto result = installer.run();
    if (!result) return std::unexpected(result.error().orFailure(Op::manifest, payloadPath));
    return *result;
}

}  // namespace dudodozo
