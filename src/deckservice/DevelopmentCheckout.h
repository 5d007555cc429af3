// DevelopmentCheckout: recognises an application bundle built inside a toolkit source checkout,
// whose toolkit is then that checkout rather than an installed copy.
#pragma once

#include <optional>
#include <string>

namespace dudodozo {

struct DevelopmentCheckout {
    // The folder holding the bundle, or the one above it (tried second), when that folder holds
    // both ".git" and "deck-serve.py"; nothing otherwise. The install root plays no part.
    static std::optional<std::string> root(const std::string& bundlePath,
                                           const std::string& installRoot);
};

}  // namespace dudodozo
