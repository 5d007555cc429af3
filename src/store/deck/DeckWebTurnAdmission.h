// DeckWebTurnAdmission: the ledger of AI web turns that may write a deck. For each web-chat
// session it holds at most one admission ticket and the state of that ticket (issued, started,
// not started, applied). The ledger is one JSON envelope stored in the deck's receipt namespace
// as the receipt "webllm-admission-v1" under the row key "_webLLMAdmission"; storing, locking and
// the compare-and-swap on the ledger's cursor are the receipt store's (DeckReceiptStore).
//
// This type owns everything that touches no file: the envelope format, its validation, the
// canonical encoding, the conversion between envelope and receipt row, and applying(), the only
// way the ledger changes. All members are pure functions of their arguments (applying() also
// draws a random attempt identifier) and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace dudodozo {

struct DeckWebTurnAdmission {
    static constexpr std::string_view receiptID = "webllm-admission-v1";
    static constexpr std::string_view privateKey = "_webLLMAdmission";
    static constexpr std::string_view schema = "dudodozo.web-turn-admission.v1";
    static constexpr std::string_view writer = "native";
    static constexpr std::size_t maximumBytes = 655360;  // the whole row, sorted-keys JSON
    static constexpr std::size_t maximumSessions = 64;
    static constexpr std::size_t maximumEntryBytes = 8192;  // one entry, canonical encoding
    static constexpr std::uint64_t maximumCounter = 9007199254740991ull;  // 2^53 - 1
    static constexpr std::size_t maximumPictures = 20;

    enum class State { issued, started, notStarted, applied };
    static std::string toString(State state);
    static std::optional<State> parseState(std::string_view text);

    // What a turn is bound to.
    struct Binding {
        std::string sessionID;                           // identifier
        std::string turnID;                              // identifier
        std::string deckID;                              // digest
        std::string proposalSHA256;                      // digest
        std::map<std::string, std::string> assetSHA256;  // picture file name -> digest, <= 20
        bool operator==(const Binding&) const = default;
    };

    struct Ticket {
        std::string rootDevice;  // decimal, the envelope's
        std::string rootInode;   // decimal, the envelope's
        std::string rootEpoch;   // canonical UUID, the envelope's
        std::string generation;  // decimal, 1 to highWater, unique in the envelope
        std::string attemptID;   // canonical UUID, unique in the envelope
        Binding binding;
        bool operator==(const Ticket&) const = default;
    };

    struct Entry {
        Ticket ticket;
        State state = State::issued;
        bool operator==(const Entry&) const = default;
    };

    // One exact version of the ledger; transitions are planned against it.
    struct Cursor {
        std::string rootEpoch;
        std::string version;
        std::string highWater;
        bool operator==(const Cursor&) const = default;
    };

    struct Envelope {
        std::string schema;
        std::string rootDevice;  // decimal, at least 1
        std::string rootInode;   // decimal, at least 1
        std::string deckID;      // rootDigest of the deck's canonical root
        std::string rootEpoch;   // canonical UUID chosen at enrollment
        std::string version;     // decimal, 1 to 2^64 - 1, greater than highWater
        std::string highWater;   // decimal, 0 to 2^53 - 1: the last generation issued
        std::map<std::string, Entry> sessions;  // session id -> entry, at most 64

        Cursor cursor() const { return {rootEpoch, version, highWater}; }
        bool operator==(const Envelope&) const = default;
    };

    struct Mutation {
        enum class Kind {
            issue,
            start,
            revokeIssued,
            reaffirmNotStarted,
            recordApplied,
            reaffirmApplied,
            retireAcknowledged,
            reaffirmAcknowledgedRetirement,
        };
        Kind kind = Kind::start;
        Binding binding;               // issue only
        std::optional<Ticket> ticket;  // the ticket; for issue, the previous ticket if any

        static Mutation issue(Binding binding, std::optional<Ticket> previous) {
            return {Kind::issue, std::move(binding), std::move(previous)};
        }
        static Mutation with(Kind kind, Ticket ticket) { return {kind, {}, std::move(ticket)}; }
    };

    enum class Failure {
        invalid,           // a value, the envelope or the row breaks a rule
        missing,           // (the receipt store) no namespace or no ledger receipt
        conflict,          // a mutation's precondition does not hold
        capacity,          // an issue for a new session finds 64 sessions
        counterExhausted,  // the version or the high-water mark cannot advance
    };
    template <class T = void>
    using Result = std::expected<T, Failure>;

    // 1 to 96 characters of a-z, 0-9 and "-", not starting with "-".
    static bool identifier(std::string_view text);
    // A canonical lower-case UUID: 36 bytes, 8-4-4-4-12 hexadecimal digits a-f.
    static bool uuid(std::string_view text);
    // 64 lower-case hexadecimal digits.
    static bool digest(std::string_view text);
    // Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
    static std::string rootDigest(std::string_view text);
    // The value of a canonical decimal (no sign, no leading zero) at most `maximum`, and not 0
    // unless `zero`; invalid otherwise.
    static Result<std::uint64_t> integer(std::string_view text, std::uint64_t maximum, bool zero);

    static Result<> validate(const Binding& binding);
    static Result<> validate(const Envelope& envelope);

    // Compact JSON, keys in ascending byte order at every level: the canonical encoding that the
    // entry size bound, the row and callers' digests rely on.
    static std::string encoded(const Entry& entry);
    static std::string encoded(const Envelope& envelope);
    static platform::Json toJSON(const Entry& entry);
    static platform::Json toJSON(const Envelope& envelope);

    // The receipt row of a valid envelope: "receiptID", "writer" and "_webLLMAdmission" (no
    // "updatedAt"; the receipt store adds it).
    static Result<platform::Json> row(const Envelope& envelope);
    // The envelope of a receipt row. Invalid when the row has other keys than the four allowed,
    // names another receipt or writer, or when the stored ledger is not exactly what its envelope
    // encodes to (an extra key at any depth, a value of another type), is too large, or breaks a
    // rule.
    static Result<Envelope> decode(const platform::Json& row);
    // Whether the row carries a ledger at all ("_webLLMAdmission", whatever its value).
    static bool isAuthority(const platform::Json& row);

    // The envelope after one mutation; the input is never changed. Every success advances
    // "version" by one; an issue also advances "highWater" and draws a fresh attempt UUID.
    static Result<Envelope> applying(const Mutation& mutation, const Envelope& envelope);
};

}  // namespace dudodozo
