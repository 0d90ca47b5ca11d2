#include "controller/rtt.hpp"

#include <gtest/gtest.h>

namespace corv::controller {
namespace {

using namespace std::chrono_literals;
using latency::Metric;
using protocol::Message;

// A clock the test moves by hand.
struct FakeClock {
    latency::Time mono = latency::Time{} + 1000s;
    int64_t unixMs = 1'765'000'000'000;
    void advance(std::chrono::milliseconds d) {
        mono += d;
        unixMs += d.count();
    }
    NowFn fn() {
        return [this] { return Instant{mono, unixMs}; };
    }
};

Message pong(const std::string& id, std::optional<int64_t> ver, const std::string& status,
             std::optional<int64_t> ms, std::optional<int64_t> age) {
    Message m("e2e_pong", {{"probe_id", id}, {"agent_rtt_status", status}});
    if (ver) m.set("rtt_ver", *ver);
    if (ms) m.set("agent_rtt_ms", *ms);
    if (age) m.set("agent_rtt_age_ms", *age);
    return m;
}

TEST(RTT, ProbesCarryStrictlyIncreasingTimestamps) {
    FakeClock clock;
    rttState s(clock.fn());
    auto first = s.latencyProbes();
    auto second = s.latencyProbes();  // same millisecond
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].type(), "latency_ping");
    EXPECT_EQ(*first[0].getInteger("ts"), clock.unixMs);
    EXPECT_EQ(*second[0].getInteger("ts"), clock.unixMs + 1);
    EXPECT_EQ(first[1].type(), "e2e_ping");
    EXPECT_EQ(first[1].getString("probe_id").size(), 36u);
    EXPECT_NE(first[1].getString("probe_id"), second[1].getString("probe_id"));
}

TEST(RTT, AllPendingAtStartThenFigures) {
    FakeClock clock;
    rttState s(clock.fn());
    EXPECT_EQ(s.Latency().String(), "relay pending \u00b7 agent pending \u00b7 total pending");
    auto probes = s.latencyProbes();
    clock.advance(20ms);
    s.receiveRTT(Message("latency_pong", {{"ts", *probes[0].getInteger("ts")}}));
    clock.advance(10ms);
    s.receiveRTT(pong(probes[1].getString("probe_id"), 1, "ok", 4, 100));
    auto m = s.Latency();
    EXPECT_EQ(m.Server, (Metric{20, 10, "ok"}));
    EXPECT_EQ(m.Total, (Metric{30, 0, "ok"}));
    EXPECT_EQ(m.Agent, (Metric{4, 130, "ok"}));
    EXPECT_EQ(m.String(), "relay 20ms \u00b7 agent 4ms \u00b7 total 30ms");
}

TEST(RTT, AgentFigureRules) {
    struct Case {
        const char* name;
        std::optional<int64_t> ver;
        std::string status;
        std::optional<int64_t> ms, age;
        int64_t totalMs;
        Metric want;
    } cases[] = {
        {"version 2", 2, "ok", 5, 0, 10, Metric::status("unsupported")},
        {"no version", std::nullopt, "ok", 5, 0, 10, Metric::status("unsupported")},
        {"unknown word", 1, "great", 5, 0, 10, Metric::status("unsupported")},
        {"ok without ms", 1, "ok", std::nullopt, 0, 10, Metric::status("stale")},
        {"ms out of range", 1, "ok", 10000, 0, 10, Metric::status("stale")},
        {"age out of range", 1, "ok", 5, 15000, 10, Metric::status("stale")},
        {"age plus path 15010", 1, "ok", 12, 14990, 20, Metric::status("stale")},
        {"age plus path 14999", 1, "ok", 12, 14979, 20, Metric{12, 14999, "ok"}},
        {"agent timeout", 1, "timeout", std::nullopt, std::nullopt, 10, Metric::status("timeout")},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        rttState s(clock.fn());
        auto probes = s.latencyProbes();
        clock.advance(std::chrono::milliseconds(c.totalMs));
        s.receiveRTT(pong(probes[1].getString("probe_id"), c.ver, c.status, c.ms, c.age));
        EXPECT_EQ(s.Latency().Agent, c.want) << c.name;
    }
}

TEST(RTT, StrayAndOfflineAnswersChangeNothing) {
    FakeClock clock;
    rttState s(clock.fn());
    auto probes = s.latencyProbes();
    s.receiveRTT(pong("not-a-probe", 1, "ok", 1, 1));
    s.receiveRTT(Message("latency_pong", {{"ts", "not a number"}}));
    EXPECT_EQ(s.Latency().String(), "relay pending \u00b7 agent pending \u00b7 total pending");

    clock.advance(23ms);
    s.receiveRTT(Message("latency_pong", {{"ts", *probes[0].getInteger("ts")}}));
    s.resetAgentRTT(true);
    s.receiveRTT(pong(probes[1].getString("probe_id"), 1, "ok", 1, 1));  // late, Agent offline
    EXPECT_EQ(s.Latency().String(), "relay 23ms \u00b7 agent offline \u00b7 total offline");
    auto offlineProbes = s.latencyProbes();
    ASSERT_EQ(offlineProbes.size(), 1u);  // no e2e probe while offline
    s.resetAgentRTT(false);
    EXPECT_EQ(s.Latency().Agent.Status, "pending");
    EXPECT_EQ(s.Latency().Server.Status, "ok");  // relay figures survive
}

TEST(RTT, TotalTimeoutMakesAgentTimeout) {
    FakeClock clock;
    rttState s(clock.fn());
    s.latencyProbes();
    clock.advance(6000ms);
    auto m = s.Latency();
    EXPECT_EQ(m.Server.Status, "timeout");
    EXPECT_EQ(m.Total.Status, "timeout");
    EXPECT_EQ(m.Agent.Status, "timeout");
}

}  // namespace
}  // namespace corv::controller
