#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace dudodozo::platform {
namespace {

std::string openSslReason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// libcrypto fails a digest only when memory runs out; carrying on would hand out a wrong digest.
[[noreturn]] void digestFailed(const char* what) {
    std::fprintf(stderr, "fatal: %s failed: %s\n", what, openSslReason().c_str());
    std::abort();
}

EVP_MD_CTX* newDigestContext(const EVP_MD* md, const char* what) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) digestFailed(what);
    return ctx;
}

void digestUpdate(EVP_MD_CTX* ctx, ByteView data, const char* what) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) digestFailed(what);
}

template <std::size_t N>
std::array<std::uint8_t, N> digestFinish(EVP_MD_CTX* ctx, const char* what) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N) digestFailed(what);
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> digestOnce(const EVP_MD* md, ByteView data, const char* what) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    // EVP_Digest wants a pointer even for no data.
    static const std::uint8_t kNothing = 0;
    const void* bytes = data.empty() ? &kNothing : data.data();
    if (EVP_Digest(bytes, data.size(), out.data(), &length, md, nullptr) != 1 || length != N) {
        digestFailed(what);
    }
    return out;
}

}  // namespace

Sha256::Sha256() : ctx_(newDigestContext(EVP_sha256(), "SHA-256")) {}
Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}
void Sha256::update(ByteView data) {
    digestUpdate(ctx_, data, "SHA-256");
}
Sha256Digest Sha256::finish() {
    return digestFinish<32>(ctx_, "SHA-256");
}
Sha256Digest Sha256::digest(ByteView data) {
    return digestOnce<32>(EVP_sha256(), data, "SHA-256");
}

Sha1::Sha1() : ctx_(newDigestContext(EVP_sha1(), "SHA-1")) {}
Sha1::~Sha1() {
    EVP_MD_CTX_free(ctx_);
}
Sha1::Sha1(Sha1&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha1& Sha1::operator=(Sha1&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}
void Sha1::update(ByteView data) {
    digestUpdate(ctx_, data, "SHA-1");
}
Sha1Digest Sha1::finish() {
    return digestFinish<20>(ctx_, "SHA-1");
}
Sha1Digest Sha1::digest(ByteView data) {
    return digestOnce<20>(EVP_sha1(), data, "SHA-1");
}

Sha256Digest hmacSha256(ByteView key, ByteView data) {
    // libcrypto takes a missing pointer for "no key"; an empty key is a real, if weak, key.
    static const std::uint8_t kNothing = 0;
    const std::uint8_t* keyBytes = key.empty() ? &kNothing : key.data();
    const std::uint8_t* dataBytes = data.empty() ? &kNothing : data.data();
    Sha256Digest out{};
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyBytes, key.size(), dataBytes,
                  data.size(), out.data(), out.size(), &length) == nullptr ||
        length != out.size()) {
        digestFailed("HMAC-SHA256");
    }
    return out;
}

Result<Bytes> randomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
        int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
        if (RAND_bytes(out.data() + done, chunk) != 1) {
            OPENSSL_cleanse(out.data(), out.size());
            return fail(Error::other("secure random bytes unavailable: " + openSslReason()));
        }
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

Result<std::string> randomUUID() {
    Result<Bytes> bytes = randomBytes(16);
    if (!bytes) return fail(bytes.error());
    Bytes& b = *bytes;
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = hexEncode(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string hexEncode(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    return out;
}

std::string sha256Hex(ByteView bytes) {
    return hexEncode(Sha256::digest(bytes));
}

Result<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return fail(Error::other("hex text has an odd number of digits (" +
                                 std::to_string(text.size()) + ")"));
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]);
        int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            std::size_t at = high < 0 ? i : i + 1;
            return fail(Error::other("hex text has a character other than 0-9 a-f at offset " +
                                     std::to_string(at)));
        }
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dudodozo::platform
