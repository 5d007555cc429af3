// DeckReceiptStore: the deck's receipt namespace. For now only the rule for receipt
// identifiers, which also name operation records, certificates and pending history records, and
// the receipt store's view of one pending-history record. Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace dudodozo {

enum class DeckReceiptPendingHistoryStatus { present, absent, unreadable };
std::string_view toString(DeckReceiptPendingHistoryStatus status);

struct DeckReceiptStore {
    // 1 to 200 bytes, each an ASCII letter, digit, ".", "_" or "-"; not "." or ".." and not
    // beginning with ".".
    static bool isValidReceiptID(std::string_view text);
};

}  // namespace dudodozo
