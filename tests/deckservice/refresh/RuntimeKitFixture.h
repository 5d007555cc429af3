// Fixture toolkits and decks for the runtime verifier, the runtime publisher and the help deck: a
// toolkit folder with a consistent kit manifest and release record (the server fixture's layout),
// decks that carry a kit's runtime with its stamp, and small file helpers.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "deckservice/server/ServerKitFixture.h"
#include "platform/Json.h"

namespace dudodozo::testing {

// path -> (content, executable), kit-relative.
using KitFiles = std::map<std::string, std::pair<std::string, bool>>;

struct RuntimeKit {
    std::string root;
    std::string releaseSHA256;  // SHA-256 of the release record's bytes
    platform::Json record;
};

// A small runtime: a page runtime, a style sheet in a folder, an executable helper and the
// language table.
KitFiles defaultRuntimeFiles();

// Writes the toolkit into folder (created when missing), with template version `version`.
RuntimeKit writeRuntimeKit(const std::string& folder, const KitFiles& files = defaultRuntimeFiles(),
                           const std::string& version = "1");

// Rewrites the kit's release record as given (digests not recomputed) and answers the new digest.
std::string rewriteRelease(RuntimeKit& kit, const platform::Json& record);

// Copies the kit's template members that a deck carries into deck (created when missing), with
// their modes, and writes the stamp ".dudodozo.json" naming them.
void installRuntime(const RuntimeKit& kit, const std::string& deck);

// The stamp text for a version and member tables, with sorted keys.
std::string stampText(const std::string& version, const std::map<std::string, std::string>& files,
                      const std::map<std::string, int>& modes);

std::string sha256Text(const std::string& text);

// Writes a file (parents created) with the given permission bits.
void writeFile(const std::filesystem::path& path, const std::string& content, int mode = 0644);
// The permission bits of a file.
int modeOf(const std::filesystem::path& path);

}  // namespace dudodozo::testing
