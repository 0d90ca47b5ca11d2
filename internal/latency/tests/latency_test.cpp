#include "latency/latency.hpp"

#include <gtest/gtest.h>

namespace corv::latency {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time{} + 1000s;

TEST(Tracker, AnswerGivesWholeMillisecondsAndAges) {
    Tracker t(6s, 6s);
    EXPECT_EQ(t.Snapshot(t0).Status, kPending);  // nothing received yet
    ASSERT_TRUE(t.Begin("1", t0));
    auto [ms, ok] = t.Complete("1", t0 + 23900us);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ms, 23);
    EXPECT_EQ(t.Snapshot(t0 + 500ms), (Metric{23, 476, kOK}));
    EXPECT_EQ(t.Snapshot(t0 + 6023900us).Status, kStale);  // answer older than the ttl
}

TEST(Tracker, AtMostFourInFlight) {
    Tracker t(6s, 6s);
    for (auto k : {"a", "b", "c", "d"})
        EXPECT_TRUE(t.Begin(k, t0));
    EXPECT_FALSE(t.Begin("e", t0));  // sent but untracked
    EXPECT_FALSE(t.Begin("a", t0));  // already pending
    EXPECT_FALSE(t.Complete("e", t0 + 5ms).second);
    EXPECT_EQ(t.Snapshot(t0 + 5ms).Status, kPending);
}

TEST(Tracker, LateAnswerIgnoredAndTimeoutUntilNewerSuccess) {
    Tracker t(6s, 6s);
    t.Begin("1", t0);
    EXPECT_FALSE(t.Complete("1", t0 + 6s).second);  // 6 s is already too late
    EXPECT_EQ(t.Snapshot(t0 + 6s).Status, kTimeout);
    t.Begin("2", t0 + 7s);
    EXPECT_EQ(t.Snapshot(t0 + 7s + 10ms).Status, kTimeout);
    EXPECT_TRUE(t.Complete("2", t0 + 7s + 10ms).second);
    EXPECT_EQ(t.Snapshot(t0 + 7s + 10ms).Status, kOK);
}

TEST(Tracker, OlderAnswerThanLastAcceptedIgnored) {
    Tracker t(6s, 6s);
    t.Begin("old", t0);
    t.Begin("new", t0 + 100ms);
    EXPECT_TRUE(t.Complete("new", t0 + 150ms).second);
    EXPECT_FALSE(t.Complete("old", t0 + 160ms).second);
    EXPECT_EQ(t.Snapshot(t0 + 200ms), (Metric{50, 50, kOK}));
}

TEST(Tracker, UnansweredForOneSecondAfterSuccessIsPending) {
    Tracker t(6s, 6s);
    t.Begin("1", t0);
    t.Complete("1", t0 + 10ms);
    t.Begin("2", t0 + 3s);
    EXPECT_EQ(t.Snapshot(t0 + 3s + 999ms).Status, kOK);
    EXPECT_EQ(t.Snapshot(t0 + 4s).Status, kPending);
}

TEST(Remote, AgesAddUpToStaleAt15Seconds) {
    Remote r;
    EXPECT_EQ(r.Snapshot(t0).Status, kPending);
    r.Update(Metric{12, 14000, kOK}, t0);
    EXPECT_EQ(r.Snapshot(t0 + 999ms), (Metric{12, 14999, kOK}));
    EXPECT_EQ(r.Snapshot(t0 + 1s).Status, kStale);
    r.Update(Metric::status(kTimeout), t0);
    EXPECT_EQ(r.Snapshot(t0 + 20s), Metric::status(kTimeout));
    r.Reset();
    EXPECT_EQ(r.Snapshot(t0).Status, kPending);
}

}  // namespace
}  // namespace corv::latency
