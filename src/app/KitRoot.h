// KitRoot: where the application finds the toolkit it uses. Computed afresh at every call, so a
// changed environment or user default counts at once; whether the folder really holds a toolkit
// is for the caller to find out.
#pragma once

#include <string>

namespace dudodozo {

struct KitRoot {
    // The install root when the build locks it; otherwise DUDODOZO_ROOT when not empty, else the
    // user default "kitRoot" when not empty, else the folder holding the application bundle, or
    // the one above it, when it holds "deck-serve.py", else the install root.
    static std::string resolve();
};

}  // namespace dudodozo
