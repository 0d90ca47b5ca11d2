#pragma once
// Chains: work queued under a key runs one piece at a time in arrival
// order, while different keys run in parallel. Each piece runs on a task of
// the owner's TaskSet, after the piece queued before it under the same key
// has ended; closing the set ends that wait early, so a closing owner's
// queued work still runs and sees that its owner is closing.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "async/event.hpp"
#include "async/taskset.hpp"

namespace corv::async {

class Chains {
  public:
    explicit Chains(TaskSet& tasks) : tasks_(tasks) {}
    Chains(const Chains&) = delete;
    Chains& operator=(const Chains&) = delete;

    // Queues `work` under `key`. False when the task set has closed: the
    // work is dropped without running, and what it would have released is
    // the caller's to release.
    bool enqueue(const std::string& key, std::function<void()> work);
    // Whether work under `key` is queued or running.
    bool busy(const std::string& key) const;

  private:
    TaskSet& tasks_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Event>> last_;  // the newest piece per key
};

}  // namespace corv::async
