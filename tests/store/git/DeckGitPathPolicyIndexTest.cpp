#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Crypto.h"
#include "store/GitFixture.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

using platform::Bytes;
using testing::writeText;
using Policy = DeckGitPathPolicy;
using Names = std::vector<std::string>;

enum class Trailer { sha1, sha256, zero20, zero32 };

struct Entry {
    Entry(std::string name, std::uint8_t modeByte = 0x81, bool extended = false,
          std::uint16_t extendedFlags = 0, std::optional<std::uint16_t> nameField = {},
          std::size_t strip = 0)
        : name(std::move(name)),
          modeByte(modeByte),
          extended(extended),
          extendedFlags(extendedFlags),
          nameField(nameField),
          strip(strip) {}

    std::string name;
    std::uint8_t modeByte;  // 0x81 for a regular file, 0x40 for a sparse directory
    bool extended;
    std::uint16_t extendedFlags;
    std::optional<std::uint16_t> nameField;  // defaults to the name's length (at most 0xFFF)
    std::size_t strip;                       // version 4: bytes removed from the previous name
};

void putWord(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((value >> shift) & 0xFF);
}

void putVarint(Bytes& out, std::uint64_t value) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(value & 127)};
    while (value >>= 7)
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(128 | (--value & 127)));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes buildIndex(std::uint32_t version, const std::vector<Entry>& entries, Trailer trailer,
                 const Bytes& extensions = {}) {
    const std::size_t hash = trailer == Trailer::sha1 || trailer == Trailer::zero20 ? 20 : 32;
    Bytes out = {'D', 'I', 'R', 'C'};
    putWord(out, version);
    putWord(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        const std::size_t start = out.size();
        out.insert(out.end(), 24, 1);  // times, device, inode
        out.insert(out.end(), {0, 0, entry.modeByte, 0xA4});
        out.insert(out.end(), 12, 2);    // user, group, size
        out.insert(out.end(), hash, 7);  // object name
        std::uint16_t field = entry.nameField.value_or(
            static_cast<std::uint16_t>(std::min<std::size_t>(entry.name.size(), 0xFFF)));
        std::uint16_t flags = field | (entry.extended ? 0x4000 : 0);
        out.push_back(flags >> 8);
        out.push_back(flags & 0xFF);
        if (entry.extended) {
            out.push_back(entry.extendedFlags >> 8);
            out.push_back(entry.extendedFlags & 0xFF);
        }
        if (version == 4) {
            putVarint(out, entry.strip);
            out.insert(out.end(), entry.name.begin(), entry.name.end());
            out.push_back(0);
        } else {
            out.insert(out.end(), entry.name.begin(), entry.name.end());
            const std::size_t n = out.size() - start;
            const std::size_t end = start + ((n + 8) / 8) * 8;
            out.resize(end, 0);
        }
    }
    out.insert(out.end(), extensions.begin(), extensions.end());
    if (trailer == Trailer::sha1) {
        auto digest = platform::Sha1::digest(out);
        out.insert(out.end(), digest.begin(), digest.end());
    } else if (trailer == Trailer::sha256) {
        auto digest = platform::Sha256::digest(out);
        out.insert(out.end(), digest.begin(), digest.end());
    } else {
        out.insert(out.end(), hash, 0);
    }
    return out;
}

Bytes extension(const std::string& signature, std::size_t size) {
    Bytes out(signature.begin(), signature.end());
    putWord(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), size, 9);
    return out;
}

class GitIndexTest : public testing::GitTest {
  protected:
    std::optional<Names> read(const Bytes& bytes) {
        auto path = temp_ / "index";
        std::filesystem::remove(path);
        writeText(path, platform::toString(bytes));
        return Policy::indexNames(path.string());
    }
};

TEST_F(GitIndexTest, ReadsVersionsTwoAndThreeWithEitherDigest) {
    std::vector<Entry> entries = {{"assets/a.png"}, {"deck.html"}, {"feedback/open.md"}};
    Names expected = {"assets/a.png", "deck.html", "feedback/open.md"};
    EXPECT_EQ(read(buildIndex(2, entries, Trailer::sha1)), expected);
    EXPECT_EQ(read(buildIndex(3, entries, Trailer::sha256)), expected);
    Bytes corrupt = buildIndex(2, entries, Trailer::sha1);
    corrupt[20] ^= 1;  // breaks the digest, and the trailer is not zero
    EXPECT_FALSE(read(corrupt));
    EXPECT_FALSE(read(buildIndex(5, entries, Trailer::sha1)));
}

TEST_F(GitIndexTest, ZeroTrailerIsAcceptedOnlyWhenUnambiguous) {
    std::vector<Entry> entries = {{"deck.html"}};
    EXPECT_EQ(read(buildIndex(2, entries, Trailer::zero20)), Names{"deck.html"});
    // The 12 bytes before a 20-byte zero trailer are zero too: the last 32 bytes are all zero.
    Bytes ambiguous = buildIndex(2, {{std::string(10, 'x')}}, Trailer::zero20);
    std::fill(ambiguous.end() - 32, ambiguous.end() - 20, 0);
    EXPECT_FALSE(read(ambiguous));
}

TEST_F(GitIndexTest, VersionFourStripsThePreviousName) {
    std::vector<Entry> entries = {{"assets/a.png", 0x81, false, 0, {}, 0},
                                  {"b.svg", 0x81, false, 0, {}, 5}};
    EXPECT_EQ(read(buildIndex(4, entries, Trailer::sha1)), (Names{"assets/a.png", "assets/b.svg"}));
    std::vector<Entry> tooMuch = {{"a", 0x81, false, 0, {}, 0}, {"b", 0x81, false, 0, {}, 2}};
    EXPECT_FALSE(read(buildIndex(4, tooMuch, Trailer::sha1)));
}

TEST_F(GitIndexTest, LongNamesNeedTheEscapeField) {
    std::string name4095(4095, 'n');
    EXPECT_EQ(read(buildIndex(2, {{name4095, 0x81, false, 0, 0xFFF}}, Trailer::sha1)),
              Names{name4095});
    std::string name4094(4094, 'n');
    EXPECT_FALSE(read(buildIndex(2, {{name4094, 0x81, false, 0, 0xFFF}}, Trailer::sha1)));
    EXPECT_FALSE(read(buildIndex(2, {{"deck.html", 0x81, false, 0, 8}}, Trailer::sha1)));
}

TEST_F(GitIndexTest, RefusesSparseSkipWorktreeAndMisplacedExtendedEntries) {
    EXPECT_FALSE(read(buildIndex(2, {{"deck.html", 0x81, true, 0}}, Trailer::sha1)));
    EXPECT_EQ(read(buildIndex(3, {{"deck.html", 0x81, true, 0x2000}}, Trailer::sha1)),
              Names{"deck.html"});
    EXPECT_FALSE(read(buildIndex(3, {{"deck.html", 0x81, true, 0x4000}}, Trailer::sha1)));
    EXPECT_FALSE(read(buildIndex(2, {{"assets/", 0x40}}, Trailer::sha1)));
}

TEST_F(GitIndexTest, OptionalExtensionsAreSkippedRequiredOnesRefused) {
    Bytes optional = extension("TREE", 5);
    auto reuc = extension("REUC", 0);
    optional.insert(optional.end(), reuc.begin(), reuc.end());
    EXPECT_EQ(read(buildIndex(2, {{"deck.html"}}, Trailer::sha1, optional)), Names{"deck.html"});
    EXPECT_FALSE(read(buildIndex(2, {{"deck.html"}}, Trailer::sha1, extension("link", 4))));
    EXPECT_FALSE(read(buildIndex(2, {{"deck.html"}}, Trailer::sha1, extension("sdir", 0))));
    Bytes truncated = extension("TREE", 5);
    truncated.pop_back();
    EXPECT_FALSE(read(buildIndex(2, {{"deck.html"}}, Trailer::sha1, truncated)));
    EXPECT_EQ(read(buildIndex(2, {}, Trailer::sha1, extension("TREE", 3))), Names{});
}

TEST_F(GitIndexTest, MissingIndexIsEmptyUntrustedFilesAreUnknown) {
    EXPECT_EQ(Policy::indexNames((temp_ / "none").string()), Names{});
    auto path = temp_ / "index";
    writeText(path, platform::toString(buildIndex(2, {{"deck.html"}}, Trailer::sha1)));
    EXPECT_FALSE(Policy::indexNames(path.string(), 16));  // larger than the maximum
    auto link = temp_ / "link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(Policy::indexNames(link.string()));
    auto second = temp_ / "second";
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
    EXPECT_FALSE(Policy::indexNames(path.string()));
}

TEST_F(GitIndexTest, ReadsWhatGitWrites) {
    auto deck = makeRepository();
    writeText(deck / "deck.html", "x");
    writeText(deck / "assets" / "a b.png", "y");
    writeText(deck / "assets" / "\xc3\xa9t\xc3\xa9.png", "z");
    git(deck, {"add", "."});
    EXPECT_EQ(Policy::indexNames((deck / ".git" / "index").string()),
              (Names{"assets/a b.png", "assets/\xc3\xa9t\xc3\xa9.png", "deck.html"}));
    git(deck, {"update-index", "--index-version", "4"});
    EXPECT_EQ(Policy::indexNames((deck / ".git" / "index").string()),
              (Names{"assets/a b.png", "assets/\xc3\xa9t\xc3\xa9.png", "deck.html"}));
}

}  // namespace
}  // namespace dudodozo
