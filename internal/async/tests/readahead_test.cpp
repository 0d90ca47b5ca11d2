#include "async/readahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace corv::async {
namespace {

// Reads come back whole and in order while the buffers go round several
// times, and the end (or an error) stays the answer afterwards.
TEST(ReadAhead, ChunksInOrderThenTheEndOrTheError) {
    struct Case {
        size_t reads;  // reads that yield data before the last one
        bool failLast;
    };
    for (const Case c :
         {Case{0, false}, Case{1, false}, Case{9, false}, Case{0, true}, Case{9, true}}) {
        size_t calls = 0;
        auto read = [&](std::span<uint8_t> buf) -> Result<size_t> {
            if (calls == c.reads) {
                ++calls;
                if (c.failLast) return fail("read /src: input/output error");
                return 0;
            }
            // Read i holds i+1 bytes of value i.
            const size_t n = std::min(buf.size(), calls + 1);
            std::fill_n(buf.begin(), n, static_cast<uint8_t>(calls));
            ++calls;
            return n;
        };
        ReadAhead ahead(read, Token(), 16, 2);
        for (size_t i = 0; i < c.reads; ++i) {
            auto chunk = ahead.next();
            ASSERT_TRUE(chunk) << chunk.error().text();
            EXPECT_EQ(std::string(chunk->begin(), chunk->end()),
                      std::string(i + 1, static_cast<char>(i)));
        }
        for (int again = 0; again < 2; ++again) {
            auto last = ahead.next();
            if (c.failLast) {
                ASSERT_FALSE(last);
                EXPECT_EQ(last.error().text(), "read /src: input/output error");
            } else {
                ASSERT_TRUE(last) << last.error().text();
                EXPECT_TRUE(last->empty());
            }
        }
    }
}

// An endless source: the reader stops when its buffers are full, and
// dropping the consumer ends it.
TEST(ReadAhead, ReaderStaysWithinItsBuffers) {
    std::atomic<size_t> calls = 0;
    {
        ReadAhead ahead(
            [&](std::span<uint8_t> buf) -> Result<size_t> {
                ++calls;
                return buf.size();
            },
            Token(), 8, 3);
        ASSERT_TRUE(ahead.next());
    }
    // The chunk handed out is still held, so no buffer came back for a fourth read.
    EXPECT_GE(calls, 1u);
    EXPECT_LE(calls, 3u);
}

}  // namespace
}  // namespace corv::async
