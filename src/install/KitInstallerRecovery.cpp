// Recovery of an interrupted toolkit install or rollback from the journal beside the
// destination. The phase is never read: what lies at each path, compared with the snapshots the
// journal recorded, decides whether to finish forward, give back, swap back or withdraw.
#include "install/KitInstaller.h"
#include "platform/Crypto.h"
#include "platform/FsTree.h"
#include "platform/HexText.h"

namespace dudodozo {
namespace fs = platform::fs;

namespace {

using Op = KitInstallOperation;
using Snapshot = KitInstaller::ReleaseSnapshot;

constexpr const char* kDiffers = "release identity or exact manifest bytes differ";
constexpr const char* kNeither = "neither candidate nor validated predecessor can be recovered";

KitInstallFailure recoverFailure(const std::string& member, std::string detail) {
    return KitInstallFailure(Op::recover, member, std::move(detail));
}

KitInstallFailure keepCopies(const std::string& member, const char* opening) {
    return KitInstallFailure(Op::recover, member,
                             std::string(opening) + std::string(kKeepCopiesAdvice),
                             KitInstallFailure::RetentionReason::keepExistingCopies);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::optional<Snapshot> snapshotOf(const std::string& path, KitFileManager& fm) {
    return KitInstaller::validatedSnapshot(path, true, fm);
}

// Moves an item; a file manager error becomes (recover, source, its text).
KitResult<void> recoverMove(const std::string& source, const std::string& target,
                            KitFileManager& fm) {
    return KitInstaller::move(source, target, Op::recover, source, fm);
}

// Whether what lies at path is what remains of the recorded copy after an interrupted removal:
// every file still there is byte for byte the recorded release record or one of its listed
// members (incidental items aside). The inventory check has already refused any other name.
bool isPartlyRemovedCopy(const std::string& path, const Snapshot& recorded, KitFileManager& fm) {
    auto entries = fm.enumerateTree(path);
    if (!entries) return false;
    const auto& files = recorded.release.runtimeManifest.files;
    for (const auto& entry : *entries) {
        if (!entry.status.isRegular()) continue;
        auto bytes = fm.contents(path + "/" + entry.relativePath);
        if (!bytes) return false;
        std::string digest = platform::sha256Hex(*bytes);
        if (entry.relativePath == KitInstaller::kReleaseRecordName) {
            if (digest != recorded.manifestSHA256) return false;
            continue;
        }
        auto member = files.find(entry.relativePath);
        if (member == files.end()) {
            if (KitInstaller::isIncidental(entry.relativePath)) continue;
            return false;
        }
        if (member->second != KitPayloadMember{digest, kitMemberMode(entry.status.permissions())}) {
            return false;
        }
    }
    return true;
}

KitResult<void> giveBackFromRemoval(const KitInstaller::Journal& journal,
                                    const std::string& destination, KitFileManager& fm) {
    if (auto removed = KitInstaller::remove(journal.stage, fm); !removed) return removed;
    if (auto restored = KitInstaller::restoreRetiredLKG(journal, fm); !restored) return restored;
    return KitInstaller::remove(KitInstaller::journalPath(destination), fm);
}

KitResult<void> finishForward(const KitInstaller::Journal& journal, const std::string& destination,
                              KitFileManager& fm) {
    const std::string& target = journal.priorDisposition == KitInstaller::PriorDisposition::lkg
                                    ? journal.lkg
                                    : journal.quarantine;
    if (KitInstaller::isOccupied(journal.stage)) {
        if (!journal.prior || KitInstaller::isOccupied(target)) {
            return failKit(keepCopies(
                journal.stage, "corvantis cannot safely combine these retained toolkit copies."));
        }
        if (auto known = KitInstaller::requireKnownInventory(journal.stage, journal.prior->release,
                                                             Op::recover, fm);
            !known) {
            return known;
        }
        if (snapshotOf(journal.stage, fm) != journal.prior) {
            return failKit(recoverFailure(journal.stage, kDiffers));
        }
        if (auto moved = recoverMove(journal.stage, target, fm); !moved) return moved;
        if (auto synced = KitInstaller::synchronizeParents({journal.stage, target}); !synced) {
            return synced;
        }
    }
    if (journal.prior && snapshotOf(target, fm) != journal.prior) {
        return failKit(recoverFailure(target, kDiffers));
    }
    auto retired = journal.priorDisposition == KitInstaller::PriorDisposition::quarantine
                       ? KitInstaller::restoreRetiredLKG(journal, fm)
                       : KitInstaller::removeRetiredLKG(journal, fm);
    if (!retired) return retired;
    return KitInstaller::remove(KitInstaller::journalPath(destination), fm);
}

// A stage left behind may hold only what the candidate installs.
KitResult<void> requireKnownStage(const KitInstaller::Journal& journal, KitFileManager& fm) {
    if (!KitInstaller::isOccupied(journal.stage)) return {};
    return KitInstaller::requireKnownInventory(journal.stage, journal.candidate.release,
                                               Op::recover, fm);
}

KitResult<void> giveBack(const KitInstaller::Journal& journal, const std::string& destination,
                         KitFileManager& fm) {
    if (auto known = requireKnownStage(journal, fm); !known) return known;
    return giveBackFromRemoval(journal, destination, fm);
}

KitResult<void> swapBack(const KitInstaller::Journal& journal, const std::string& destination,
                         const std::string& journalFile, KitFileManager& fm) {
    if (!fm.fileExists(destination)) return failKit(recoverFailure(journalFile, kNeither));
    if (auto known = KitInstaller::requireKnownInventory(destination, journal.candidate.release,
                                                         Op::recover, fm);
        !known) {
        return known;
    }
    if (auto swapped = KitInstaller::swap(destination, journal.stage); !swapped) return swapped;
    if (snapshotOf(destination, fm) != journal.prior) {
        return failKit(recoverFailure(destination, kDiffers));
    }
    return giveBackFromRemoval(journal, destination, fm);
}

KitResult<void> withdrawFirstInstall(const KitInstaller::Journal& journal,
                                     const std::string& destination, KitFileManager& fm) {
    if (auto known = requireKnownStage(journal, fm); !known) return known;
    if (KitInstaller::isOccupied(journal.tombstone)) {
        return failKit(keepCopies(journal.tombstone,
                                  "An unexpected retained toolkit copy needs your attention."));
    }
    if (KitInstaller::isOccupied(destination)) {
        if (KitInstaller::isOccupied(journal.quarantine)) {
            return failKit(keepCopies(
                journal.quarantine,
                "corvantis found two toolkit copies and will not overwrite either one."));
        }
        auto names = fm.contentsOfDirectory(fs::deletingLastComponent(destination));
        if (!names) return failKit(names.error());
        std::string base = fs::lastComponent(destination);
        for (const auto& name : *names) {
            if (name == base + ".quarantine" || startsWith(name, base + ".quarantine-")) {
                return failKit(keepCopies(destination,
                                          "A previous toolkit recovery copy needs your attention "
                                          "before corvantis can make another."));
            }
        }
        if (auto known = KitInstaller::requireKnownInventory(destination, journal.candidate.release,
                                                             Op::recover, fm);
            !known) {
            return known;
        }
        if (auto moved = recoverMove(destination, journal.quarantine, fm); !moved) return moved;
        if (auto synced = KitInstaller::synchronizeParents({destination, journal.quarantine});
            !synced) {
            return synced;
        }
    }
    if (auto removed = KitInstaller::remove(journal.stage, fm); !removed) return removed;
    return KitInstaller::remove(KitInstaller::journalPath(destination), fm);
}

}  // namespace

std::expected<void, KitInstallFailure> KitInstaller::recover(const std::string& requestedPath,
                                                             KitFileManager& fm) {
    const std::string destinationPath = normalizedDestination(requestedPath);
    std::string lockPath = sharedLockPath(destinationPath);
    auto lock = AdvisoryLock::acquire(lockPath);
    if (!lock) return std::unexpected(lock.error().orFailure(Op::lock, lockPath));
    auto disposition = recoverUnlocked(destinationPath, fm);
    lock->release();
    if (!disposition)
        return std::unexpected(disposition.error().orFailure(Op::recover, destinationPath));
    if (*disposition == RecoveryDisposition::activeTreeWithdrawn) {
        return std::unexpected(recoverFailure(
            destinationPath,
            "corvantis kept an interrupted toolkit copy for recovery. Install the toolkit again "
            "to continue."));
    }
    return {};
}

KitResult<KitInstaller::RecoveryDisposition> KitInstaller::recoverUnlocked(
    const std::string& destination, KitFileManager& fm) {
    std::string journalFile = journalPath(destination);
    // A dangling link is something at the journal's name, refused when read, not a missing journal.
    if (!isOccupied(journalFile)) {
        if (fm.fileExists(fs::deletingLastComponent(journalFile))) {
            if (auto synced = synchronizeParents({journalFile}); !synced) {
                return failKit(synced.error());
            }
        }
        return RecoveryDisposition::settled;
    }
    auto bytes = readKitFile(journalFile, kMaxInstallJournalBytes);
    auto journal =
        bytes ? Journal::decode(*bytes) : platform::Result<Journal>(platform::fail(bytes.error()));
    if (!journal) {
        return failKit(
            recoverFailure(journalFile, "invalid install journal: " + journal.error().message));
    }
    std::string stagePrefix = destination + ".stage-";
    std::string token =
        startsWith(journal->stage, stagePrefix) ? journal->stage.substr(stagePrefix.size()) : "";
    if (journal->schema != 3 || journal->destination != destination ||
        !platform::isUUIDText(token, platform::HexCase::either) ||
        journal->lkg != lkgPath(destination) ||
        journal->tombstone != journal->lkg + ".retired-" + token ||
        journal->quarantine != quarantinePath(destination, token)) {
        return failKit(keepCopies(journalFile,
                                  "corvantis could not match this toolkit recovery record to its "
                                  "folders."));
    }

    auto settle = [&](KitResult<void> done,
                      RecoveryDisposition disposition) -> KitResult<RecoveryDisposition> {
        if (!done) {
            if (done.error().failure()) return failKit(done.error());
            return failKit(done.error().orFailure(Op::recover, journalFile));
        }
        return disposition;
    };
    auto atDestination = snapshotOf(destination, fm);
    if (atDestination == journal->candidate) {
        return settle(finishForward(*journal, destination, fm), RecoveryDisposition::settled);
    }
    if (journal->prior && atDestination == journal->prior) {
        return settle(giveBack(*journal, destination, fm), RecoveryDisposition::settled);
    }
    if (journal->prior && snapshotOf(journal->stage, fm) == journal->prior) {
        return settle(swapBack(*journal, destination, journalFile, fm),
                      RecoveryDisposition::settled);
    }
    if (!journal->prior) {
        return settle(withdrawFirstInstall(*journal, destination, fm),
                      RecoveryDisposition::activeTreeWithdrawn);
    }
    return failKit(recoverFailure(journalFile, kNeither));
}

KitResult<void> KitInstaller::removeRetiredLKG(const Journal& journal, KitFileManager& fm) {
    if (!isOccupied(journal.tombstone)) return {};
    if (!journal.retiredLKG) {
        return failKit(
            keepCopies(journal.tombstone, "corvantis cannot identify a retained toolkit copy."));
    }
    if (auto known =
            requireKnownInventory(journal.tombstone, journal.retiredLKG->release, Op::recover, fm);
        !known) {
        return known;
    }
    // A crash part-way through the removal below leaves part of the proven copy; finishing that
    // removal must not need the whole copy to be there.
    if (snapshotOf(journal.tombstone, fm) != journal.retiredLKG &&
        !isPartlyRemovedCopy(journal.tombstone, *journal.retiredLKG, fm)) {
        return failKit(recoverFailure(journal.tombstone, kDiffers));
    }
    return remove(journal.tombstone, fm);
}

KitResult<void> KitInstaller::restoreRetiredLKG(const Journal& journal, KitFileManager& fm) {
    if (fm.fileExists(journal.tombstone)) {
        if (fm.fileExists(journal.lkg)) {
            return failKit(
                recoverFailure(journal.lkg, "both LKG and its transaction tombstone exist"));
        }
        if (auto moved = recoverMove(journal.tombstone, journal.lkg, fm); !moved) return moved;
        if (auto synced = synchronizeParents({journal.tombstone, journal.lkg}); !synced)
            return synced;
    }
    if (journal.retiredLKGWasPresent) {
        if (!fm.fileExists(journal.lkg)) {
            return failKit(recoverFailure(journal.lkg, "recorded pre-transaction LKG is missing"));
        }
        if (journal.retiredLKG && snapshotOf(journal.lkg, fm) != journal.retiredLKG) {
            return failKit(recoverFailure(journal.lkg, kDiffers));
        }
    } else if (fm.fileExists(journal.lkg)) {
        return failKit(recoverFailure(journal.lkg, "an unrecorded LKG appeared during recovery"));
    }
    return {};
}

}  // namespace dudodozo
