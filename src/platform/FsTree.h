// fs tree helpers: what a file manager offers on top of the single calls of Fs.h: existence
// tests, folder listings, whole-tree walks, creating folders with their parents, removing a tree,
// copying and moving one item. Every mutation goes through the calls of Fs.h, so the fail point
// sees each step.
//
// Paths are absolute unless said otherwise. Nothing here keeps state; every function may be
// called from any thread. Nothing here is atomic across several entries: callers that need a
// crash-safe change build it from these steps and their own journal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/Error.h"
#include "platform/Fs.h"

namespace dudodozo::platform::fs {

// Whether something exists at path, following links (a dangling link does not exist). Any
// error counts as absent, as a file manager's existence test answers.
bool exists(const std::string& path);

// Whether path names a folder, following links.
bool isDirectory(const std::string& path);

// The names in a folder (a link to a folder is followed), hidden names included, "." and ".."
// excluded, in ascending byte order. On failure the error of opening or reading the folder.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// One entry below a walked root.
struct TreeEntry {
    std::string relativePath;  // from the root, "/"-separated, never empty
    FileStatus status;         // lstat: a link is described itself
};

// Every entry below root (root itself excluded), depth first, each folder's names in ascending
// byte order, a folder before its contents. Links are listed, never followed or entered. The
// root itself is followed when it is a link. On failure (root or a folder below it cannot be
// opened or read) the error, and nothing is answered: a partial walk is never mistaken for a
// whole one.
Result<std::vector<TreeEntry>> walkTree(const std::string& root);

// Creates path and every missing parent, each with mode (reduced by the umask). An existing
// folder (a link to one included) is accepted. On failure the error of the step that failed,
// ENOTDIR or EEXIST when a component exists and is not a folder.
Result<void> createDirectories(const std::string& path, mode_t mode = 0755);

// Removes what lies at path: a file or link itself, or a folder with everything below it. Links
// are removed, never followed. Nothing at path answers ENOENT. On failure the error of the first
// step that failed; what was removed before it stays removed.
Result<void> removeTree(const std::string& path);

// Copies the regular file at source (a link in the last component is followed) to a new file at
// target, created exclusively with exactly the permission bits of mode (not reduced by the
// umask). The copy is not made durable here. On failure the error; a target created before the
// failure is removed again, and an existing target answers EEXIST untouched.
Result<void> copyFile(const std::string& source, const std::string& target, mode_t mode);

// Moves the entry at source to target, which must not exist, by one rename. Where the file system
// has no exclusive rename, target is checked to be absent right before a plain rename. On failure
// the error (EEXIST when target exists) and nothing moved.
Result<void> moveItem(const std::string& source, const std::string& target);

// The last component of a path ("/a/b" -> "b", "b" -> "b"), and the path without it ("/a/b" ->
// "/a", "/a" -> "/", "b" -> "").
std::string lastComponent(const std::string& path);
std::string deletingLastComponent(const std::string& path);

}  // namespace dudodozo::platform::fs
