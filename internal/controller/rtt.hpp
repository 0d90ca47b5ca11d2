#pragma once
// Per-connection round-trip state: the Relay tracker, the whole-path tracker
// and the Agent's own figure, with the probe messages the heartbeat sends.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "latency/latency.hpp"
#include "protocol/message.hpp"

namespace corv::controller {

struct RTTMeasurements {
    latency::Metric Server;
    latency::Metric Agent;
    latency::Metric Total;

    // "relay 23ms · agent 4ms · total 31ms"
    std::string String() const;
    friend bool operator==(const RTTMeasurements&, const RTTMeasurements&) = default;
};

// A moment as both clocks see it: the monotonic one for intervals, Unix
// milliseconds for the "ts" the Relay echoes.
struct Instant {
    latency::Time mono;
    int64_t unixMs;
};
using NowFn = std::function<Instant()>;
Instant systemNow();

// (integer, present): a JSON number written as a decimal integer.
std::optional<int64_t> rttInteger(const protocol::Value* v);

class rttState {
  public:
    explicit rttState(NowFn now = systemNow);

    // The Relay ping, and the Agent ping unless the Agent is offline.
    std::vector<protocol::Message> latencyProbes();
    // Consumes a "latency_pong" or "e2e_pong".
    void receiveRTT(const protocol::Message& m);
    // The Agent went offline (true) or came back (false): its figures start over.
    void resetAgentRTT(bool offline);
    RTTMeasurements Latency();

  private:
    static constexpr auto kProbeTimeout = std::chrono::seconds(6);

    std::mutex mu_;
    NowFn now_;
    latency::Tracker server_{kProbeTimeout, kProbeTimeout};
    std::unique_ptr<latency::Tracker> total_;
    latency::Remote remote_;
    int64_t lastTimestamp_ = 0;
    bool offline_ = false;
};

}  // namespace corv::controller
