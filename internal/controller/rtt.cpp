#include "controller/rtt.hpp"

#include "crypto/crypto.hpp"

namespace corv::controller {

using latency::Metric;

namespace {

std::string metricText(const Metric& m) {
    if (m.Status == latency::kOK && m.Milliseconds) return std::to_string(*m.Milliseconds) + "ms";
    return m.Status;
}

bool knownAgentStatus(const std::string& s) {
    return s == latency::kOK || s == latency::kStale || s == latency::kPending ||
           s == latency::kTimeout || s == latency::kUnsupported;
}

}  // namespace

std::string RTTMeasurements::String() const {
    return "relay " + metricText(Server) + " \u00b7 agent " + metricText(Agent) + " \u00b7 total " +
           metricText(Total);
}

Instant systemNow() {
    auto wall = std::chrono::system_clock::now();
    return Instant{
        latency::Clock::now(),
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count()};
}

std::optional<int64_t> rttInteger(const protocol::Value* v) {
    return protocol::integer(v);
}

rttState::rttState(NowFn now)
    : now_(std::move(now)),
      total_(std::make_unique<latency::Tracker>(kProbeTimeout, kProbeTimeout)) {}

std::vector<protocol::Message> rttState::latencyProbes() {
    std::lock_guard lock(mu_);
    Instant now = now_();
    int64_t ts = now.unixMs > lastTimestamp_ ? now.unixMs : lastTimestamp_ + 1;
    lastTimestamp_ = ts;
    server_.Begin(std::to_string(ts), now.mono);
    std::vector<protocol::Message> probes{protocol::Message("latency_ping", {{"ts", ts}})};
    if (offline_) return probes;
    std::string id = crypto::newUUID();
    total_->Begin(id, now.mono);
    probes.push_back(protocol::Message("e2e_ping", {{"probe_id", id}}));
    return probes;
}

void rttState::receiveRTT(const protocol::Message& m) {
    std::lock_guard lock(mu_);
    Instant now = now_();
    if (m.type() == "latency_pong") {
        if (auto ts = rttInteger(m.find("ts"))) server_.Complete(std::to_string(*ts), now.mono);
        return;
    }
    if (offline_) return;
    auto [totalMs, accepted] = total_->Complete(m.getString("probe_id"), now.mono);
    if (!accepted) return;

    auto version = rttInteger(m.find("rtt_ver"));
    std::string status =
        version && *version == 1 ? m.getString("agent_rtt_status") : latency::kUnsupported;
    if (!knownAgentStatus(status)) status = latency::kUnsupported;
    auto agentMs = rttInteger(m.find("agent_rtt_ms"));
    auto agentAge = rttInteger(m.find("agent_rtt_age_ms"));
    if (status == latency::kOK && (!agentMs || !agentAge)) status = latency::kStale;

    remote_.Update(Metric::status(status), now.mono);
    if (status != latency::kOK) return;
    if (*agentMs < 0 || *agentMs > 9999 || *agentAge < 0 || *agentAge > 14999 || totalMs < 0) {
        remote_.Update(Metric::status(latency::kStale), now.mono);
        return;
    }
    int64_t age = *agentAge + totalMs;  // the figure travelled back along the path
    remote_.Update(
        age < 15000 ? Metric{*agentMs, age, latency::kOK} : Metric::status(latency::kStale),
        now.mono);
}

void rttState::resetAgentRTT(bool offline) {
    std::lock_guard lock(mu_);
    offline_ = offline;
    total_ = std::make_unique<latency::Tracker>(kProbeTimeout, kProbeTimeout);
    remote_.Reset();
}

RTTMeasurements rttState::Latency() {
    std::lock_guard lock(mu_);
    Instant now = now_();
    RTTMeasurements r{server_.Snapshot(now.mono), remote_.Snapshot(now.mono),
                      total_->Snapshot(now.mono)};
    if (offline_) {
        r.Agent = Metric::status(latency::kOffline);
        r.Total = Metric::status(latency::kOffline);
    } else if (r.Total.Status == latency::kTimeout) {
        r.Agent = Metric::status(latency::kTimeout);
    }
    return r;
}

}  // namespace corv::controller
