// Helpers shared by the files of DeckReceiptStore. Internal to the store.
#pragma once

#include <expected>
#include <string>

#include "store/deck/DeckReceiptStore.h"

namespace dudodozo::receiptstore {

inline std::unexpected<DeckReceiptStoreError> failure(DeckReceiptStoreFailure::Kind kind,
                                                      std::string message = {}) {
    return std::unexpected(
        DeckReceiptStoreError(DeckReceiptStoreFailure::make(kind, std::move(message))));
}

inline std::unexpected<DeckReceiptStoreError> admissionFailure(
    DeckWebTurnAdmission::Failure failure) {
    return std::unexpected(DeckReceiptStoreError(failure));
}

}  // namespace dudodozo::receiptstore
