#include "async/token.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace corv::async {
namespace detail {

// The functions to run when the scope ends are kept here rather than in a
// std::stop_source: libstdc++ 12 makes a std::stop_callback that is dropped
// while it runs wait on an atomic wait, which without a futex (Windows)
// checks the value and then sleeps without a lock shared with the waker, so
// the wake-up can be lost and the drop hangs for good. Here that wait is on
// a condition variable under the mutex that end() takes to mark it done.
struct TokenState {
    std::mutex mu;
    std::optional<Error> err;    // set once, before the functions run
    std::optional<Error> cause;  // set once with err
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<TokenState> parent;
    OnCancel parentLink;  // after parent: dropped before it
    uint64_t timerId = 0;
    const bool endable = true;  // false only for the token that never ends
    std::atomic<bool> ended{false};
    // The functions not run yet, by registration number (from 1).
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t lastCallback = 0;
    uint64_t running = 0;  // the function end() runs now; 0 when none
    std::thread::id runner;
    std::condition_variable ranOne;

    TokenState() = default;
    explicit TokenState(bool canEnd) : endable(canEnd) {}

    void end(Error err, std::optional<Error> why) {
        std::unique_lock lock(mu);
        if (this->err) return;
        this->err = err;
        this->cause = why ? std::move(why) : std::move(err);
        ended.store(true, std::memory_order_release);
        runner = std::this_thread::get_id();
        while (!callbacks.empty()) {
            auto node = callbacks.extract(callbacks.begin());
            running = node.key();
            std::function<void()> fn = std::move(node.mapped());
            lock.unlock();
            fn();
            // What the function holds goes before its registration can end.
            fn = nullptr;
            lock.lock();
            running = 0;
            ranOne.notify_all();
        }
    }

    // The registration number, or 0 when fn ran at once (the scope has
    // ended) or never will.
    uint64_t add(std::function<void()>&& fn) {
        if (!endable) return 0;
        {
            std::lock_guard lock(mu);
            if (!err) {
                callbacks.emplace(++lastCallback, std::move(fn));
                return lastCallback;
            }
        }
        fn();
        return 0;
    }

    void remove(uint64_t id) {
        std::unique_lock lock(mu);
        if (callbacks.erase(id) > 0) return;
        // Running now on end()'s thread: wait for it to return, unless this
        // is that thread (the function drops its own registration).
        if (running == id && runner != std::this_thread::get_id())
            ranOne.wait(lock, [&] { return running != id; });
    }
};

// One process-wide thread ends tokens at their deadlines. It is never stopped:
// tokens may be destroyed during static destruction, after which a stopped
// timer would be unsafe to touch.
class DeadlineTimer {
  public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* timer = new DeadlineTimer;
        return *timer;
    }

    uint64_t add(Clock::time_point when, std::weak_ptr<TokenState> state) {
        std::lock_guard lock(mu_);
        uint64_t id = ++nextId_;
        entries_.emplace(Key{when, id}, std::move(state));
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        // A deadline after the one the thread sleeps towards is seen when it
        // wakes; only an earlier one needs it now. Removed entries leave
        // that wake in place, so the short-lived deadline tokens of a busy
        // program (one per request) rarely wake the thread at all.
        if (when < wakeAt_) cv_.notify_one();
        return id;
    }

    void remove(Clock::time_point when, uint64_t id) {
        std::lock_guard lock(mu_);
        entries_.erase(Key{when, id});
    }

  private:
    using Key = std::pair<Clock::time_point, uint64_t>;

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            const auto now = Clock::now();
            if (entries_.empty()) {
                if (now < wakeAt_) {
                    // Whatever was due then is gone; sleeping on towards it
                    // keeps new later deadlines from needing a notify.
                    cv_.wait_until(lock, wakeAt_);
                } else {
                    wakeAt_ = Clock::time_point::max();
                    cv_.wait(lock);
                }
                continue;
            }
            auto first = entries_.begin();
            // A copy: remove() may erase the entry while this thread waits.
            const Clock::time_point when = first->first.first;
            if (now < when) {
                wakeAt_ = wakeAt_ > now ? std::min(when, wakeAt_) : when;
                cv_.wait_until(lock, wakeAt_);
                continue;
            }
            std::weak_ptr<TokenState> weak = std::move(first->second);
            entries_.erase(first);
            lock.unlock();
            if (auto state = weak.lock()) state->end(Error(kDeadlineExceeded), std::nullopt);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<Key, std::weak_ptr<TokenState>> entries_;
    uint64_t nextId_ = 0;
    // When the thread next wakes by itself; max while it waits without bound.
    Clock::time_point wakeAt_ = Clock::time_point::max();
    std::thread thread_;
};

}  // namespace detail

using detail::TokenState;

namespace {
std::shared_ptr<TokenState> neverEnding() {
    static auto state = std::make_shared<TokenState>(false);
    return state;
}
}  // namespace

Token::Token() : state_(neverEnding()) {}

bool Token::done() const {
    return state_->ended.load(std::memory_order_acquire);
}

std::optional<Error> Token::err() const {
    std::lock_guard lock(state_->mu);
    return state_->err;
}

std::optional<Error> Token::cause() const {
    std::lock_guard lock(state_->mu);
    return state_->cause;
}

std::optional<Clock::time_point> Token::deadline() const {
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

OnCancel::~OnCancel() {
    if (id_ != 0) state_->remove(id_);
}

OnCancel::OnCancel(OnCancel&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

OnCancel& OnCancel::operator=(OnCancel&& other) noexcept {
    if (this != &other) {
        OnCancel old(std::move(*this));
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

OnCancel Token::onCancel(std::function<void()> fn) const {
    OnCancel reg;
    reg.id_ = state_->add(std::move(fn));
    if (reg.id_ != 0) reg.state_ = state_;
    return reg;
}

bool Token::waitUntil(Clock::time_point until) const {
    if (!state_->endable) {
        std::this_thread::sleep_until(until);  // a token that never ends: a plain bounded wait
        return false;
    }
    std::mutex mu;
    std::condition_variable cv;
    auto reg = onCancel([&] {
        std::lock_guard lock(mu);
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    return cv.wait_until(lock, until, [&] { return done(); });
}

void Token::wait() const {
    std::mutex mu;
    std::condition_variable cv;
    auto reg = onCancel([&] {
        std::lock_guard lock(mu);
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done(); });
}

CancelSource::CancelSource(const Token& parent) : state_(std::make_shared<TokenState>()) {
    {
        std::lock_guard lock(parent.state_->mu);
        state_->deadline = parent.state_->deadline;
    }
    state_->parent = parent.state_;
    TokenState* self = state_.get();
    TokenState* up = parent.state_.get();
    state_->parentLink = parent.onCancel([self, up] {
        std::optional<Error> err, cause;
        {
            std::lock_guard lock(up->mu);
            err = up->err;
            cause = up->cause;
        }
        self->end(err.value_or(Error(kCanceled)), cause);
    });
}

CancelSource::CancelSource(const Token& parent, Clock::time_point deadline) : CancelSource(parent) {
    std::lock_guard lock(state_->mu);
    if (state_->deadline && *state_->deadline <= deadline) return;  // the parent ends first anyway
    state_->deadline = deadline;
    state_->timerId = detail::DeadlineTimer::instance().add(deadline, state_);
}

CancelSource::~CancelSource() {
    if (!state_) return;
    cancel();
    std::lock_guard lock(state_->mu);
    if (state_->timerId != 0)
        detail::DeadlineTimer::instance().remove(*state_->deadline, state_->timerId);
    state_->timerId = 0;
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
    if (this != &other) {
        CancelSource old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

void CancelSource::cancel() const {
    state_->end(Error(kCanceled), std::nullopt);
}

void CancelSource::cancel(Error cause) const {
    state_->end(Error(kCanceled), std::move(cause));
}

Error tokenError(const Token& token) {
    return token.err().value_or(Error(kCanceled));
}

}  // namespace corv::async
