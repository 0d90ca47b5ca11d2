#include "async/token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "async/event.hpp"

namespace corv::async {
namespace {

using namespace std::chrono_literals;

TEST(Token, CancelEndsChildrenWithCanceled) {
    CancelSource root;
    CancelSource child(root.token());
    CancelSource grandchild(child.token());
    EXPECT_FALSE(grandchild.token().done());
    root.cancel();
    EXPECT_TRUE(child.token().done());
    EXPECT_TRUE(grandchild.token().done());
    ASSERT_TRUE(grandchild.token().err());
    EXPECT_TRUE(grandchild.token().err()->is(kCanceled));
    EXPECT_EQ(grandchild.token().err()->text(), "context canceled");
}

TEST(Token, CancellingAChildLeavesTheParent) {
    CancelSource root;
    CancelSource child(root.token());
    child.cancel();
    EXPECT_TRUE(child.token().done());
    EXPECT_FALSE(root.token().done());
}

TEST(Token, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
    CancelSource scope(Token(), 50ms);
    CancelSource child(scope.token());
    Event woke;
    std::thread waiter([&] {
        child.token().wait();
        woke.set();
    });
    EXPECT_TRUE(woke.waitUntil(Clock::now() + 5s));
    waiter.join();
    ASSERT_TRUE(child.token().err());
    EXPECT_TRUE(child.token().err()->is(kDeadlineExceeded));
    EXPECT_EQ(child.token().err()->text(), "context deadline exceeded");
}

TEST(Token, EveryDeadlineFiresWhateverWasSetBeforeIt) {
    // The deadline thread sleeps towards the earliest deadline it knows of;
    // once a short one has fired, it has seen every one set before.
    const auto bound = Clock::now() + 5s;
    auto settle = [&] {
        CancelSource tick(Token(), 20ms);
        EXPECT_TRUE(tick.token().waitUntil(bound));
    };
    {
        CancelSource gone(Token(), 1h);
        settle();
    }  // it sleeps on towards a deadline that is gone
    CancelSource late(Token(), 20s);
    settle();
    CancelSource soon(Token(), 50ms);    // earlier than its sleep: must wake it
    CancelSource after(Token(), 100ms);  // later than that: due when it wakes
    EXPECT_TRUE(soon.token().waitUntil(bound));
    EXPECT_TRUE(after.token().waitUntil(bound));
    EXPECT_FALSE(late.token().done());
    ASSERT_TRUE(after.token().err());
    EXPECT_TRUE(after.token().err()->is(kDeadlineExceeded));
}

TEST(Token, ChildDeadlineNeverLaterThanParent) {
    auto soon = Clock::now() + 1s;
    CancelSource parent(Token(), soon);
    CancelSource child(parent.token(), 1h);
    ASSERT_TRUE(child.token().deadline());
    EXPECT_EQ(*child.token().deadline(), soon);
}

TEST(Token, CauseIsKeptBesideCanceled) {
    CancelSource scope;
    scope.cancel(Error("escape typed"));
    EXPECT_TRUE(scope.token().err()->is(kCanceled));
    EXPECT_EQ(scope.token().cause()->text(), "escape typed");
    scope.cancel(Error("second"));  // the first cancellation wins
    EXPECT_EQ(scope.token().cause()->text(), "escape typed");
}

TEST(Token, OnCancelRunsOnceAndImmediatelyWhenAlreadyEnded) {
    CancelSource scope;
    int calls = 0;
    auto reg = scope.token().onCancel([&] { ++calls; });
    scope.cancel();
    scope.cancel();
    EXPECT_EQ(calls, 1);
    int late = 0;
    auto reg2 = scope.token().onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// A registration dropped on one thread while its function runs on the
// cancelling one waits for the function to return, and is woken when it
// does: many rounds, because the hand-over is a race each time.
TEST(Token, DroppingARegistrationWhileItRunsWaitsForItAndReturns) {
    for (int round = 0; round < 300; ++round) {
        CancelSource scope;
        Event running, finish;
        bool returned = false;
        std::optional<OnCancel> reg = scope.token().onCancel([&] {
            running.set();
            finish.wait();
            returned = true;
        });
        std::thread dropper([&] {
            running.wait();
            finish.set();
            reg.reset();
            // The function has returned by the time the registration is gone.
            EXPECT_TRUE(returned);
        });
        scope.cancel();
        dropper.join();
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(Token, DestroyingTheSourceCancels) {
    Token t;
    {
        CancelSource scope;
        t = scope.token();
    }
    EXPECT_TRUE(t.done());
}

TEST(Token, WaitUntilTimesOutOnLiveToken) {
    CancelSource scope;
    EXPECT_FALSE(scope.token().waitFor(10ms));
    EXPECT_FALSE(Token().waitFor(1ms));
}

}  // namespace
}  // namespace corv::async
