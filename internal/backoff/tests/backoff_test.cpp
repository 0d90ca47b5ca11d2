#include "backoff/backoff.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace corv::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

RandomSource fixed(uint64_t v) {
    return [v] { return v; };
}

TEST(Delay, ExactValues) {
    struct Case {
        int attempt;
        uint64_t random;
        nanoseconds want;
    } cases[] = {
        {1, 0, 1600ms},
        {1, 4000, 2400ms},
        {1, 4001, 1600ms},  // taken modulo 4001
        {1, 4002, 1600ms + 200us},
        {1, UINT64_MAX, 2099600000ns},  // UINT64_MAX mod 4001 = 2498
        {0, 0, 1600ms},                 // below 1 counts as 1
        {-7, 4000, 2400ms},
        {2, 1, 3200400us},
        {2, 4000, 4800ms},
        {3, 0, 6400ms},
        {3, 4000, 9600ms},
        {4, 0, 12800ms},
        {4, 4000, 19200ms},
        {5, 0, 25600ms},
        {5, 1374, 29996800us},
        {5, 1375, 30s},  // exactly at the cap
        {5, 1376, 30s},
        {5, 4000, 30s},
        {6, 0, 25600ms},  // above 5 counts as 5
        {INT_MAX, 4000, 30s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Delay(c.attempt, fixed(c.random)), c.want)
            << "attempt " << c.attempt << ", random " << c.random;
}

TEST(Delay, EveryRandomValueStaysInItsBand) {
    struct Band {
        int attempt;
        nanoseconds lo, hi;
    } bands[] = {{1, 1600ms, 2400ms},   {2, 3200ms, 4800ms}, {3, 6400ms, 9600ms},
                 {4, 12800ms, 19200ms}, {5, 25600ms, 30s},   {9, 25600ms, 30s}};
    for (const auto& b : bands) {
        nanoseconds previous{0};
        for (uint64_t j = 0; j <= 4000; ++j) {
            auto d = Delay(b.attempt, fixed(j));
            ASSERT_GE(d, b.lo) << b.attempt << " " << j;
            ASSERT_LE(d, b.hi) << b.attempt << " " << j;
            ASSERT_GE(d, previous) << b.attempt << " " << j;
            previous = d;
        }
        EXPECT_EQ(Delay(b.attempt, fixed(0)), b.lo);
        EXPECT_EQ(Delay(b.attempt, fixed(4000)), b.hi);
    }
}

TEST(Delay, DefaultSourceStaysInBand) {
    for (int i = 0; i < 200; ++i) {
        auto d = Delay(1);
        ASSERT_GE(d, 1600ms);
        ASSERT_LE(d, 2400ms);
    }
}

TEST(RandomUint64, ValuesDiffer) {
    // Equal draws from a working 64-bit source are all but impossible.
    EXPECT_NE(RandomUint64(), RandomUint64());
}

TEST(Attempts, GrowOnFailureAndStartOverAfterAConnection) {
    Attempts a;
    EXPECT_EQ(a.count(), 0);
    EXPECT_EQ(a.next(false), 1);
    EXPECT_EQ(a.next(false), 2);
    EXPECT_EQ(a.next(false), 3);
    EXPECT_EQ(a.next(true), 1);
    EXPECT_EQ(a.next(false), 2);
    EXPECT_EQ(a.count(), 2);
}

TEST(Wait, PassesOrEndsWithTheToken) {
    EXPECT_TRUE(Wait(async::Token(), 1ms));
    EXPECT_TRUE(Wait(async::Token(), 0ns));

    async::CancelSource ended;
    ended.cancel();
    EXPECT_FALSE(Wait(ended.token(), 0ns));
    EXPECT_FALSE(Wait(ended.token(), 1h));

    async::CancelSource source;
    std::thread canceller([&] { source.cancel(); });
    EXPECT_FALSE(Wait(source.token(), 1h));
    canceller.join();

    async::CancelSource deadline(async::Token(), 1ms);
    EXPECT_FALSE(Wait(deadline.token(), 1h));
}

}  // namespace
}  // namespace corv::backoff
