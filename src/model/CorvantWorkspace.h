// CorvantWorkspace: the photo-story workspace. Only what the deck history needs of it lives here
// so far: the deck-relative paths of a story's own history metadata.
//
// Immutable after first use; safe from any thread.
#pragma once

#include <set>
#include <string>

namespace dudodozo {

struct CorvantWorkspace {
    // The photo path show and the photo timeline document: files under history management that
    // are not pictures. Built once on first use.
    static const std::set<std::string>& historyMetadataPaths() {
        static const std::set<std::string> paths{"assets/cvn-photo-paths.json",
                                                 "assets/cvn-timeline.json"};
        return paths;
    }
};

}  // namespace dudodozo
