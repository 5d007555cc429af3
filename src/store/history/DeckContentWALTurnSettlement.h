// DeckContentWALTurnSettlement: the closed record that settles an AI web-chat turn once its
// content has landed: the turn, the transaction that carried it, the deck root, the history edge,
// the digest of every file the turn left, the commit message and the commit holding the result.
// "edit" settles a turn applied to an existing deck; "draft" the creation of a new deck from a web
// prompt, whose digests can be recomputed from the record alone.
//
// Callers store dictionary() as "_webLLMSettlement" in the turn's receipt and take the SHA-256 of
// encoded() as the settlement's proof digest; the encoding is canonical and deterministic.
// Immutable value; safe to share between threads.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "store/history/DeckContentOperationWALV3.h"

namespace dudodozo {

struct DeckContentWALTurnSettlement {
    static constexpr std::size_t maximumEncodedBytes = platform::kMiB;

    std::string kind;  // "edit" or "draft"
    DeckContentWALTurnBinding binding;
    std::string transactionID;
    DeckContentWALRootIdentity root;
    std::string settlementID;
    std::string sourceManifestID;
    std::string targetManifestID;
    std::string settlementSHA256;
    std::map<std::string, std::string> targetSHA256;  // path to digest or "missing"
    std::string message;
    std::string commit;

    // The rules of the record, in order (invalidHistorySettlement unless the binding names
    // another root: invalidRootIdentity).
    WALResult<void> validate() const;
    // Validates, then the canonical JSON bytes (oversizedRecord beyond 1048576).
    WALResult<std::string> encoded() const;
    // encoded() parsed back into a JSON object.
    WALResult<platform::Json> dictionary() const;

    // A refusal of the record, or (refusal absent) an error of the JSON layer for a mistyped
    // member, described by jsonError.
    struct DecodeFailure {
        std::optional<DeckContentOperationWALV3Failure> refusal;
        std::string jsonError;
    };
    static std::expected<DeckContentWALTurnSettlement, DecodeFailure> decode(
        const platform::Json& object);

    // The record's JSON object, without checks (digests of a draft are computed over parts of it).
    platform::Json toJSON() const;

    bool operator==(const DeckContentWALTurnSettlement&) const = default;
};

}  // namespace dudodozo
