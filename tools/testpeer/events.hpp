#pragma once
// Where the test peer's parts report what happens to them: one line per
// event, to whatever sink the program or a test installed (none by default).

#include <functional>
#include <mutex>
#include <string>

namespace corv::testpeer {

class EventSink {
  public:
    using Fn = std::function<void(const std::string&)>;

    void set(Fn fn) {
        std::lock_guard lock(mu_);
        fn_ = std::move(fn);
    }
    // Calls the sink outside the lock, so that it may call back into us.
    void emit(const std::string& line) const {
        Fn fn;
        {
            std::lock_guard lock(mu_);
            fn = fn_;
        }
        if (fn) fn(line);
    }

  private:
    mutable std::mutex mu_;
    Fn fn_;
};

}  // namespace corv::testpeer
