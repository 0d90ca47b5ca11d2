#include "file/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "crypto/crypto.hpp"

namespace corv::file {
namespace {

// A source that yields `content` in reads of at most `step` bytes (0 for
// whatever the buffer holds), or fails once `failAt` bytes were read.
struct Source {
    std::string content;
    size_t step = 0;
    size_t failAt = std::string::npos;
    size_t pos = 0;

    Result<size_t> operator()(std::span<uint8_t> buf) {
        if (pos >= failAt) return fail("read /src: input/output error");
        size_t n = std::min(buf.size(), content.size() - pos);
        if (step > 0) n = std::min(n, step);
        if (failAt != std::string::npos) n = std::min(n, failAt - pos);
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        return n;
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

TEST(Sha256Of, EqualsOnePassDigestAtBufferEdges) {
    const size_t b = kDigestBuffer;
    struct Case {
        size_t size;
        int64_t seen;  // the size the caller expects
        size_t step;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 1, 0},
        {b - 1, static_cast<int64_t>(b - 1), 0},
        {b, static_cast<int64_t>(b), 0},
        {b + 1, static_cast<int64_t>(b + 1), 0},
        // Several buffers' worth: the one buffer is filled again and again.
        {5 * b + 3, static_cast<int64_t>(5 * b + 3), 0},
        // Short reads, as from a pipe: a buffer holds less than its size.
        {3 * b, static_cast<int64_t>(3 * b), 4093},
        // The caller's size is stale either way: the whole source counts.
        {2 * b, 10, 0},
        {10, static_cast<int64_t>(2 * b), 0},
    };
    for (const auto& c : cases) {
        Source src{pattern(c.size), c.step};
        auto got = Sha256Of(std::ref(src), c.seen, async::Token());
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, crypto::hexEncode(crypto::sha256(src.content)))
            << "size " << c.size << " seen " << c.seen << " step " << c.step;
    }
}

TEST(Sha256Of, ReadErrorComesBackAsItWas) {
    const size_t b = kDigestBuffer;
    for (size_t failAt : {size_t{0}, b / 2, 2 * b + 1}) {
        Source src{pattern(4 * b), 0, failAt};
        auto got = Sha256Of(std::ref(src), static_cast<int64_t>(4 * b), async::Token());
        ASSERT_FALSE(got) << "failing at " << failAt;
        EXPECT_EQ(got.error().text(), "read /src: input/output error");
    }
}

// A source that never ends: only the token can stop the pass.
TEST(Sha256Of, EndsWhenTheTokenEnds) {
    async::CancelSource scope;
    std::atomic<size_t> reads = 0;
    auto endless = [&](std::span<uint8_t> buf) -> Result<size_t> {
        if (++reads == 8) scope.cancel();
        std::fill(buf.begin(), buf.end(), uint8_t{7});
        return buf.size();
    };
    auto got = Sha256Of(endless, int64_t{1} << 40, scope.token());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(async::kCanceled)) << got.error().text();

    // A token that ended before the pass began: not a single read.
    reads = 0;
    for (int64_t size : {int64_t{10}, int64_t{1} << 40}) {
        auto early = Sha256Of(endless, size, scope.token());
        ASSERT_FALSE(early);
        EXPECT_TRUE(early.error().is(async::kCanceled)) << early.error().text();
    }
    EXPECT_EQ(reads, 0u);
}

}  // namespace
}  // namespace corv::file
