// NativeRuntimeVerifier: which toolkit template members a deck served by the application itself
// (the "mac" runtime profile) receives.
#pragma once

#include <string_view>

namespace dudodozo {

struct NativeRuntimeVerifier {
    // False for "kit-manifest.json" and for authoring leftovers of the Python toolkit (a
    // "__pycache__" component, or an extension py, pyc or pyo in any letter case); true otherwise.
    static bool includesNativeTemplateMember(std::string_view name);
};

}  // namespace dudodozo
