#pragma once
// Event: a one-shot signal that stays set (a closed channel in other words).
// WaitGroup: waits for a counted set of tasks to finish.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "async/token.hpp"
#include "async/waker.hpp"

namespace corv::async {

class Event {
  public:
    void set();
    bool isSet() const;
    // True when set; false when the token ended first.
    bool wait(const Token& token) const;
    bool waitUntil(Clock::time_point until) const;
    void wait() const;

    void subscribe(Waker* w);
    void unsubscribe(Waker* w);

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool set_ = false;
    WakerList wakers_;
};

class WaitGroup {
  public:
    void add(int n = 1);
    void done();
    void wait() const;
    // True when the count reached zero; false when the token ended first.
    bool wait(const Token& token) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace corv::async
