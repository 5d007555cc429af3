// paths: the user's standard folders and the path texts of the home folder.
//
// The standard folders are the XDG base folders of Linux, standing in for the macOS ones:
// applicationSupport for Library/Application Support, logs for Library/Logs, caches for
// Library/Caches, applications for /Applications. Code asks these functions; it never spells a
// macOS folder itself. Paths that live in the home folder itself ("~/dudodozo", "~/Decks") stay
// as written and reach the home folder through expandTilde.
//
// An XDG variable counts only when it holds an absolute path: unset, empty or relative values
// are ignored and the default below the home folder is used, as the XDG rules ask.
//
// Every folder function creates the folder it answers when it is missing, together with any
// missing parent, each with mode 0700 (a fresh account may lack even ~/.config). A folder that
// exists already keeps its mode.
//
// Thread safety: every function may be called from any thread. The environment is read at each
// call, never cached.
#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"

namespace dudodozo::platform::paths {

// The user's home folder: $HOME when it is an absolute path, else the password database entry of
// the real user. Trailing slashes are dropped ("/" stays "/").
// On success the path. On failure (no usable HOME, no password entry) an error.
Result<std::string> home();

// $XDG_DATA_HOME, else ~/.local/share.
// On success the folder's path, the folder existing. On failure an error naming what failed.
Result<std::string> applicationSupport();

// $XDG_STATE_HOME/corvantis/logs, with ~/.local/state standing in for an unusable XDG_STATE_HOME.
// On success the folder's path, the folder existing. On failure an error.
Result<std::string> logs();

// $XDG_CACHE_HOME, else ~/.cache.
// On success the folder's path, the folder existing. On failure an error.
Result<std::string> caches();

// ~/Applications.
// On success the folder's path, the folder existing. On failure an error.
Result<std::string> applications();

// $XDG_CONFIG_HOME, else ~/.config.
// On success the folder's path, the folder existing. On failure an error.
Result<std::string> config();

// $XDG_RUNTIME_DIR. There is no default: without a usable variable this fails, and the caller
// picks its own fallback. Sockets live here, so the folder must belong to the effective user and
// grant nothing to group or others.
// On success the folder's path, the folder existing and private. On failure (unset, relative,
// not creatable, wrong owner or mode) an error.
Result<std::string> runtime();

// The folder for short-lived private files: $TMPDIR when it is an absolute path, else "/tmp".
// Unlike the folders above it is not created.
std::string temporary();

// Tilde expansion of a leading "~" component:
//   "~" and "~/x"   -> the home folder, and the home folder followed by "/x";
//   "~user", "~user/x" -> that user's home folder, and it followed by "/x";
// with trailing slashes of the result dropped. Anything else, and a tilde whose user or home
// folder is unknown, comes back unchanged. Nothing else in the path is touched.
std::string expandTilde(std::string_view path);

// The reverse, for showing a path: the home folder itself becomes "~" and a path inside it
// "~/rest". Anything else, and every path when `homeFolder` is empty or "/", comes back unchanged.
std::string abbreviateWithTilde(std::string_view path, std::string_view homeFolder);

// Lexical standardisation; the file system is not consulted and a tilde is not expanded.
// Empty and "." components are dropped and runs of "/" collapse to one; ".." removes the
// component before it, stops at "/" in an absolute path and is kept at the start of a relative
// one; a trailing "/" is dropped. "" stays "", and a relative path that reduces to nothing is ".".
std::string standardize(std::string_view path);

// A relative path taken against the current folder, then standardised; an absolute one only
// standardised. "" stays "". Links are not resolved.
std::string absoluteStandardized(std::string_view path);

// Resolves every symbolic link in the path, as far as the path exists.
// A relative path is first taken against the current folder; "" stays "". Components are walked
// from the root: an existing link is replaced by its target (a relative target is taken against
// the link's folder), ".." removes the last component of what has been built so far, which then
// holds no link. A component that is missing or cannot be examined is kept as written, and so is
// everything below it, since nothing below a missing entry can be a link: a path that is created
// later keeps the text it had before. After 40 links in one walk further links are kept as
// written too.
// The answer is absolute and standardised, without a trailing "/".
std::string resolveSymlinks(std::string_view path);

}  // namespace dudodozo::platform::paths
