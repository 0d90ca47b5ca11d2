#pragma once
// The bytes that the interop tests and the quic-go server send each other:
// byte i is byte i % 8 (little-endian) of the (i / 8)th output of splitmix64,
// so no two blocks of a stream are alike and a block lost, repeated or moved
// changes the digest. The Go server computes the same (quicgo/agent.go).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"

namespace corv::interop {

inline uint64_t mix(uint64_t x) {
    uint64_t z = (x + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The content from `offset` on, into `out`.
inline void fill(std::span<uint8_t> out, uint64_t offset) {
    for (size_t i = 0; i < out.size();) {
        const uint64_t at = offset + i;
        const uint64_t word = mix(at / 8);
        for (uint64_t j = at % 8; j < 8 && i < out.size(); ++j, ++i)
            out[i] = static_cast<uint8_t>(word >> (8 * j));
    }
}

// The lower-case hex SHA-256 of the first `size` bytes of the content.
inline std::string contentDigest(uint64_t size) {
    crypto::Sha256 digest;
    std::vector<uint8_t> block(1 << 20);
    for (uint64_t at = 0; at < size;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        fill({block.data(), n}, at);
        digest.update({block.data(), n});
        at += n;
    }
    return crypto::hexEncode(digest.finish());
}

}  // namespace corv::interop
