// DeckContext: the identity of one opening of one deck in the window, and DeckReleaseBinding, the
// toolkit release that deck runs with. Plain immutable values: a change of any of these facts
// needs a new context (and a new epoch). Compared field by field; copied freely between threads.
#pragma once

#include <cstdint>
#include <string>

namespace dudodozo {

struct DeckReleaseBinding {
    std::int64_t releaseSequence = 0;
    std::string releaseID;
    std::string payloadSHA256;
    std::string releaseManifestSHA256;
    std::string runtimeVersion;

    bool operator==(const DeckReleaseBinding&) const = default;
};

struct DeckContext {
    std::int64_t epoch = 0;           // the context authority's epoch when it was handed out
    std::string slug;                 // the deck's registry slug
    std::string registeredPath;       // the deck folder path as the registry records it
    std::string canonicalRoot;        // the resolved canonical root folder
    std::string canonicalPathSHA256;  // digest of the canonical path
    std::string kitRoot;              // the folder of the runtime kit the deck is served with
    DeckReleaseBinding release;

    bool operator==(const DeckContext&) const = default;
};

}  // namespace dudodozo
