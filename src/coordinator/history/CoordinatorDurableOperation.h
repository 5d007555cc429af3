// The durable record of a fenced content operation (versions 1 and 2 of the operation log's
// content record): every source and derived file the operation writes with its full new text and
// digest, the identity of every predecessor it replaces, the deck source it was computed from, its
// history message and whether it is checked in. The writer (CoordinatorCore::Engine::
// prepareOperation) publishes version 2 before anything moves; crash recovery reads records back
// with decodeDurableOperation, which refuses every record that is not internally consistent.
//
// Paths an operation deletes (a blank review removes "review.md") are listed under "deletedPaths"
// (version 2 only), each with the exact claim of the file it removes.
//
// Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"
#include "store/FileStore.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/source/CoordinatorDerivedOutputs.h"

namespace dudodozo::CoordinatorCore {

// The deck source an operation was computed from (a claim without permissions) and the digest of
// the source as the operation leaves it.
struct OperationSourceAuthority {
    DeckSourceClaim predecessor;
    std::string savedSHA256;
    bool operator==(const OperationSourceAuthority&) const = default;
};

// A selected-source file name: non-empty, not "." or "..", no "/", "\" or NUL, beginning "deck",
// ending ".html", and neither "deck-presented.html" nor "deck-handout.html".
bool validOperationSourceName(std::string_view name);

// The record's "sourceAuthority": seven strings "path", "rootDevice", "rootInode",
// "predecessorDevice", "predecessorInode", "predecessorSHA256", "savedSHA256".
platform::Json encodeOperationSourceAuthority(const DeckSourceClaim& predecessor,
                                              const std::string& savedSHA256);
// None unless exactly those seven members, a valid source name, four decimal numbers and two
// digests.
std::optional<OperationSourceAuthority> decodeOperationSourceAuthority(const platform::Json& value);

// {"kind": "absent"} or {"kind": "exact", "device", "inode", "sha256"}; none for any other
// precondition (one that carries permissions, or places no constraint).
std::optional<platform::Json> encodeContentClaim(const FileStore::WritePrecondition& claim);
// The reverse: exactly one of the two forms, else none.
std::optional<FileStore::WritePrecondition> decodeResidualPrecondition(const platform::Json& value);

struct DurableOperation {
    int version = 2;
    std::string receiptID;
    std::string phase;  // "prepared", "source-saved", "derived-saved"
    std::vector<std::string> sourcePaths;
    std::map<std::string, std::string> sourceSHA256;
    std::map<std::string, std::string> sourceFiles;
    std::vector<std::string> derivedPaths;
    std::map<std::string, std::string> derivedSHA256;
    std::map<std::string, std::string> derivedFiles;
    std::vector<std::string> deletedPaths;
    std::optional<OperationSourceAuthority> sourceAuthority;
    std::optional<std::map<std::string, FileStore::WritePrecondition>> predecessorClaims;
    std::string message;
    bool commit = true;
    std::optional<DerivedFailure> derivedFailure;
    bool operator==(const DurableOperation&) const = default;
};

// The record read back from its parsed object under the name the operation log holds it by;
// none when any rule fails (see the implementation for the rules, in order).
std::optional<DurableOperation> decodeDurableOperation(const platform::Json& record,
                                                       const std::string& name);

// What the writer hands the landing: the claims it captured (its write preconditions) and the
// authority under which the operation log published the record.
struct PreparedContentOperation {
    std::map<std::string, FileStore::WritePrecondition> predecessorClaims;
    FileStore::OperationWALAuthority authority;
    bool operator==(const PreparedContentOperation&) const = default;
};

}  // namespace dudodozo::CoordinatorCore
