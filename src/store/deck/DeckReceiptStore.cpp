#include "store/deck/DeckReceiptStore.h"

#include <cerrno>
#include <cmath>

#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "store/deck/DeckReceiptStoreInternal.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Json;
using Failure = DeckReceiptStoreFailure;
using Kind = DeckReceiptStoreFailure::Kind;
using receiptstore::failure;

constexpr std::size_t kReadPiece = 65'536;

std::optional<std::string> stringAt(const Json& object, const char* key) {
    return platform::stringMember(object, key);
}

// The "code" of an object member, when the member is an object holding a string code.
std::optional<std::string> codeOf(const Json& row, const char* key) {
    auto member = row.find(key);
    if (member == row.end() || !member->is_object()) return std::nullopt;
    return stringAt(*member, "code");
}

}  // namespace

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

std::optional<DeckReceiptPendingHistoryStatus> parseDeckReceiptPendingHistoryStatus(
    std::string_view text) {
    if (text == "present") return DeckReceiptPendingHistoryStatus::present;
    if (text == "absent") return DeckReceiptPendingHistoryStatus::absent;
    if (text == "unreadable") return DeckReceiptPendingHistoryStatus::unreadable;
    return std::nullopt;
}

std::string DeckReceiptStoreFailure::code() const {
    switch (kind) {
        case Kind::invalidRoot:
            return "receipt-root-invalid";
        case Kind::unsafeNamespace:
            return "receipt-namespace-unsafe";
        case Kind::invalidReceiptID:
            return "receipt-id-invalid";
        case Kind::unsafeLeaf:
            return "receipt-leaf-unsafe";
        case Kind::receiptChanged:
            return "receipt-leaf-changed";
        case Kind::malformedReceipt:
            return "receipt-malformed";
        case Kind::unknownWriter:
            return "receipt-writer-unknown";
        case Kind::pendingHistoryUnsafe:
            return "receipt-history-unsafe";
        case Kind::publicationConflict:
            return "receipt-publication-conflict";
        case Kind::persistence:
            return "receipt-persistence-failed";
        case Kind::rootChanged:
            return "receipt-root-changed";
        case Kind::namespaceChanged:
            return "receipt-namespace-changed";
        case Kind::invalidRetentionLimit:
            return "receipt-retention-invalid";
    }
    return "receipt-persistence-failed";
}

std::string DeckReceiptStoreFailure::description() const {
    switch (kind) {
        case Kind::rootChanged:
            return "the canonical deck root changed during receipt access";
        case Kind::namespaceChanged:
            return "the receipt namespace changed during receipt access";
        case Kind::invalidRetentionLimit:
            return "the receipt retention limit must not be negative";
        default:
            return message;
    }
}

std::vector<Json> DeckReceiptSnapshot::publicRows() const {
    std::vector<Json> out;
    for (const Json& row : rows) {
        if (DeckWebTurnAdmission::isAuthority(row)) continue;
        Json visible = Json::object();
        for (const auto& [key, value] : row.items()) {
            if (!key.starts_with("_")) visible[key] = value;
        }
        out.push_back(std::move(visible));
    }
    return out;
}

bool DeckReceiptStore::isValidReceiptID(std::string_view text) {
    if (text.empty() || text.size() > maximumReceiptIDBytes || text.front() == '.') return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::string, DeckReceiptStoreFailure> DeckReceiptStore::canonicalRootFor(
    const std::string& path) {
    auto resolved = fs::realPath(path);
    if (!resolved) {
        return std::unexpected(
            Failure::make(Kind::invalidRoot,
                          "cannot resolve receipt root: " + fs::errorText(resolved.error().code)));
    }
    return *resolved;
}

bool DeckReceiptStore::isIgnorableFinderMetadata(std::string_view name,
                                                 const fs::FileStatus& info) {
    return name == ".DS_Store" && info.isRegular() && info.linkCount == 1 &&
           info.owner == fs::realUserId() && (info.mode & 0022) == 0;
}

bool DeckReceiptStore::isTerminalContentSupersededReceipt(const Json& row,
                                                          std::string_view receiptID) {
    if (!row.is_object()) return false;
    if (stringAt(row, "receiptID") != receiptID || stringAt(row, "writer") != "native") {
        return false;
    }
    auto source = stringAt(row, "source");
    bool sourceSettled = source == "saved";
    if (source == "refused") {
        auto ok = row.find("ok");
        sourceSettled = stringAt(row, "sourceRecovery") == "superseded" &&
                        stringAt(row, "error") == "content-superseded" && ok != row.end() &&
                        ok->is_boolean() && !ok->get<bool>();
    }
    if (!sourceSettled) return false;
    if (stringAt(row, "derived") != "failed" || stringAt(row, "history") != "failed") return false;
    for (const char* key : {"derivedFailure", "historyFailure"}) {
        auto member = row.find(key);
        if (member == row.end() || !member->is_object()) return false;
        if (stringAt(*member, "code") != "content-superseded" ||
            stringAt(*member, "receiptID") != receiptID) {
            return false;
        }
    }
    return true;
}

bool DeckReceiptStore::isCleanupSuccessorAuthority(const Json& row) {
    return row.is_object() &&
           (row.contains("_operationWALAuthority") || row.contains("_operationHandoffClaim") ||
            row.contains("_sourceWALV5Authority"));
}

bool DeckReceiptStore::hasRecentHistoryInvalidation(const Json& row) {
    return row.is_object() && row.contains("_recentHistoryInvalidation");
}

DeckReceiptStore::LeafIdentity DeckReceiptStore::LeafIdentity::of(const fs::FileStatus& status) {
    return {status.device, status.inode, status.size, status.modified, status.changed};
}

DeckReceiptStore::NativeEnrollmentPublication DeckReceiptStore::NativeEnrollmentPublication::make(
    DeckWebTurnAdmission::Envelope envelope, platform::ByteView data,
    const fs::FileStatus& namespaceStatus) {
    return {std::move(envelope), platform::sha256Hex(data), namespaceStatus.device,
            namespaceStatus.inode};
}

DeckReceiptResult<DeckReceiptStore::DirectoryRevision> DeckReceiptStore::directoryRevision(
    int directoryFD) {
    auto status = fs::fstat(directoryFD);
    if (!status || !status->isDirectory()) return failure(Kind::namespaceChanged);
    return DirectoryRevision{status->modified, status->changed};
}

DeckReceiptResult<> DeckReceiptStore::validateNamespaceDescriptor(int rootFD, int directoryFD) {
    auto opened = fs::fstat(directoryFD);
    auto named = fs::statAt(rootFD, std::string(directoryName));
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != named->device || opened->inode != named->inode) {
        return failure(Kind::namespaceChanged);
    }
    return {};
}

DeckReceiptResult<platform::Bytes> DeckReceiptStore::readAll(int fd, const std::string& name) {
    platform::Bytes bytes;
    std::vector<std::uint8_t> piece(kReadPiece);
    for (;;) {
        auto n = fs::readSome(fd, piece);
        if (!n) {
            return failure(Kind::unsafeLeaf,
                           "cannot read receipt " + name + ": " + fs::errorText(n.error().code));
        }
        if (*n == 0) return bytes;
        if (bytes.size() + *n > maximumReceiptBytes) {
            return failure(Kind::unsafeLeaf,
                           "receipt " + name + " exceeds the bounded authority size");
        }
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

DeckReceiptResult<> DeckReceiptStore::writeAll(int fd, platform::ByteView data) {
    if (data.empty()) return {};
    if (auto written = fs::writeAll(fd, data); !written) {
        return failure(Kind::persistence, "cannot write receipt staging bytes: " +
                                              fs::errorText(written.error().code));
    }
    return {};
}

DeckReceiptResult<std::optional<std::string>> DeckReceiptStore::pendingHistoryReceiptID(
    const Json& row, const std::string& receiptID) {
    if (!row.is_object() || stringAt(row, "writer") != "native" ||
        stringAt(row, "history") != "failed") {
        return std::optional<std::string>();
    }
    auto historyFailure = row.find("historyFailure");
    if (historyFailure == row.end() || !historyFailure->is_object() ||
        !historyFailure->contains("receiptID")) {
        return std::optional<std::string>();
    }
    if (stringAt(*historyFailure, "receiptID") != receiptID) {
        return failure(Kind::malformedReceipt,
                       "receipt " + receiptID + " has mismatched pending-history identity");
    }
    if (codeOf(row, "derivedFailure") == "content-superseded" ||
        codeOf(row, "historyFailure") == "content-superseded") {
        if (isTerminalContentSupersededReceipt(row, receiptID)) return std::optional<std::string>();
        return failure(Kind::malformedReceipt,
                       "receipt " + receiptID + " has incomplete supersession authority");
    }
    return std::optional<std::string>(receiptID);
}

DeckReceiptResult<double> DeckReceiptStore::receiptUpdatedAt(const Json& row,
                                                             const std::string& receiptID) {
    if (!row.is_object()) return 0.0;
    auto value = row.find("updatedAt");
    if (value == row.end()) return 0.0;
    if (!value->is_number() || value->is_boolean()) {
        return failure(Kind::malformedReceipt,
                       "receipt " + receiptID + " has an invalid update time");
    }
    double time = value->get<double>();
    if (!std::isfinite(time)) {
        return failure(Kind::malformedReceipt,
                       "receipt " + receiptID + " has an invalid update time");
    }
    return time;
}

DeckReceiptResult<> DeckReceiptStore::validateTarget(int directoryFD, const std::string& name,
                                                     const Record* existing) {
    auto status = fs::statAt(directoryFD, name);
    if (existing) {
        if (!status || !status->isRegular() || !(LeafIdentity::of(*status) == existing->identity)) {
            return failure(Kind::publicationConflict,
                           "receipt " + name + " changed before same-id publication");
        }
        return {};
    }
    if (status || status.error().code != ENOENT) {
        return failure(Kind::publicationConflict,
                       "receipt " + name + " appeared before create-only publication");
    }
    return {};
}

bool DeckReceiptStore::recordOrder(const Record& a, const Record& b) {
    if (a.updatedAt != b.updatedAt) return a.updatedAt < b.updatedAt;
    return a.receiptID < b.receiptID;
}

}  // namespace dudodozo
