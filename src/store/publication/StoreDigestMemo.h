// Digests remembered for the duration of one store call, so that a write hashes each file once.
//
// While a DigestMemoScope is alive on a thread, hashOpenFile remembers the digest of every file
// it hashed under the file's status (device, inode, size, modification and status-change times)
// and answers it again, without reading, for a file whose status is still exactly that. The store
// lock is held for the whole call, and any change to a file's bytes moves its status-change time;
// a digest is remembered only when the clock had already moved past that time when the hash
// began, so that a change in the same clock tick cannot go unnoticed. Outside a scope every call
// reads and hashes. One read buffer per thread serves every hash.
//
// Thread-compatible: each thread has its own memo; scopes nest (the outermost one clears it).
#pragma once

#include <optional>
#include <string>

#include "platform/Fs.h"

namespace dudodozo::storeio {

class DigestMemoScope {
  public:
    DigestMemoScope();
    ~DigestMemoScope();
    DigestMemoScope(const DigestMemoScope&) = delete;
    DigestMemoScope& operator=(const DigestMemoScope&) = delete;
};

// The SHA-256 (lowercase hex) of the regular file open on fd, read from its current offset to
// its end; opened is its status taken before the read. None on a read failure.
std::optional<std::string> hashOpenFile(int fd, const platform::fs::FileStatus& opened);

}  // namespace dudodozo::storeio
