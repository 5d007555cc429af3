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
    KitResult<Snapshot> readCandidate();
    KitResult<void> admitOrdering(const Snapshot& candidate,
                                  const std::optional<Snapshot>& installed,
                                  const std::optional<KitReleaseIdentity>& claimed);
    KitResult<KitInstaller::Journal> planJournal(const Snapshot& candidate,
                                                 const std::optional<Snapshot>& installed,
                                                 bool occupied, bool priorToLKG);
    KitResult<void> preflight(bool occupied, const std::string& lkg, bool lkgOccupied,
                              const std::optional<Snapshot>& lastKnownGood, bool priorToLKG);
    KitResult<KitInstallDisposition> installIntoEmpty(const KitInstaller::Journal& journal,
                                                      const Snapshot& candidate);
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
    auto candidate = readCandidate();
    if (!candidate) return failKit(candidate.error());

    // What is at the destination.
    auto installed = KitInstaller::validatedSnapshot(destination, true, fm);
    auto claimed = KitInstaller::installedOrderingClaim(destination);
    bool occupied = KitInstaller::isOccupied(destination);
    bool sameReleaseRepair = installed && installed->release == candidate->release &&
                             installed->manifestSHA256 != candidate->manifestSHA256;
    if (installed == *candidate) return KitInstallDisposition::unchanged;
    if (auto admitted = admitOrdering(*candidate, installed, claimed); !admitted) {
        return failKit(admitted.error());
    }
    bool priorToLKG = installed && !sameReleaseRepair;
    auto journal = planJournal(*candidate, installed, occupied, priorToLKG);
    if (!journal) return failKit(journal.error());

    // Staging.
    if (auto staged = KitInstaller::stageCandidate(payload, *journal, fm); !staged) {
        return failKit(staged.error());
    }
    if (!occupied) return installIntoEmpty(*journal, *candidate);
    return replaceActive(*journal, priorToLKG, *candidate);
}

// The candidate: the payload's release record, matching the compiled identity when one is
// expected, and a payload that validates against it.
KitResult<Snapshot> Installer::readCandidate() {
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
    auto recordBytes =
        readKitFile(payload + "/" + KitInstaller::kReleaseRecordName, kMaxKitRecordBytes);
    if (!recordBytes) return failKit(recordBytes.error());
    std::string h = KitInstaller::manifestDigest(*recordBytes);
    if (expectedManifestSHA256 && *expectedManifestSHA256 != h) {
        return failKit(manifestFailure("candidate manifest bytes do not match compiled identity"));
    }
    Snapshot candidate{c, h};
    if (auto valid = KitInstaller::validate(payload, c, fm, false); !valid) {
        return failKit(valid.error().orFailure(Op::validate, payload));
    }
    return candidate;
}

// An authenticated rollback repair only replaces a missing or invalid copy with exactly the
// compiled release; otherwise the candidate may not go back behind the active ordering claim
// nor share its sequence.
KitResult<void> Installer::admitOrdering(const Snapshot& candidate,
                                         const std::optional<Snapshot>& installed,
                                         const std::optional<KitReleaseIdentity>& claimed) {
    const KitReleaseIdentity& c = candidate.release;
    const std::string& h = candidate.manifestSHA256;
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
    return {};
}

// Names and the LKG: the transaction's stage, tombstone and quarantine names, the last known
// good copy (which the candidate may not go back behind), the preflight of the existing
// folders, and the journal of the staged install.
KitResult<KitInstaller::Journal> Installer::planJournal(const Snapshot& candidate,
                                                        const std::optional<Snapshot>& installed,
                                                        bool occupied, bool priorToLKG) {
    const KitReleaseIdentity& c = candidate.release;
    auto token = KitInstaller::makeToken();
    if (!token) return failKit(token.error());
    std::string lkg = KitInstaller::lkgPath(destination);
    bool lkgOccupied = KitInstaller::isOccupied(lkg);
    auto lastKnownGood = KitInstaller::validatedSnapshot(lkg, true, fm);
    if (lastKnownGood) {
        const auto& l = lastKnownGood->release;
        if (c.releaseSequence < l.releaseSequence && !authenticatedRollbackRepair) {
            return failKit(manifestFailure("downgrade-refused: LKG sequence " +
                                           std::to_string(l.releaseSequence) + " is newer"));
        }
        if (c.releaseSequence == l.releaseSequence &&
            (l != c || lastKnownGood->manifestSHA256 != candidate.manifestSHA256)) {
            return failKit(manifestFailure("release-sequence-collision-with-LKG"));
        }
    }
    if (auto checked = preflight(occupied, lkg, lkgOccupied, lastKnownGood, priorToLKG); !checked) {
        return failKit(checked.error());
    }

    KitInstaller::Journal journal;
    journal.schema = 3;
    journal.phase = "staged";
    journal.kind = KitInstaller::TransactionKind::install;
    journal.destination = destination;
    journal.stage = KitInstaller::stagePath(destination, *token);
    journal.lkg = lkg;
    journal.tombstone = KitInstaller::retiredLKGPath(destination, *token);
    journal.quarantine = KitInstaller::quarantinePath(destination, *token);
    journal.candidate = candidate;
    journal.prior = installed;
    journal.priorDisposition = priorToLKG ? KitInstaller::PriorDisposition::lkg
                                          : KitInstaller::PriorDisposition::quarantine;
    journal.retiredLKG = lastKnownGood;
    journal.retiredLKGWasPresent = lkgOccupied;
    return journal;
}

// Preflight of existing folders: the active copy and the LKG hold only what a release may hold,
// and no earlier transaction left a copy that this one would have to overwrite.
KitResult<void> Installer::preflight(bool occupied, const std::string& lkg, bool lkgOccupied,
                                     const std::optional<Snapshot>& lastKnownGood,
                                     bool priorToLKG) {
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
    return {};
}

// A first install: the stage becomes the destination, proven, and the journal goes.
KitResult<KitInstallDisposition> Installer::installIntoEmpty(const KitInstaller::Journal& journal,
                                                             const Snapshot& candidate) {
    const std::string& stage = journal.stage;
    if (auto moved = KitInstaller::move(stage, destination, Op::swap, destination, fm); !moved) {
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
    if (auto removed = KitInstaller::remove(KitInstaller::journalPath(destination), fm); !removed) {
        return failKit(removed.error());
    }
    return KitInstallDisposition::installed;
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
