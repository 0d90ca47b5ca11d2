#pragma once
// Round-trip bookkeeping: probes in flight, their answers, and what a figure
// reads as once it has aged, failed or never arrived.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corv::latency {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

inline constexpr const char* kOK = "ok";
inline constexpr const char* kPending = "pending";
inline constexpr const char* kStale = "stale";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kUnsupported = "unsupported";

// The most probes one tracker follows at once.
inline constexpr size_t kMaxPending = 4;

struct Metric {
    std::optional<int64_t> Milliseconds;
    std::optional<int64_t> AgeMilliseconds;
    std::string Status;

    static Metric status(std::string s) { return Metric{std::nullopt, std::nullopt, std::move(s)}; }
    friend bool operator==(const Metric&, const Metric&) = default;
};

// One kind of probe. Times are optional where "never" is a state of its own.
class Tracker {
  public:
    Tracker(Clock::duration timeout, Clock::duration ttl) : timeout_(timeout), ttl_(ttl) {}

    // Whether the probe is now tracked; an untracked probe may still be sent,
    // but its answer is ignored.
    bool Begin(const std::string& key, Time now);
    // (milliseconds, accepted) for the answer to probe `key`.
    std::pair<int64_t, bool> Complete(const std::string& key, Time now);
    Metric Snapshot(Time now);

  private:
    void expire(Time now);

    std::mutex mu_;
    const Clock::duration timeout_;
    const Clock::duration ttl_;
    std::map<std::string, Time> pending_;
    std::optional<Time> sent_;
    std::optional<Time> received_;
    std::optional<Time> failed_;
    int64_t ms_ = 0;
};

// A figure measured elsewhere and reported to us, with its age at arrival.
class Remote {
  public:
    Metric Snapshot(Time now) const;
    void Update(Metric metric, Time now);
    void Reset();

  private:
    Metric metric_;
    std::optional<Time> received_;
};

// Whole milliseconds of a duration, rounded toward zero.
inline int64_t wholeMillis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace corv::latency
