// Crypto: the digests, message authentication, randomness and identifiers the application needs,
// backed by OpenSSL's libcrypto.
//
// Hashing and HMAC cannot fail for any input: libcrypto can only fail them by running out of
// memory, which aborts the process as any other allocation failure would. Randomness can fail
// (the system's generator unavailable or unseeded); that is reported as an Error, never answered
// with weaker bytes.
//
// Every function here is safe to call from any thread. A Sha256 or Sha1 object is not: use one
// object from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Error.h"

// libcrypto's context type, kept out of every includer.
struct evp_md_ctx_st;

namespace dudodozo::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// A SHA-256 computed over data given in pieces. Non-copyable; movable. A moved-from object may
// only be destroyed or assigned to.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds bytes to the digest.
    // REQUIRES: finish() has not been called since construction.
    void update(ByteView data);
    void update(std::string_view text) { update(asBytes(text)); }

    // Answers the digest of everything added. The object is spent afterwards.
    // REQUIRES: finish() has not been called before.
    Sha256Digest finish();

    // The digest of one byte string.
    static Sha256Digest digest(ByteView data);
    static Sha256Digest digest(std::string_view text) { return digest(asBytes(text)); }

  private:
    evp_md_ctx_st* ctx_;
};

// A SHA-1 computed over data given in pieces; the same contract as Sha256.
class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(Sha1&& other) noexcept;
    Sha1& operator=(Sha1&& other) noexcept;
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    // REQUIRES: finish() has not been called since construction.
    void update(ByteView data);
    void update(std::string_view text) { update(asBytes(text)); }

    // REQUIRES: finish() has not been called before.
    Sha1Digest finish();

    static Sha1Digest digest(ByteView data);
    static Sha1Digest digest(std::string_view text) { return digest(asBytes(text)); }

  private:
    evp_md_ctx_st* ctx_;
};

// The SHA-256 of bytes as 64 lowercase hexadecimal digits: the text form of every digest the
// application stores, compares or puts in a name.
std::string sha256Hex(ByteView bytes);
inline std::string sha256Hex(std::string_view text) {
    return sha256Hex(asBytes(text));
}

// HMAC-SHA256 of data under key (RFC 2104). Any key length is accepted, the empty key included.
Sha256Digest hmacSha256(ByteView key, ByteView data);

// On success, answers count bytes from the system's cryptographically secure generator.
// On failure (the generator refused), answers an Error; never fewer or weaker bytes.
Result<Bytes> randomBytes(std::size_t count);

// On success, answers a random (version 4, RFC 4122 variant) UUID in canonical lowercase text,
// "xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx" with Y one of 8, 9, a, b. On failure, the Error of
// randomBytes.
Result<std::string> randomUUID();

// Two lowercase hexadecimal digits per byte, most significant nibble first.
std::string hexEncode(ByteView bytes);

// On success, answers the bytes that hexEncode turns into text. On failure (odd length, or a
// character outside 0-9 a-f: upper case is refused too, so that a digest has one text form),
// answers an Error naming the problem.
Result<Bytes> hexDecode(std::string_view text);

// True when a and b hold the same bytes. For inputs of equal length the time taken does not depend
// on their contents, so a secret can be compared with a guess; the lengths are not secret.
bool constantTimeEquals(ByteView a, ByteView b);

}  // namespace dudodozo::platform
