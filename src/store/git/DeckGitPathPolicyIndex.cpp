// The git index reader: only what the names need is interpreted; everything else is
// bounds-checked and skipped, and every offset is compared with the end before use.
#include <algorithm>
#include <cerrno>

#include "platform/Crypto.h"
#include "platform/FsQuery.h"
#include "platform/Text.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;
using platform::ByteView;

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kReservedNames = 1048576;
constexpr std::uint64_t kLargestPrefix = (std::uint64_t{1} << 48) - 1;

std::uint32_t word(const Bytes& data, std::size_t offset) {
    return (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
           (std::uint32_t{data[offset + 2]} << 8) | std::uint32_t{data[offset + 3]};
}

std::uint16_t half(const Bytes& data, std::size_t offset) {
    return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

bool trailerMatches(const Bytes& data, std::size_t hashSize) {
    ByteView body(data.data(), data.size() - hashSize);
    ByteView trailer(data.data() + data.size() - hashSize, hashSize);
    if (hashSize == 20) {
        auto digest = platform::Sha1::digest(body);
        return std::equal(digest.begin(), digest.end(), trailer.begin());
    }
    auto digest = platform::Sha256::digest(body);
    return std::equal(digest.begin(), digest.end(), trailer.begin());
}

bool zeroTrailer(const Bytes& data, std::size_t hashSize) {
    return std::all_of(data.end() - static_cast<std::ptrdiff_t>(hashSize), data.end(),
                       [](std::uint8_t b) { return b == 0; });
}

std::optional<std::vector<std::string>> indexEntries(const Bytes& data, std::uint32_t version,
                                                     std::uint32_t count, std::size_t hashSize) {
    const std::size_t end = data.size() - hashSize;
    std::vector<std::string> names;
    names.reserve(std::min<std::size_t>(count, kReservedNames));
    std::string previous;
    std::size_t offset = kHeaderSize;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::size_t start = offset;
        const std::size_t flagsAt = start + 40 + hashSize;
        if (flagsAt + 2 > end) return std::nullopt;
        if ((data[start + 26] & 0xF0) == 0x40) return std::nullopt;  // sparse directory
        const std::uint16_t flags = half(data, flagsAt);
        std::size_t nameAt = flagsAt + 2;
        if ((flags & 0x4000) != 0) {
            if (version == 2) return std::nullopt;
            if (nameAt + 2 > end) return std::nullopt;
            if ((half(data, nameAt) & 0x4000) != 0) return std::nullopt;  // skip-worktree
            nameAt += 2;
        }

        std::string name;
        if (version == 4) {
            std::size_t at = nameAt;
            if (at >= end) return std::nullopt;
            std::uint64_t strip = data[at] & 0x7F;
            while ((data[at] & 0x80) != 0) {
                ++at;
                if (at >= end || strip > kLargestPrefix) return std::nullopt;
                strip = ((strip + 1) << 7) | (data[at] & 0x7F);
            }
            ++at;
            if (strip > previous.size()) return std::nullopt;
            if (at >= end) return std::nullopt;
            auto nul = std::find(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(end), 0);
            if (nul == data.begin() + static_cast<std::ptrdiff_t>(end)) return std::nullopt;
            name = previous.substr(0, previous.size() - strip);
            name.append(data.begin() + static_cast<std::ptrdiff_t>(at), nul);
            offset = static_cast<std::size_t>(nul - data.begin()) + 1;
        } else {
            if (nameAt >= end) return std::nullopt;
            auto nul = std::find(data.begin() + static_cast<std::ptrdiff_t>(nameAt),
                                 data.begin() + static_cast<std::ptrdiff_t>(end), 0);
            if (nul == data.begin() + static_cast<std::ptrdiff_t>(end)) return std::nullopt;
            const std::size_t nulAt = static_cast<std::size_t>(nul - data.begin());
            const std::size_t length = nulAt - nameAt;
            const std::size_t field = flags & 0x0FFF;
            if (field < 0x0FFF ? length != field : length < 0x0FFF) return std::nullopt;
            const std::size_t n = nulAt - start;
            const std::size_t entryEnd = start + ((n + 8) / 8) * 8;
            if (entryEnd > end) return std::nullopt;
            for (std::size_t i = nulAt; i < entryEnd; ++i) {
                if (data[i] != 0) return std::nullopt;
            }
            name.assign(data.begin() + static_cast<std::ptrdiff_t>(nameAt), nul);
            offset = entryEnd;
        }
        if (name.empty()) return std::nullopt;
        if (platform::Text::isValidUtf8(name)) names.push_back(name);
        previous = std::move(name);
    }

    while (offset < end) {
        if (offset + 8 > end) return std::nullopt;
        const std::uint32_t size = word(data, offset + 4);
        if (size > end - offset - 8) return std::nullopt;
        if (data[offset] >= 'a' && data[offset] <= 'z') return std::nullopt;  // required
        offset += 8 + size;
    }
    if (offset != end) return std::nullopt;
    return names;
}

}  // namespace

std::optional<std::vector<std::string>> DeckGitPathPolicy::indexNames(const std::string& path,
                                                                      std::size_t maximum) {
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status) {
        if (status.error().code == ENOENT) return std::vector<std::string>{};
        return std::nullopt;
    }
    auto data = stableRegularBytes(path, maximum);
    if (!data || data->size() < kHeaderSize) return std::nullopt;
    if (!std::equal(data->begin(), data->begin() + 4, "DIRC")) return std::nullopt;
    const std::uint32_t version = word(*data, 4);
    if (version < 2 || version > 4) return std::nullopt;

    std::size_t hashSize = 0;
    for (std::size_t size : {std::size_t{20}, std::size_t{32}}) {
        if (data->size() >= size + kHeaderSize && trailerMatches(*data, size)) {
            hashSize = size;
            break;
        }
    }
    if (hashSize == 0) {
        bool zero20 = data->size() >= 32 && zeroTrailer(*data, 20);
        bool zero32 = data->size() >= 44 && zeroTrailer(*data, 32);
        if (zero20 == zero32) return std::nullopt;
        hashSize = zero20 ? 20 : 32;
    }
    return indexEntries(*data, version, word(*data, 8), hashSize);
}

}  // namespace dudodozo
