// Test toolkits: writes a toolkit folder with a consistent release record, as the build's release
// tooling would, so that a test can shape releases (sequence, files, profile) freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "install/KitInstaller.h"
#include "platform/Json.h"

namespace dudodozo::testing {

struct KitSpec {
    std::uint64_t sequence = 1;
    std::string channel = "stable";
    std::optional<std::string> runtimeProfile;  // absent: served through deck-serve.py
    std::string templateVersion = "1";
    // path -> (content, executable). deck-serve.py is added for the default profile when absent.
    std::map<std::string, std::pair<std::string, bool>> files = {
        {"README.md", {"kit readme\n", false}},
        {"kit-sync.py", {"print('sync')\n", true}},
        {"template/deck.css", {"body { margin: 0 }\n", false}},
        {"starter/deck.html", {"<section class=\"slide\" data-id=\"a\"></section>\n", false}},
    };
    // Extra top-level keys written into the record (not part of any digest).
    platform::Json extraRecordKeys = platform::Json::object();
};

// Writes the toolkit into folder (which may exist) and answers its snapshot.
KitInstaller::ReleaseSnapshot writeKit(const std::string& folder, const KitSpec& spec = {});

// The record a spec describes, with every digest filled in.
KitReleaseIdentity identityFor(const KitSpec& spec, const std::string& folder);

// Rewrites folder's release record from the identity (digests recomputed unless told not to),
// with the given formatting; answers the new manifest digest.
std::string writeRecord(const std::string& folder, const KitReleaseIdentity& identity,
                        bool pretty = false,
                        const platform::Json& extraKeys = platform::Json::object());

// Recomputes payload and release digests of an identity after a test edited it.
void resign(KitReleaseIdentity& identity);

// The names in folder: what an install, rollback or recovery left beside the toolkit.
inline std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

}  // namespace dudodozo::testing
