#include "store/publication/StoreDigestMemo.h"

#include <map>
#include <memory>
#include <span>
#include <tuple>

#include <time.h>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "store/publication/StoreIo.h"

namespace dudodozo::storeio {
namespace {

namespace fs = platform::fs;

using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t, std::int64_t>;

Key keyOf(const fs::FileStatus& status) {
    return {status.device,
            status.inode,
            status.size,
            status.modified.seconds,
            status.modified.nanoseconds,
            status.changed.seconds,
            status.changed.nanoseconds};
}

struct Memo {
    int depth = 0;
    std::map<Key, std::string> digests;
};

Memo& memo() {
    thread_local Memo m;
    return m;
}

// The clock file times come from, coarse as they are.
fs::Timestamp coarseNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return {now.tv_sec, now.tv_nsec};
}

bool before(const fs::Timestamp& a, const fs::Timestamp& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

std::optional<std::string> readAndHash(int fd) {
    thread_local std::unique_ptr<std::uint8_t[]> buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
    platform::Sha256 digest;
    for (;;) {
        auto n = fs::readSome(fd, std::span<std::uint8_t>(buffer.get(), kHashChunk));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        digest.update(platform::ByteView(buffer.get(), *n));
    }
    return platform::hexEncode(digest.finish());
}

}  // namespace

DigestMemoScope::DigestMemoScope() {
    ++memo().depth;
}

DigestMemoScope::~DigestMemoScope() {
    if (--memo().depth == 0) memo().digests.clear();
}

std::optional<std::string> hashOpenFile(int fd, const fs::FileStatus& opened) {
    Memo& m = memo();
    if (m.depth == 0) return readAndHash(fd);
    const Key key = keyOf(opened);
    if (auto found = m.digests.find(key); found != m.digests.end()) return found->second;
    const bool settled = before(opened.changed, coarseNow());
    auto digest = readAndHash(fd);
    if (!digest || !settled) return digest;
    auto after = fs::fstat(fd);
    if (after && keyOf(*after) == key) m.digests[key] = *digest;
    return digest;
}

}  // namespace dudodozo::storeio
