#include "async/event.hpp"

#include "async/select.hpp"

namespace corv::async {

void Event::set() {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    cv_.notify_all();
    wakers_.notifyAll();
}

bool Event::isSet() const {
    std::lock_guard lock(mu_);
    return set_;
}

bool Event::wait(const Token& token) const {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_ || token.done(); });
    return set_;
}

bool Event::waitUntil(Clock::time_point until) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return set_; });
}

void Event::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
}

void Event::subscribe(Waker* w) {
    std::lock_guard lock(mu_);
    wakers_.add(w);
}

void Event::unsubscribe(Waker* w) {
    std::lock_guard lock(mu_);
    wakers_.remove(w);
}

void WaitGroup::add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::done() {
    add(-1);
}

void WaitGroup::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::wait(const Token& token) const {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0 || token.done(); });
    return count_ <= 0;
}

Select& Select::event(Event& ev, std::function<void()> handler) {
    cases_.push_back(Case{[&ev, handler] {
                              if (!ev.isSet()) return false;
                              handler();
                              return true;
                          },
                          [&ev](Waker* w) { ev.subscribe(w); },
                          [&ev](Waker* w) { ev.unsubscribe(w); }});
    return *this;
}

Select& Select::token(const Token& t, std::function<void()> handler) {
    cases_.push_back(
        Case{[t, handler] {
                 if (!t.done()) return false;
                 handler();
                 return true;
             },
             [this, t](Waker* w) { tokenRegs_.push_back(t.onCancel([w] { w->notify(); })); },
             [](Waker*) {}});
    return *this;
}

Result<size_t> Select::wait(const Token& token) {
    Waker waker;
    for (auto& c : cases_)
        c.subscribe(&waker);
    auto outer = token.onCancel([&waker] { waker.notify(); });
    Result<size_t> result = fail(kCanceled);
    for (;;) {
        uint64_t seen = waker.generation();
        bool ran = false;
        for (size_t i = 0; i < cases_.size() && !ran; ++i) {
            if (cases_[i].tryRun()) {
                result = i;
                ran = true;
            }
        }
        if (ran) break;
        if (token.done()) {
            result = fail(tokenError(token));
            break;
        }
        waker.waitChange(seen);
    }
    for (auto& c : cases_)
        c.unsubscribe(&waker);
    tokenRegs_.clear();
    return result;
}

}  // namespace corv::async
