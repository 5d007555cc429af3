// The steps of FileStoreHandoffPublication that only its own source files (and their tests) use;
// not part of the store's interface.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/publication/FileStoreHandoffPublication.h"

namespace dudodozo::FileStore {

// The certificate the probe found, or why none can be used.
struct ExistingOperationHandoffCertificate {
    enum class Kind { present, absent, unsafe };
    Kind kind = Kind::unsafe;
    std::optional<OperationHandoffCertificateRecord> record;  // present only
};

// Publishes the certificate for the journal's request with these targets (or answers the one
// already published for it).
std::optional<OperationHandoffCertificateRecord> publishOperationHandoffCertificate(
    const std::string& deckPath, const MutationJournal& journal,
    OperationHandoffAggregate aggregate, const std::vector<OperationHandoffTargetRecord>& targets);

// Looks for the requested certificate before publishing one.
ExistingOperationHandoffCertificate probeOperationHandoffCertificate(
    const std::string& deckPath, const MutationJournal& journal, OperationHandoffTerminal terminal);

// The aggregate and targets of a terminal handoff, from the journal's frozen targets.
std::optional<std::pair<OperationHandoffAggregate, std::vector<OperationHandoffTargetRecord>>>
makeOperationHandoffTargets(const std::string& deckPath, const MutationJournal& journal,
                            OperationHandoffTerminal terminal);

// The certificate belongs to the journal's request and transaction and its targets are the
// journal's frozen targets for this terminal kind.
bool operationHandoffTargetsMatchJournal(const OperationHandoffCertificateRecord& certificate,
                                         const MutationJournal& journal,
                                         OperationHandoffTerminal terminal);

}  // namespace dudodozo::FileStore
