// Native web turns: an AI web chat's reply applied to the open deck as one native content write.
// Before the write may touch the deck, the core proves that the turn is the one the web-chat side
// was issued a ticket for, that nobody started it, and that the page-side preflight of the same
// edit succeeds; then it moves the turn's entry in the deck's admission ledger from issued to
// started, exactly once, while the writer fence is held. After the write landed, the turn's
// settlement binds it to the transaction, history step and git commit that carried it.
//
// REQUIRES (every function): the engine's thread; the admission and the receipt proof run inside
// the fenced write, which holds the runtime-sync read lock and the content publication fence.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/WebLLMProblem.h"
#include "platform/Json.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckWebTurnAdmission.h"
#include "store/history/DeckContentOperationWALV3.h"
#include "store/history/DeckContentWALTurnSettlement.h"
#include "store/source/CoordinatorDeckFiles.h"
#include "store/source/CoordinatorRefusals.h"

namespace dudodozo::CoordinatorCore {

class Engine;

// The web-chat controller's ownership of one turn attempt (or of its terminal return).
class CoordinatorWebTurnOwnership {
  public:
    virtual ~CoordinatorWebTurnOwnership() = default;
    // The turn, without a native attempt.
    virtual DeckContentWALTurnBinding binding() const = 0;
    virtual std::optional<DeckWebTurnAdmission::Ticket> expectedTicket() const = 0;
    // False for a terminal ownership: it never starts a turn.
    virtual bool permitsIssue() const = 0;
    // Fails, with why, when the ownership's deck context, realm or command has moved on.
    virtual std::expected<void, std::string> validateCurrent() const = 0;
};

// A native web turn that starts with this write.
struct NativeWebTurnStart {
    std::shared_ptr<const CoordinatorWebTurnOwnership> ownership;
    DeckWebTurnAdmission::Ticket ticket;
    DeckContentWALTurnBinding proposalBinding;  // the ownership's binding
    DeckContentWALTurnBinding contentBinding;   // with the ticket's native attempt
};

// Why a turn could not be admitted, or its receipts proven: the ledger's conflict, the ownership's
// own error, a binding that breaks its rules, the receipt store's error, or a problem the page's
// preflight found in the reply.
struct NativeWebTurnFailure {
    std::variant<DeckWebTurnAdmission::Failure, std::string, DeckContentOperationWALV3Failure,
                 DeckReceiptStoreError, WebLLMProblem>
        value = DeckWebTurnAdmission::Failure::conflict;

    static NativeWebTurnFailure conflict() { return {}; }
    const WebLLMProblem* problem() const { return std::get_if<WebLLMProblem>(&value); }
    std::string description() const;
};

template <class T>
using NativeWebTurnResult = std::expected<T, NativeWebTurnFailure>;

// The deck's receipt store for a captured root, its pending-history answers taken from the
// engine's write store.
std::expected<DeckReceiptStore, DeckReceiptStoreFailure> makeReceiptStore(
    Engine& engine, const ReceiptRootAuthority& authority);

// Proves that the start's ownership is current and its own, that the deck root is the turn's,
// that no operation is outstanding and that the ledger holds the start's ticket in `state`, twice
// around a re-check; answers the receipt store bound to the proven root. Writes nothing.
NativeWebTurnResult<DeckReceiptStore> nativeWebTurnReceiptsUnderWriterFence(
    Engine& engine, const NativeWebTurnStart& start, const std::string& deckPath,
    DeckWebTurnAdmission::State state);

// Admits the turn the body carries for the ownership and moves its ledger entry from issued to
// started, exactly once; the page-side preview of the same turn runs first, with the ledger
// re-read around it. A conflict found before the transition leaves the ledger untouched.
// REQUIRES: the runtime-sync lock and the content publication fence.
NativeWebTurnResult<NativeWebTurnStart> startNativeWebTurnUnderWriterFence(
    Engine& engine, const std::string& deckPath, const std::string& operation,
    const std::string& slug, const platform::Json& body,
    const std::shared_ptr<const CoordinatorWebTurnOwnership>& ownership);

// The settlement of a landed operation that carries a turn: the history step that settled it,
// the digests of what it left and the commit that holds exactly that content. The refusals are
// CoordinatorNativeDerivedFailure reasons ("The exact native turn settlement is absent or
// expired.", ...).
std::expected<DeckContentWALTurnSettlement, std::string> makeAgentTurnSettlement(
    Engine& engine, const DeckContentOperationWALV3& operation, const DeckFiles& files);

}  // namespace dudodozo::CoordinatorCore
