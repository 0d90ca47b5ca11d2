#include "async/acceptors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "async/event.hpp"

namespace corv::async {
namespace {

using namespace std::chrono_literals;

// Items whose serving waits for a later item are all served: a task that
// serves never keeps the next item from being accepted.
TEST(Acceptors, ServingOneItemNeverHoldsUpTheNext) {
    CancelSource bound(Token(), 20s);
    TaskSet tasks(bound.token());
    Channel<int> source(16);
    constexpr int kItems = 12;
    Event lastServed;
    std::mutex mu;
    std::multiset<int> served;
    std::set<std::thread::id> servers;
    auto accept = [&](const Token& t) { return source.receive(t); };
    auto serve = [&](int item) {
        // The first items are held until the last one was served.
        if (item < kItems / 2) (void)lastServed.wait(bound.token());
        std::lock_guard lock(mu);
        served.insert(item);
        servers.insert(std::this_thread::get_id());
        if (item == kItems - 1) lastServed.set();
    };
    ASSERT_TRUE(Acceptors<int>::Start(tasks, accept, serve, 2));
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(source.send(i, bound.token()));
    ASSERT_TRUE(lastServed.wait(bound.token()));

    // Once the source ends, every task ends with it.
    source.close();
    ASSERT_TRUE(tasks.waitIdle(bound.token()));
    std::lock_guard lock(mu);
    std::multiset<int> want;
    for (int i = 0; i < kItems; ++i)
        want.insert(i);
    EXPECT_EQ(served, want);
    // The six held items were served on six tasks at once.
    EXPECT_GE(servers.size(), static_cast<size_t>(kItems / 2));
}

}  // namespace
}  // namespace corv::async
