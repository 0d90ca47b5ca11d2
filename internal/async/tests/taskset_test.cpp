#include "async/taskset.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "async/event.hpp"
#include "testsupport.hpp"

namespace corv::async {
namespace {

using namespace std::chrono_literals;

TEST(TaskSet, CloseCancelsAndJoinsEveryTask) {
    // Made first: a deadline starts the process's timer thread, which stays.
    CancelSource bound(Token(), 10s);
    auto before = testsupport::threadIds();
    std::atomic<int> ended{0};
    {
        TaskSet set;
        WaitGroup started;
        for (int i = 0; i < 5; ++i) {
            started.add();
            ASSERT_TRUE(set.start([&](const Token& token) {
                started.done();
                token.wait();
                ++ended;
            }));
        }
        ASSERT_TRUE(started.wait(bound.token()));
        EXPECT_EQ(set.running(), 5u);
        set.close();
        // Every task has returned by the time close() does.
        EXPECT_EQ(ended.load(), 5);
        EXPECT_EQ(set.running(), 0u);
        EXPECT_EQ(set.threads(), 0u);
        set.close();  // harmless
    }
    auto left = testsupport::threadsAddedSince(before);
    EXPECT_TRUE(left.empty()) << left.size() << " threads left behind";
}

TEST(TaskSet, EndedTasksAreReaped) {
    TaskSet set;
    auto held = std::make_shared<int>(0);
    // Held back until all three have started, so that no start reaps another.
    Event gate;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(set.go([held, &gate] { gate.wait(); }));
    gate.set();
    CancelSource bound(Token(), 10s);
    ASSERT_TRUE(set.waitIdle(bound.token()));
    // Ended tasks let go of what they captured before they count as ended;
    // their threads wait to be joined.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(set.running(), 0u);
    EXPECT_EQ(set.threads(), 3u);

    // Starting a task joins the ended ones.
    Event release;
    ASSERT_TRUE(set.go([&] { release.wait(); }));
    EXPECT_EQ(set.threads(), 1u);
    EXPECT_EQ(set.running(), 1u);
    release.set();
    ASSERT_TRUE(set.waitIdle(bound.token()));
    set.reap();
    EXPECT_EQ(set.threads(), 0u);
    EXPECT_FALSE(set.token().done());  // ending tasks leave the token alone
}

TEST(TaskSet, StartAfterCloseIsRefusedAndNeverRuns) {
    TaskSet set;
    set.close();
    bool ran = false;
    auto st = set.start([&](const Token&) { ran = true; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kTaskSetClosed));
    EXPECT_FALSE(set.go([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(set.threads(), 0u);
}

TEST(TaskSet, ParentEndsTheTasksToken) {
    CancelSource parent;
    TaskSet set(parent.token());
    Event saw;
    ASSERT_TRUE(set.start([&](const Token& token) {
        token.wait();
        saw.set();
    }));
    parent.cancel();
    CancelSource bound(Token(), 10s);
    EXPECT_TRUE(saw.wait(bound.token()));
    EXPECT_TRUE(set.waitIdle(bound.token()));
}

TEST(TaskSet, JoinWaitsForTasksStartedByTasks) {
    TaskSet set;
    std::atomic<int> n{0};
    ASSERT_TRUE(set.go([&] {
        ++n;
        (void)set.go([&] {
            ++n;
            (void)set.go([&] { ++n; });
        });
    }));
    set.join();
    EXPECT_EQ(n.load(), 3);
    EXPECT_EQ(set.threads(), 0u);
}

TEST(TaskSet, WaitIdleEndsWithItsToken) {
    TaskSet set;
    ASSERT_TRUE(set.start([](const Token& token) { token.wait(); }));
    CancelSource brief(Token(), 20ms);
    EXPECT_FALSE(set.waitIdle(brief.token()));
    set.cancel();
    CancelSource bound(Token(), 10s);
    EXPECT_TRUE(set.waitIdle(bound.token()));
}

}  // namespace
}  // namespace corv::async
