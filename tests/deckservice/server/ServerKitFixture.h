// Fixture toolkits for the local deck server: a toolkit folder with a consistent release record
// and kit manifest, laid out as the build lays out the bundle's kit, and the compiled release
// identity an application built with that toolkit would carry. The server script is the real
// toolkit/deck-serve.py unless a test replaces it, so real servers run from these kits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "deckservice/server/ServerIdentityHandshake.h"
#include "platform/Json.h"

namespace dudodozo::testing {

// The source of toolkit/deck-serve.py.
std::string deckServeSource();

struct ServerKitSpec {
    std::uint64_t sequence = 1;
    std::string channel = "stable";
    std::string templateVersion = "1";
    std::pair<int, int> shellServer{1, 1};
    std::pair<int, int> coordinatorABI{1, 1};
    // path -> (content, executable). Paths are the release record's keys, written as given.
    std::map<std::string, std::pair<std::string, bool>> files = {
        {"deck-serve.py", {deckServeSource(), true}},
        {"template/deck-runtime.js", {"// runtime\n", false}},
        {"README.md", {"fixture kit\n", false}},
    };
};

struct ServerKit {
    std::string root;
    CompiledReleaseIdentity compiled;
    platform::Json record;
};

// Writes the toolkit into folder (created when missing).
ServerKit writeServerKit(const std::string& folder, const ServerKitSpec& spec = {});

// Replaces the kit's release record with `record` as given (no digest recomputed) and answers the
// compiled identity that matches the new bytes and the record's values.
ServerKit rewriteRecord(const ServerKit& kit, const platform::Json& record);

// The compiled identity that matches a release record and its bytes.
CompiledReleaseIdentity compiledFor(const platform::Json& record, const std::string& bytes);

// The canonical digest form: compact, keys in byte order, "/" unescaped.
std::string canonicalSHA256(const platform::Json& value);

}  // namespace dudodozo::testing
