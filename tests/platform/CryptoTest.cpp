#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace dudodozo::platform {
namespace {

Bytes repeated(std::uint8_t byte, std::size_t count) {
    return Bytes(count, byte);
}

struct DigestCase {
    std::string name;
    std::string input;
    std::string sha256;
    std::string sha1;
};

// FIPS 180 examples (NIST CSRC) and the empty string.
const std::vector<DigestCase>& digestCases() {
    static const std::vector<DigestCase> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    return cases;
}

TEST(Crypto, OneShotDigestsMatchPublishedVectors) {
    for (const DigestCase& c : digestCases()) {
        EXPECT_EQ(hexEncode(Sha256::digest(c.input)), c.sha256) << c.name;
        EXPECT_EQ(sha256Hex(c.input), c.sha256) << c.name;
        EXPECT_EQ(hexEncode(Sha1::digest(c.input)), c.sha1) << c.name;
    }
}

// Chunk sizes that straddle the 64-byte block boundary in every way, plus empty updates.
TEST(Crypto, StreamingInOddChunksEqualsOneShot) {
    const std::vector<std::size_t> chunkSizes = {1, 3, 63, 64, 65, 127, 1000, 4099};
    for (const DigestCase& c : digestCases()) {
        for (std::size_t chunk : chunkSizes) {
            Sha256 sha256;
            Sha1 sha1;
            sha256.update(std::string_view{});
            for (std::size_t at = 0; at < c.input.size(); at += chunk) {
                std::string_view piece = std::string_view(c.input).substr(at, chunk);
                sha256.update(piece);
                sha1.update(asBytes(piece));
            }
            sha1.update(ByteView{});
            EXPECT_EQ(hexEncode(sha256.finish()), c.sha256) << c.name << " in chunks of " << chunk;
            EXPECT_EQ(hexEncode(sha1.finish()), c.sha1) << c.name << " in chunks of " << chunk;
        }
    }
}

TEST(Crypto, MovedHasherKeepsItsState) {
    Sha256 first;
    first.update("ab");
    Sha256 second(std::move(first));
    second.update("c");
    Sha256 third;
    third = std::move(second);
    EXPECT_EQ(hexEncode(third.finish()), digestCases()[1].sha256);
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        std::string name;
        Bytes key;
        Bytes data;
        std::string mac;
    };
    Bytes key4;
    for (std::uint8_t b = 1; b <= 25; ++b)
        key4.push_back(b);
    const std::vector<Case> cases = {
        {"1", repeated(0x0b, 20), toBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2 short key", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6 key longer than a block", repeated(0xaa, 131),
         toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7 key and data longer than a block", repeated(0xaa, 131),
         toBytes("This is a test using a larger than block-size key and a larger than "
                 "block-size data. The key needs to be hashed before being used by the HMAC "
                 "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and data", Bytes{}, Bytes{},
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.mac) << c.name;
}

TEST(Crypto, RandomBytesHaveTheLengthAskedAndDiffer) {
    for (std::size_t count : {0u, 1u, 16u, 100000u}) {
        Result<Bytes> bytes = randomBytes(count);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        EXPECT_EQ(bytes->size(), count);
    }
    Result<Bytes> a = randomBytes(32);
    Result<Bytes> b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, Bytes(32, 0));
}

TEST(Crypto, RandomUUIDIsCanonicalLowercaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        Result<std::string> uuid = randomUUID();
        ASSERT_TRUE(uuid.has_value()) << uuid.error().message;
        const std::string& u = *uuid;
        ASSERT_EQ(u.size(), 36u) << u;
        for (std::size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(u[k], '-') << u;
            } else {
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(u[k])) ||
                            (u[k] >= 'a' && u[k] <= 'f'))
                    << u;
            }
        }
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, HexRoundTripsEveryByte) {
    Bytes all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<std::uint8_t>(b));
    std::string hex = hexEncode(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 8), "fcfdfeff");
    Result<Bytes> back = hexDecode(hex);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
    EXPECT_EQ(hexDecode("").value_or(Bytes{1}), Bytes{});
}

TEST(Crypto, HexDecodeRefusesBadText) {
    for (std::string_view bad :
         {"0", "abc", "0g", "g0", "AB", "aB", " 0", "0x00", "-1",
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85"}) {
        EXPECT_FALSE(hexDecode(bad).has_value()) << bad;
    }
    EXPECT_FALSE(hexDecode(std::string_view("0\0", 2)).has_value());
}

TEST(Crypto, ConstantTimeEqualsComparesContentAndLength) {
    struct Case {
        Bytes a;
        Bytes b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{1, 2, 3}, {1, 2, 3}, true},
        {{1, 2, 3}, {1, 2, 4}, false},
        {{0, 2, 3}, {1, 2, 3}, false},
        {{1, 2}, {1, 2, 3}, false},
        {{}, {0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal);
        EXPECT_EQ(constantTimeEquals(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace dudodozo::platform
