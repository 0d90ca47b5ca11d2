#pragma once
// Hashing, encodings, randomness and UUIDs, all through GnuTLS.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace corv::crypto {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const uint8_t> data);
inline Digest sha256(std::string_view s) {
    return sha256(asBytes(s));
}

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const uint8_t> data);
    void update(std::string_view s) { update(asBytes(s)); }
    // The digest of everything fed so far; the hash starts over afterwards.
    Digest finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal, high nibble first.
std::string hexEncode(std::span<const uint8_t> data);
// Accepts upper and lower case; an odd length or a non-hex digit is an error.
Result<Bytes> hexDecode(std::string_view text);

// Standard base64 with padding, no line breaks.
std::string base64Encode(std::span<const uint8_t> data);
inline std::string base64Encode(std::string_view s) {
    return base64Encode(asBytes(s));
}
// Strict standard base64 with padding: any other character, a wrong length
// or bad padding is an error.
Result<Bytes> base64Decode(std::string_view text);

// Bytes from the cryptographic random source.
Status randomFill(std::span<uint8_t> out);
Bytes randomBytes(size_t n);

// A random (version 4) UUID in canonical lower-case form, 36 characters.
std::string newUUID();
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case), the same in
// braces, with a "urn:uuid:" prefix, or as 32 hex digits.
Result<std::array<uint8_t, 16>> parseUUID(std::string_view text);
// Canonical lower-case text of 16 bytes.
std::string formatUUID(std::span<const uint8_t, 16> bytes);

}  // namespace corv::crypto
