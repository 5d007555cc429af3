// KitReleaseIdentity: the toolkit's release record, dudodozo-release.json, found at the root of
// every toolkit folder. It names the release, fixes the protocol ranges it pairs with and lists
// every payload file with its SHA-256 and mode. This program only reads it, recomputes its
// digests and compares; it never composes or edits one.
//
// Decoding is strict about types and ignores unknown keys: a missing required key or a value of
// the wrong JSON type makes the whole record unreadable; a null optional reads as absent.
// Immutable values: safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Json.h"

namespace dudodozo {

struct KitProtocolRange {
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool operator==(const KitProtocolRange&) const = default;
};

struct KitPairProtocol {
    KitProtocolRange shellServer;
    KitProtocolRange coordinatorABI;
    bool operator==(const KitPairProtocol&) const = default;
};

struct KitPayloadMember {
    std::string sha256;
    std::int64_t mode = 0;  // 420 (0644) or 493 (0755); anything else is refused by verification
    bool operator==(const KitPayloadMember&) const = default;
};

struct KitRuntimeManifest {
    std::int64_t schema = 0;
    std::map<std::string, KitPayloadMember> files;  // member path -> digest and mode
    bool operator==(const KitRuntimeManifest&) const = default;
};

struct KitReleaseComponents {
    std::optional<std::string> deckServeSHA256;
    std::string shellSourceABI;
    std::string templateContentSHA256;
    bool operator==(const KitReleaseComponents&) const = default;
};

struct KitReleaseIdentity {
    std::int64_t schema = 0;
    std::string channel;
    std::uint64_t releaseSequence = 0;
    KitPairProtocol pairProtocol;
    std::string payloadSHA256;
    KitRuntimeManifest runtimeManifest;
    std::optional<std::string> runtimeProfile;
    KitReleaseComponents components;
    std::string releaseID;

    bool operator==(const KitReleaseIdentity&) const = default;

    // The file table reduced to member path -> sha256.
    std::map<std::string, std::string> files() const;

    // On success the record. On failure an error naming the offending key.
    static platform::Result<KitReleaseIdentity> fromJSON(const platform::Json& json);
    static platform::Result<KitReleaseIdentity> decode(platform::ByteView bytes);
    // The record under its keys, optionals omitted when absent.
    platform::Json toJSON() const;
};

// The permission mode a member records for a file: 493 when any execute bit is set, else 420.
std::int64_t kitMemberMode(std::uint32_t permissionBits);

platform::Json toJSON(const KitPayloadMember& member);
platform::Json toJSON(const KitProtocolRange& range);

}  // namespace dudodozo
