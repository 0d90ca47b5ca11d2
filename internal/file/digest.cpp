#include "file/digest.hpp"

#include <algorithm>
#include <vector>

#include "crypto/crypto.hpp"

namespace corv::file {

Result<std::string> Sha256Of(const ReadFunc& read, int64_t size, const async::Token& token) {
    crypto::Sha256 digest;
    // One byte more than the size, so that the end shows on the second read.
    std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(size, 0, kDigestBuffer - 1)) +
                             1);
    for (;;) {
        if (token.done()) return fail(async::tokenError(token));
        auto n = read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        digest.update(std::span<const uint8_t>(buf.data(), *n));
    }
    return crypto::hexEncode(digest.finish());
}

}  // namespace corv::file
