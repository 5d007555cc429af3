#include "store/transaction/FileStoreTypes.h"

#include <set>

#include <unistd.h>

namespace dudodozo {

using WritePrecondition = FileStore::WritePrecondition;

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

bool FileStore::FileMutation::operator==(const FileMutation& other) const {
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

FileStore::MutationRootAuthority::~MutationRootAuthority() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileStore::MutationDirectorySession::~MutationDirectorySession() {
    std::set<int> closed;
    for (const auto& [path, fd] : descriptors) {
        if (fd >= 0 && closed.insert(fd).second) ::close(fd);
    }
}

std::string_view toString(FileStore::SourceState state) {
    return state == FileStore::SourceState::saved ? "saved" : "refused";
}

std::string_view toString(FileStore::HistoryState state) {
    switch (state) {
        case FileStore::HistoryState::recorded:
            return "recorded";
        case FileStore::HistoryState::pending:
            return "pending";
        case FileStore::HistoryState::disabled:
            return "disabled";
        case FileStore::HistoryState::failed:
            return "failed";
    }
    return "failed";
}

std::string_view toString(FileStore::PendingHistoryStatus status) {
    switch (status) {
        case FileStore::PendingHistoryStatus::present:
            return "present";
        case FileStore::PendingHistoryStatus::absent:
            return "absent";
        case FileStore::PendingHistoryStatus::unreadable:
            return "unreadable";
    }
    return "unreadable";
}

std::string_view toString(FileStore::FileMutationAction action) {
    return action == FileStore::FileMutationAction::write ? "write" : "delete";
}

std::optional<FileStore::FileMutationAction> parseFileMutationAction(std::string_view text) {
    if (text == "write") return FileStore::FileMutationAction::write;
    if (text == "delete") return FileStore::FileMutationAction::delete_;
    return std::nullopt;
}

std::string_view toString(FileStore::OperationHandoffPhase phase) {
    switch (phase) {
        case FileStore::OperationHandoffPhase::source:
            return "source";
        case FileStore::OperationHandoffPhase::derived:
            return "derived";
        case FileStore::OperationHandoffPhase::residual:
            return "residual";
    }
    return "";
}

std::optional<FileStore::OperationHandoffPhase> parseOperationHandoffPhase(std::string_view text) {
    using P = FileStore::OperationHandoffPhase;
    for (P p : {P::source, P::derived, P::residual}) {
        if (toString(p) == text) return p;
    }
    return std::nullopt;
}

std::string_view toString(FileStore::OperationHandoffAggregate aggregate) {
    switch (aggregate) {
        case FileStore::OperationHandoffAggregate::landed:
            return "landed";
        case FileStore::OperationHandoffAggregate::contentChanged:
            return "content-changed";
        case FileStore::OperationHandoffAggregate::superseded:
            return "superseded";
    }
    return "";
}

std::optional<FileStore::OperationHandoffAggregate> parseOperationHandoffAggregate(
    std::string_view text) {
    using A = FileStore::OperationHandoffAggregate;
    for (A a : {A::landed, A::contentChanged, A::superseded}) {
        if (toString(a) == text) return a;
    }
    return std::nullopt;
}

std::string_view toString(FileStore::OperationHandoffDisposition disposition) {
    using D = FileStore::OperationHandoffDisposition;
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

std::optional<FileStore::OperationHandoffDisposition> parseOperationHandoffDisposition(
    std::string_view text) {
    using D = FileStore::OperationHandoffDisposition;
    for (D d : {D::landed, D::overtakenAfterMovement, D::supersededBeforeMovement,
                D::supersededAfterMovement, D::notMoved}) {
        if (toString(d) == text) return d;
    }
    return std::nullopt;
}

}  // namespace dudodozo
