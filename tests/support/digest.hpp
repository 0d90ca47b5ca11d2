#pragma once
// Digests that tests compare: a file's SHA-256, and a certificate's
// fingerprint written the way a user may paste it.

#include <cctype>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"

namespace corv::testsupport {

// The lower-case hex SHA-256 of the file at `path`, read a block at a time.
inline std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    crypto::Sha256 digest;
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        digest.update(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
    return crypto::hexEncode(digest.finish());
}

// "AB:CD:..." from "abcd...".
inline std::string upperWithColons(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i > 0) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

}  // namespace corv::testsupport
