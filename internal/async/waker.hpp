#pragma once
// Wakers let one thread wait for the first of several sources (channels,
// events, tokens) without polling: each source notifies the wakers subscribed
// to it whenever its state changes.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corv::async {

class Waker {
  public:
    void notify() {
        std::lock_guard lock(mu_);
        ++generation_;
        cv_.notify_all();
    }
    uint64_t generation() {
        std::lock_guard lock(mu_);
        return generation_;
    }
    // Waits until notified after `seen` was read, or until `until`.
    template <class TimePoint>
    void waitChange(uint64_t seen, TimePoint until) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, until, [&] { return generation_ != seen; });
    }
    void waitChange(uint64_t seen) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return generation_ != seen; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
};

// The subscriber list a source keeps; guarded by the source's own mutex.
class WakerList {
  public:
    void add(Waker* w) { list_.push_back(w); }
    void remove(Waker* w) { list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end()); }
    void notifyAll() const {
        for (Waker* w : list_)
            w->notify();
    }

  private:
    std::vector<Waker*> list_;
};

}  // namespace corv::async
