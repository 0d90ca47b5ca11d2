#include "latency/latency.hpp"

namespace corv::latency {

void Tracker::expire(Time now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second >= timeout_) {
            if (!failed_ || it->second > *failed_) failed_ = it->second;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Tracker::Begin(const std::string& key, Time now) {
    std::lock_guard lock(mu_);
    expire(now);
    if (pending_.contains(key) || pending_.size() >= kMaxPending) return false;
    pending_[key] = now;
    return true;
}

std::pair<int64_t, bool> Tracker::Complete(const std::string& key, Time now) {
    std::lock_guard lock(mu_);
    expire(now);
    auto it = pending_.find(key);
    if (it == pending_.end()) return {0, false};
    Time sentAt = it->second;
    pending_.erase(it);
    if ((sent_ && sentAt < *sent_) || now < sentAt) return {0, false};
    sent_ = sentAt;
    received_ = now;
    ms_ = wholeMillis(now - sentAt);
    return {ms_, true};
}

Metric Tracker::Snapshot(Time now) {
    std::lock_guard lock(mu_);
    expire(now);
    if (failed_ && (!sent_ || *failed_ > *sent_)) return Metric::status(kTimeout);
    for (const auto& [key, at] : pending_) {
        if ((!sent_ || at > *sent_) && now - at >= std::chrono::seconds(1))
            return Metric::status(kPending);
    }
    if (!received_) return Metric::status(kPending);
    auto elapsed = now - *received_;
    int64_t age = wholeMillis(elapsed);
    if (age < 0 || elapsed >= ttl_) return Metric::status(kStale);
    return Metric{ms_, age, kOK};
}

Metric Remote::Snapshot(Time now) const {
    if (!received_) return Metric::status(kPending);
    if (metric_.Status != kOK) return Metric::status(metric_.Status);
    int64_t age = wholeMillis(now - *received_) + metric_.AgeMilliseconds.value_or(0);
    if (age >= 15000 || age < 0) return Metric::status(kStale);
    return Metric{metric_.Milliseconds, age, kOK};
}

void Remote::Update(Metric metric, Time now) {
    metric_ = std::move(metric);
    received_ = now;
}

void Remote::Reset() {
    metric_ = Metric{};
    received_.reset();
}

}  // namespace corv::latency
