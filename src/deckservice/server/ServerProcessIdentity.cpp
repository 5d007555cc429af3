#include "deckservice/server/ServerProcessIdentity.h"

namespace dudodozo {

std::string ServerProcessIdentity::diagnosticSummary() const {
    return "protocol " + std::to_string(protocolVersion) + " [" + std::to_string(protocolMin) +
           "-" + std::to_string(protocolMax) + "], release " + std::to_string(releaseSequence) +
           " " + releaseID + ", payload " + payloadSHA256 + ", manifest " + releaseManifestSHA256 +
           ", server SHA256 " + serverSHA256 + ", runtime " + runtimeVersion;
}

ServerIdentityRefusal ServerIdentityRefusal::selectedKit(std::string member, std::string detail) {
    ServerIdentityRefusal refusal;
    refusal.kind = Kind::selectedKit;
    refusal.member = std::move(member);
    refusal.reason = std::move(detail);
    return refusal;
}

ServerIdentityRefusal ServerIdentityRefusal::malformedPing(std::string detail) {
    ServerIdentityRefusal refusal;
    refusal.kind = Kind::malformedPing;
    refusal.reason = std::move(detail);
    return refusal;
}

ServerIdentityRefusal ServerIdentityRefusal::incompatible(ServerProcessIdentity expected,
                                                          ServerProcessIdentity running) {
    ServerIdentityRefusal refusal;
    refusal.kind = Kind::incompatible;
    refusal.expected = std::move(expected);
    refusal.running = std::move(running);
    return refusal;
}

std::string ServerIdentityRefusal::code() const {
    switch (kind) {
        case Kind::selectedKit:
            return "selected-kit-identity-unavailable";
        case Kind::malformedPing:
            return "server-identity-missing";
        case Kind::incompatible:
            return "server-identity-mismatch";
    }
    return "server-identity-missing";
}

std::string ServerIdentityRefusal::detail() const {
    switch (kind) {
        case Kind::selectedKit:
            return "selected kit cannot identify " + member + ": " + reason;
        case Kind::malformedPing:
            return "running server returned an unusable /ping identity: " + reason;
        case Kind::incompatible:
            return "selected kit: " + expected.diagnosticSummary() +
                   "\nrunning process: " + running.diagnosticSummary();
    }
    return reason;
}

bool ServerIdentityRefusal::operator==(const ServerIdentityRefusal& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::selectedKit:
            return member == other.member && reason == other.reason;
        case Kind::malformedPing:
            return reason == other.reason;
        case Kind::incompatible:
            return expected == other.expected && running == other.running;
    }
    return false;
}

ServerProbeResult ServerProbeResult::verified(std::vector<std::string> decks,
                                              ServerProcessIdentity identity,
                                              std::map<std::string, std::string> deckPathSHA256) {
    ServerProbeResult result;
    result.kind = Kind::verified;
    result.decks = std::move(decks);
    result.identity = std::move(identity);
    result.deckPathSHA256 = std::move(deckPathSHA256);
    return result;
}

ServerProbeResult ServerProbeResult::refused(ServerIdentityRefusal refusal) {
    ServerProbeResult result;
    result.kind = Kind::refused;
    result.refusal = std::move(refusal);
    return result;
}

bool ServerProbeResult::operator==(const ServerProbeResult& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::verified:
            return decks == other.decks && identity == other.identity &&
                   deckPathSHA256 == other.deckPathSHA256;
        case Kind::refused:
            return refusal == other.refusal;
        case Kind::unreachable:
            return true;
    }
    return false;
}

}  // namespace dudodozo
