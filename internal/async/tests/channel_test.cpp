#include "async/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "async/event.hpp"
#include "async/taskset.hpp"
#include "async/select.hpp"

namespace corv::async {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendNeverBlocks) {
    Channel<int> ch(2);
    EXPECT_TRUE(ch.trySend(1));
    EXPECT_TRUE(ch.trySend(2));
    EXPECT_FALSE(ch.trySend(3));
    EXPECT_EQ(*ch.tryReceive(), 1);
    EXPECT_TRUE(ch.trySend(3));
    EXPECT_EQ(ch.size(), 2u);
}

TEST(Channel, SendWaitsForRoomUntilTokenEnds) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.send(1, Token()));
    CancelSource scope(Token(), 30ms);
    auto r = ch.send(2, scope.token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kDeadlineExceeded));
}

TEST(Channel, ReceiveWaitsForProducer) {
    Channel<std::string> ch(1);
    std::thread producer([&] { ASSERT_TRUE(ch.send("hello", Token())); });
    CancelSource scope(Token(), 5s);
    auto r = ch.receive(scope.token());
    producer.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "hello");
}

TEST(Channel, CloseDrainsThenFails) {
    Channel<int> ch(4);
    ch.trySend(7);
    ch.close();
    EXPECT_FALSE(ch.trySend(8));
    EXPECT_EQ(*ch.receive(Token()), 7);
    auto r = ch.receive(Token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kChannelClosed));
    EXPECT_TRUE(ch.send(1, Token()).error().is(kChannelClosed));
}

TEST(Channel, CloseWakesBlockedReceiver) {
    Channel<int> ch(1);
    std::thread closer([&] { ch.close(); });
    CancelSource scope(Token(), 5s);
    auto r = ch.receive(scope.token());
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kChannelClosed));
}

TEST(Select, RunsTheFirstReadyCase) {
    Channel<int> a(1), b(1);
    Event ev;
    b.trySend(5);
    int got = 0;
    Select sel;
    sel.receive<int>(a, [&](Result<int>) { got = -1; });
    sel.receive<int>(b, [&](Result<int> v) { got = *v; });
    sel.event(ev, [&] { got = -2; });
    auto which = sel.wait(Token());
    ASSERT_TRUE(which);
    EXPECT_EQ(*which, 1u);
    EXPECT_EQ(got, 5);
}

TEST(Select, WakesOnEventSetFromAnotherThread) {
    Channel<int> a(1);
    Event ev;
    std::thread setter([&] { ev.set(); });
    Select sel;
    bool fired = false;
    sel.receive<int>(a, [&](Result<int>) {});
    sel.event(ev, [&] { fired = true; });
    CancelSource scope(Token(), 5s);
    auto which = sel.wait(scope.token());
    setter.join();
    ASSERT_TRUE(which);
    EXPECT_EQ(*which, 1u);
    EXPECT_TRUE(fired);
}

TEST(Select, TokenEndsTheWait) {
    Channel<int> a(1);
    CancelSource scope(Token(), 20ms);
    Select sel;
    sel.receive<int>(a, [&](Result<int>) {});
    auto which = sel.wait(scope.token());
    ASSERT_FALSE(which);
    EXPECT_TRUE(which.error().is(kDeadlineExceeded));
}

TEST(WaitGroup, WaitsForAllTasks) {
    WaitGroup wg;
    std::atomic<int> n{0};
    TaskSet tasks;
    for (int i = 0; i < 4; ++i) {
        wg.add();
        tasks.go([&] {
            ++n;
            wg.done();
        });
    }
    CancelSource scope(Token(), 5s);
    EXPECT_TRUE(wg.wait(scope.token()));
    EXPECT_EQ(n.load(), 4);
    tasks.join();
}

}  // namespace
}  // namespace corv::async
