// Recovery of interrupted operations before an operation touches a deck.
//
// The store's own interrupted transaction and the receipts' pending history are recovered here.
// Finishing, superseding or retiring an interrupted operation record is not built yet: until it
// is, a deck whose operation log holds any record is reported as not recovered, so that no write
// lands over an operation whose outcome is still open.
#include <cerrno>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/history/CoordinatorResidual.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/history/RecentHistoryStore.h"
#include "store/source/CoordinatorRuntimeSync.h"

namespace dudodozo::CoordinatorCore {

namespace fs = platform::fs;

bool Engine::recoverOutstanding(const std::string& deckPath) {
    checkThread();
    auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
    if (!lock) return false;
    auto fence = store_->acquireContentPublicationFence(deckPath);
    if (!fence) return false;
    return recoverOutstandingUnderRuntimeBoundary(deckPath, std::nullopt);
}

bool Engine::recoverOutstandingUnderRuntimeBoundary(
    const std::string& deckPath, const std::optional<ReceiptRootAuthority>& receiptAuthority) {
    checkThread();
    // 1. Nothing can have been written on a volume that cannot save.
    if (!DeckVolumeSupport::canSave(deckPath)) return true;
    // 2. The local deck server still moves a publication.
    if (coordinatorPendingServerMovement(deckPath)) return false;
    // 3. The operations folder, when present, is a readable folder.
    const std::string operations =
        deckPath + "/" + std::string(FileStore::operationWALDirectoryName);
    if (auto status = fs::statAt(AT_FDCWD, operations); !status) {
        if (status.error().code != ENOENT) return false;
    } else {
        if (!status->isDirectory()) return false;
        auto folder = fs::open(operations, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!folder || !platform::fs::enumerateDirectory(folder->get())) return false;
    }
    // 4. The store's interrupted transaction. A prepared export publication stays blocked until
    //    its recovery identity can be computed, which keeps the deck refused meanwhile.
    auto recovered = store_->recoverTransaction(deckPath, std::nullopt);
    if (!recovered.completed) return false;
    // 5. Receipts whose history was pending.
    auto authority = receiptAuthority ? receiptAuthority : captureReceiptRootAuthority(deckPath);
    if (!authority) return false;
    auto probe = [this, deckPath](const std::string& receiptID, std::uint64_t device,
                                  std::uint64_t inode) {
        auto word = store_->pendingHistoryStatus(deckPath, receiptID, {device, inode});
        return parseDeckReceiptPendingHistoryStatus(word).value_or(
            DeckReceiptPendingHistoryStatus::unreadable);
    };
    auto receipts =
        DeckReceiptStore::make(authority->path, authority->device, authority->inode, probe);
    if (!receipts) {
        log("native receipt recovery refused: " + receipts.error().description());
        return false;
    }
    if (auto snapshot = receipts->recoverPendingHistory(); !snapshot) {
        const auto& error = snapshot.error();
        log("native receipt recovery refused: " +
            (error.isAdmission ? std::string("the web-turn admission ledger is unreadable")
                               : error.store.description()));
        return false;
    }
    // 6. Operation records.
    auto snapshot = store_->operationWALSnapshot(deckPath);
    if (snapshot.kind != FileStore::OperationWALSnapshot::Kind::records) return false;
    recoveryOperationRecords += static_cast<std::int64_t>(snapshot.records.size());
    // Residual records are settled here; the others wait for their own recovery.
    for (const auto& record : snapshot.records) {
        auto parsed = platform::parseJson(platform::toString(record.data));
        if (!parsed || platform::stringMember(*parsed, "kind") != "residual") continue;
        auto operation = decodeDurableResidualOperation(*parsed, record.authority.receiptID);
        if (!operation) continue;
        (void)recoverResidualOperation(*this, deckPath, *operation, record.authority,
                                       record.certificates);
    }
    snapshot = store_->operationWALSnapshot(deckPath);
    if (snapshot.kind != FileStore::OperationWALSnapshot::Kind::records) return false;
    if (!snapshot.records.empty()) {
        log("native recovery left " + std::to_string(snapshot.records.size()) +
            " interrupted operation record(s) in place: finishing them is not available yet");
        return false;
    }
    // 7. The recent slide history, as the deck now stands; its failures do not matter here.
    if (auto root = DeckSourceSnapshot::canonicalRootFor(deckPath)) {
        if (auto source = DeckSourceSnapshot::capture(*root)) {
            if (auto text = source->text()) {
                if (auto recent = RecentHistoryStore::open(deckPath, source->name)) {
                    (void)recent->recover(*text);
                }
            }
        }
    }
    return true;
}

}  // namespace dudodozo::CoordinatorCore
