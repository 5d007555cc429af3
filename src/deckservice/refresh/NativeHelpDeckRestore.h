// NativeHelpDeckRestore: puts the help deck's shipped content back. For now only the entry the
// first-run set-up uses exists, and the example marks it writes are not shipped by this toolkit
// release: the call reports that, and the set-up carries on without them.
#pragma once

#include <optional>
#include <string>

namespace dudodozo {

struct NativeHelpDeckRestore {
    // A restore failure, named by a kebab-case code.
    struct Failure {
        std::string code;
    };

    // Writes the toolkit release's example marks into the deck's private marks file.
    // On success nothing; on failure the restore failure.
    static std::optional<Failure> installShippedMarks(const std::string& kitRoot,
                                                      const std::string& deckRoot);
};

}  // namespace dudodozo
