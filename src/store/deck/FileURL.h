// FileURL: the file addresses ("file:///…") by which a deck page names the file it was loaded
// from. The application builds them from paths and compares a claimed address with a bound file
// by path, and only for a plain file address: one with a query or a fragment names no file
// exactly. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dudodozo::fileurl {

// "file://" followed by the absolute path, each byte outside the unreserved characters and "/"
// written as %XX (upper-case hexadecimal).
std::string fromPath(std::string_view absolutePath);

// The decoded path of a file address: scheme "file" (any case), an empty or "localhost"
// authority, an absolute path, and neither "?" nor "#". None for anything else, for a malformed
// %-escape, and for a path that decodes to a NUL.
std::optional<std::string> path(std::string_view url);

}  // namespace dudodozo::fileurl
