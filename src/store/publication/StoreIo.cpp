#include "store/publication/StoreIo.h"

#include <memory>
#include <span>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"

namespace dudodozo::storeio {

std::optional<std::string> hashDescriptor(int fd, std::uint64_t* bytesRead) {
    platform::Sha256 digest;
    std::uint64_t total = 0;
    // Left uninitialised: zero-filling a chunk this size for every small file cost more than
    // hashing it.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
    for (;;) {
        auto n = fs::readSome(fd, std::span<std::uint8_t>(buffer.get(), kHashChunk));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        digest.update(platform::ByteView(buffer.get(), *n));
        total += *n;
    }
    if (bytesRead) *bytesRead = total;
    auto result = digest.finish();
    return platform::hexEncode(result);
}

}  // namespace dudodozo::storeio
