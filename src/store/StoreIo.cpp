#include "store/StoreIo.h"

#include <vector>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"

namespace dudodozo::storeio {

std::optional<std::string> hashDescriptor(int fd) {
    platform::Sha256 digest;
    std::vector<std::uint8_t> buffer(kHashChunk);
    for (;;) {
        auto n = fs::readSome(fd, buffer);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        digest.update(platform::ByteView(buffer.data(), *n));
    }
    auto result = digest.finish();
    return platform::hexEncode(result);
}

std::string sha256Hex(platform::ByteView bytes) {
    auto digest = platform::Sha256::digest(bytes);
    return platform::hexEncode(digest);
}

}  // namespace dudodozo::storeio
