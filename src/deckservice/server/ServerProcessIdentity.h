// The identity of a local deck server build, and the outcomes of checking one: why a server (or
// the selected toolkit) is refused, and what one probe of the server found.
//
// Plain values: safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dudodozo {

// What a deck server reports about itself, and what the selected toolkit says a matching server
// must report. Two servers are the same build only when every field agrees.
struct ServerProcessIdentity {
    std::int64_t protocolVersion = 0;
    std::int64_t protocolMin = 0;
    std::int64_t protocolMax = 0;
    std::string serverSHA256;    // of the bytes of deck-serve.py
    std::string runtimeVersion;  // "version" of the kit manifest
    std::int64_t releaseSequence = 0;
    std::string releaseID;
    std::string payloadSHA256;
    std::string releaseManifestSHA256;  // of the bytes of the release file

    // Every field in full, for the mismatch text: "protocol 1 [1-1], release 3 <id>, payload
    // <digest>, manifest <digest>, server SHA256 <digest>, runtime <version>".
    std::string diagnosticSummary() const;

    bool operator==(const ServerProcessIdentity&) const = default;
};

// Why a server, or the selected toolkit, is not accepted.
struct ServerIdentityRefusal {
    enum class Kind {
        selectedKit,    // "selected-kit-identity-unavailable": a toolkit file is at fault
        malformedPing,  // "server-identity-missing": the /ping reply is unusable
        incompatible,   // "server-identity-mismatch": the server is another build
    };
    Kind kind = Kind::malformedPing;
    std::string member;  // selectedKit: the toolkit file at fault, relative to the toolkit root
    std::string reason;  // selectedKit and malformedPing: what is wrong
    ServerProcessIdentity expected;  // incompatible
    ServerProcessIdentity running;   // incompatible

    static ServerIdentityRefusal selectedKit(std::string member, std::string detail);
    static ServerIdentityRefusal malformedPing(std::string detail);
    static ServerIdentityRefusal incompatible(ServerProcessIdentity expected,
                                              ServerProcessIdentity running);

    std::string code() const;
    // selectedKit: "selected kit cannot identify <member>: <detail>"; malformedPing: "running
    // server returned an unusable /ping identity: <detail>"; incompatible: "selected kit:
    // <summary>" and "running process: <summary>" on two lines.
    std::string detail() const;

    // Equality by case and payload: fields a case does not carry take no part.
    bool operator==(const ServerIdentityRefusal& other) const;
};

// The outcome of one /ping.
struct ServerProbeResult {
    enum class Kind { verified, refused, unreachable };
    Kind kind = Kind::unreachable;
    // verified: the served slugs in the server's order, the identity it reported and each slug's
    // canonical folder path digest.
    std::vector<std::string> decks;
    ServerProcessIdentity identity;
    std::map<std::string, std::string> deckPathSHA256;
    // refused
    std::optional<ServerIdentityRefusal> refusal;

    static ServerProbeResult verified(std::vector<std::string> decks,
                                      ServerProcessIdentity identity,
                                      std::map<std::string, std::string> deckPathSHA256);
    static ServerProbeResult refused(ServerIdentityRefusal refusal);
    static ServerProbeResult unreachable() { return {}; }

    bool operator==(const ServerProbeResult& other) const;
};

}  // namespace dudodozo
