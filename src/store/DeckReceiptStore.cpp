#include "store/DeckReceiptStore.h"

namespace dudodozo {

std::string_view toString(DeckReceiptPendingHistoryStatus status) {
    switch (status) {
        case DeckReceiptPendingHistoryStatus::present:
            return "present";
        case DeckReceiptPendingHistoryStatus::absent:
            return "absent";
        case DeckReceiptPendingHistoryStatus::unreadable:
            return "unreadable";
    }
    return "unreadable";
}

bool DeckReceiptStore::isValidReceiptID(std::string_view text) {
    if (text.empty() || text.size() > 200 || text.front() == '.') return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace dudodozo
