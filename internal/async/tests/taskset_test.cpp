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
    // No thread waits for a next task: each ends with its task.
    TaskSet set(Token(), 0ms);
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

    // Starting a task joins the threads that have ended.
    Event release;
    ASSERT_TRUE(set.go([&] { release.wait(); }));
    EXPECT_LE(set.threads(), 1u + 3u);  // those that had not quite ended yet stay
    EXPECT_EQ(set.running(), 1u);
    release.set();
    ASSERT_TRUE(set.waitIdle(bound.token()));
    set.reap();
    EXPECT_EQ(set.threads(), 0u);
    EXPECT_FALSE(set.token().done());  // ending tasks leave the token alone
}

TEST(TaskSet, AThreadWhoseTaskEndedRunsTheNextOnes) {
    // Waiting threads are held for as long as the test runs.
    TaskSet set(Token(), 1h);
    CancelSource bound(Token(), 10s);
    // A thread's first task finds its count at 0. (Thread ids would not
    // tell: a new thread may get the id of one that was joined.)
    std::atomic<int> threadsUsed{0};
    auto note = [&] {
        thread_local int tasksBefore = 0;
        if (tasksBefore++ == 0) ++threadsUsed;
    };
    // Three at once need three threads; later ones, one at a time, reuse them.
    Event gate;
    WaitGroup started;
    for (int i = 0; i < 3; ++i) {
        started.add();
        ASSERT_TRUE(set.go([&] {
            note();
            started.done();
            gate.wait();
        }));
    }
    ASSERT_TRUE(started.wait(bound.token()));
    gate.set();
    ASSERT_TRUE(set.waitIdle(bound.token()));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(set.go(note));
        ASSERT_TRUE(set.waitIdle(bound.token()));
    }
    EXPECT_EQ(threadsUsed.load(), 3);
    EXPECT_EQ(set.threads(), 3u);

    // At most kMaxWaiting wait; reap() ends those that do.
    Event many;
    WaitGroup all;
    const size_t n = TaskSet::kMaxWaiting + 2;
    for (size_t i = 0; i < n; ++i) {
        all.add();
        ASSERT_TRUE(set.go([&] {
            all.done();
            many.wait();
        }));
    }
    ASSERT_TRUE(all.wait(bound.token()));
    EXPECT_EQ(set.threads(), n);
    many.set();
    ASSERT_TRUE(set.waitIdle(bound.token()));
    // The next start joins the two that ended and hands its task to one
    // that waits.
    ASSERT_TRUE(set.go([] {}));
    EXPECT_EQ(set.threads(), TaskSet::kMaxWaiting);
    ASSERT_TRUE(set.waitIdle(bound.token()));
    set.reap();
    EXPECT_EQ(set.threads(), 0u);

    // Closing ends the waiting threads at once, not after their hour.
    ASSERT_TRUE(set.go([] {}));
    ASSERT_TRUE(set.waitIdle(bound.token()));
    set.close();
    EXPECT_EQ(set.threads(), 0u);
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
