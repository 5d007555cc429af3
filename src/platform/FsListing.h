// FsListing: the entries of a folder, and the user that owns this process's files, for code that
// checks the folders and files it keeps privately.
//
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace dudodozo::platform::fs {

// The names of the entries of the folder at the absolute path (a link in the last component is
// refused), without "." and "..", in the order the file system lists them.
// On success the names. On failure the errno of the open or of the listing.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// The real user id of this process: the owner every private file and folder must have.
std::uint32_t realUserId();

}  // namespace dudodozo::platform::fs
