#include "store/transaction/FileStoreTypes.h"

#include <set>

#include <unistd.h>

namespace dudodozo {

using WritePrecondition = FileStoreTypes::WritePrecondition;

WritePrecondition WritePrecondition::exact(std::uint64_t device, std::uint64_t inode,
                                           std::string sha256) {
    return {Kind::exact, device, inode, std::move(sha256), 0};
}

WritePrecondition WritePrecondition::exact(std::uint64_t device, std::uint64_t inode,
                                           std::string sha256, std::uint16_t permissions) {
    return {Kind::exactPermissions, device, inode, std::move(sha256), permissions};
}

bool WritePrecondition::operator==(const WritePrecondition& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::absent:
        case Kind::unconstrained:
            return true;
        case Kind::exact:
            return device == other.device && inode == other.inode && sha256 == other.sha256;
        case Kind::exactPermissions:
            return device == other.device && inode == other.inode && sha256 == other.sha256 &&
                   permissions == other.permissions;
    }
    return false;
}

bool FileStoreTypes::FileMutation::operator==(const FileMutation& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::delete_:
            return true;
        case Kind::write:
            return bytes == other.bytes;
        case Kind::writeWithPermissions:
            return bytes == other.bytes && permissions == other.permissions;
    }
    return false;
}

FileStoreTypes::MutationRootAuthority::~MutationRootAuthority() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileStoreTypes::MutationDirectorySession::~MutationDirectorySession() {
    std::set<int> closed;
    for (const auto& [path, fd] : descriptors) {
        if (fd >= 0 && closed.insert(fd).second) ::close(fd);
    }
}

std::string_view toString(FileStoreTypes::SourceState state) {
    return state == FileStoreTypes::SourceState::saved ? "saved" : "refused";
}

std::string_view toString(FileStoreTypes::HistoryState state) {
    switch (state) {
        case FileStoreTypes::HistoryState::recorded:
            return "recorded";
        case FileStoreTypes::HistoryState::pending:
            return "pending";
        case FileStoreTypes::HistoryState::disabled:
            return "disabled";
        case FileStoreTypes::HistoryState::failed:
            return "failed";
    }
    return "failed";
}

std::string_view toString(FileStoreTypes::PendingHistoryStatus status) {
    switch (status) {
        case FileStoreTypes::PendingHistoryStatus::present:
            return "present";
        case FileStoreTypes::PendingHistoryStatus::absent:
            return "absent";
        case FileStoreTypes::PendingHistoryStatus::unreadable:
            return "unreadable";
    }
    return "unreadable";
}

std::string_view toString(FileStoreTypes::FileMutationAction action) {
    return action == FileStoreTypes::FileMutationAction::write ? "write" : "delete";
}

std::optional<FileStoreTypes::FileMutationAction> parseFileMutationAction(std::string_view text) {
    if (text == "write") return FileStoreTypes::FileMutationAction::write;
    if (text == "delete") return FileStoreTypes::FileMutationAction::delete_;
    return std::nullopt;
}

std::string_view toString(FileStoreTypes::OperationHandoffPhase phase) {
    switch (phase) {
        case FileStoreTypes::OperationHandoffPhase::source:
            return "source";
        case FileStoreTypes::OperationHandoffPhase::derived:
            return "derived";
        case FileStoreTypes::OperationHandoffPhase::residual:
            return "residual";
    }
    return "";
}

std::optional<FileStoreTypes::OperationHandoffPhase> parseOperationHandoffPhase(
    std::string_view text) {
    using P = FileStoreTypes::OperationHandoffPhase;
    for (P p : {P::source, P::derived, P::residual}) {
        if (toString(p) == text) return p;
    }
    return std::nullopt;
}

std::string_view toString(FileStoreTypes::OperationHandoffAggregate aggregate) {
    switch (aggregate) {
        case FileStoreTypes::OperationHandoffAggregate::landed:
            return "landed";
        case FileStoreTypes::OperationHandoffAggregate::contentChanged:
            return "content-changed";
        case FileStoreTypes::OperationHandoffAggregate::superseded:
            return "superseded";
    }
    return "";
}

std::optional<FileStoreTypes::OperationHandoffAggregate> parseOperationHandoffAggregate(
    std::string_view text) {
    using A = FileStoreTypes::OperationHandoffAggregate;
    for (A a : {A::landed, A::contentChanged, A::superseded}) {
        if (toString(a) == text) return a;
    }
    return std::nullopt;
}

std::string_view toString(FileStoreTypes::OperationHandoffDisposition disposition) {
    using D = FileStoreTypes::OperationHandoffDisposition;
    switch (disposition) {
        case D::landed:
            return "landed";
        case D::overtakenAfterMovement:
            return "overtaken-after-movement";
        case D::supersededBeforeMovement:
            return "superseded-before-movement";
        case D::supersededAfterMovement:
            return "superseded-after-movement";
        case D::notMoved:
            return "not-moved";
    }
    return "";
}

std::optional<FileStoreTypes::OperationHandoffDisposition> parseOperationHandoffDisposition(
    std::string_view text) {
    using D = FileStoreTypes::OperationHandoffDisposition;
    for (D d : {D::landed, D::overtakenAfterMovement, D::supersededBeforeMovement,
                D::supersededAfterMovement, D::notMoved}) {
        if (toString(d) == text) return d;
    }
    return std::nullopt;
}

}  // namespace dudodozo
