#include "async/chains.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace corv::async {
namespace {

using namespace std::chrono_literals;

TEST(Chains, OneKeyRunsInOrderWhileOtherKeysGoOn) {
    CancelSource bound(Token(), 10s);
    TaskSet set;
    Chains chains(set);
    Event release, otherRan;
    std::mutex mu;
    std::vector<int> order;
    auto note = [&](int n) {
        std::lock_guard lock(mu);
        order.push_back(n);
    };
    ASSERT_TRUE(chains.enqueue("a", [&] {
        release.wait(bound.token());
        note(1);
    }));
    for (int i = 2; i <= 4; ++i)
        ASSERT_TRUE(chains.enqueue("a", [&, i] { note(i); }));
    ASSERT_TRUE(chains.enqueue("b", [&] { otherRan.set(); }));
    // "b" is not held up by the blocked first piece of "a".
    ASSERT_TRUE(otherRan.wait(bound.token()));
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(order.empty());
    }
    release.set();
    ASSERT_TRUE(set.waitIdle(bound.token()));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Chains, WorkOfferedAfterCloseIsDroppedAndSaysSo) {
    TaskSet set;
    Chains chains(set);
    set.close();
    bool ran = false;
    EXPECT_FALSE(chains.enqueue("a", [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corv::async
