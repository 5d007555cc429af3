// The terminal receipt of a unified-history operation that another writer overtook.
#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/history/CoordinatorOperationClaims.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Phase = FileStore::OperationHandoffPhase;

bool Engine::finishUnifiedHistorySupersession(
    const std::string& deckPath, const DeckContentOperationWALV3& operation,
    const FileStore::OperationWALAuthority& authority,
    const std::vector<FileStore::OperationHandoffCertificateRecord>& certificates,
    const std::optional<std::string>& terminalDisposition, const std::string& detail) {
    checkThread();
    if (operation.receiptID != authority.receiptID ||
        operation.root.device != authority.rootDevice ||
        operation.root.inode != authority.rootInode) {
        return false;
    }
    const Json failure = {{"code", "content-superseded"},
                          {"message", lastCharacters(detail)},
                          {"receiptID", operation.receiptID}};
    const Json publicBody = {{"ok", false},
                             {"receiptID", operation.receiptID},
                             {"writer", "native"},
                             {"source", "refused"},
                             {"sourceRecovery", "superseded"},
                             {"error", "content-superseded"},
                             {"derived", "failed"},
                             {"derivedFailure", failure},
                             {"history", "failed"},
                             {"historyFailure", failure}};
    const std::vector<Phase> expected = operation.derivedMutations.empty()
                                            ? std::vector<Phase>{Phase::source}
                                            : std::vector<Phase>{Phase::source, Phase::derived};
    auto bound = bindOperationReceiptAuthority(publicBody, authority, certificates, expected,
                                               terminalDisposition);
    if (!bound) return false;
    const FileStore::StableRootIdentity root{operation.root.device, operation.root.inode};
    auto [published, persisted] = publishReceipt(deckPath, *bound, root);
    if (!persisted) return false;
    std::vector<FileStore::OperationHandoffCertificateAuthority> retiring;
    for (const auto& certificate : certificates)
        retiring.push_back(certificate.authority);
    if (!store_->retireOperationWAL(deckPath, authority, retiring)) return false;
    return finalizeOperationReceipt(deckPath, publicBody, authority);
}

}  // namespace dudodozo::CoordinatorCore
