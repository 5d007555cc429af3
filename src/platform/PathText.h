// Shape checks for relative paths written as text, before any of them reaches the file system.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dudodozo::platform {

// True when every component of path, split at any character of separators, is a name: not
// empty, not "." and not "..". An empty path, a leading, trailing or doubled separator all make
// an empty component, so they answer false. Nothing else (length, NUL, case) is checked.
bool hasOnlyNamedComponents(std::string_view path, std::string_view separators = "/");

// The components of path between "/" separators, without the empty ones that leading, trailing
// and doubled separators make ("/a//b/" gives a, b).
std::vector<std::string> pathComponents(std::string_view path);

// The components of path between "/" separators, keeping every empty one ("/a//b/" gives "", a,
// "", b, ""; "" gives one empty component): for checks that refuse empty components.
std::vector<std::string> pathComponentsKeepingEmpty(std::string_view path);

// The longest file name the local file systems hold (NAME_MAX).
inline constexpr std::size_t kMaxComponentBytes = 255;

// A rule for the relative paths one kind of record or request may name. Every rule refuses an
// empty path, a NUL byte anywhere, and an empty, "." or ".." component (so also an absolute path
// and a trailing or doubled separator); the fields say what else it refuses. Callers keep their
// rule as a constant beside the check that applies it.
struct PathRule {
    enum class Backslash {
        ordinary,   // a character like any other
        separator,  // separates components as "/" does
        refused,    // refuses the path wherever it stands
    };
    // The longest accepted path in bytes; 0 puts no bound on the length.
    std::size_t maxBytes = 0;
    Backslash backslash = Backslash::ordinary;
    // The longest accepted component in bytes; 0 puts no bound on it. A rule for paths that
    // reach the file system uses kMaxComponentBytes: no local file system holds a longer name.
    std::size_t maxComponentBytes = 0;

    bool accepts(std::string_view path) const;
};

}  // namespace dudodozo::platform
