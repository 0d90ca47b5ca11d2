#include "async/token.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace corv::async {
namespace detail {

struct TokenState {
    std::stop_source source;
    std::mutex mu;
    std::optional<Error> err;    // set once, before the stop is requested
    std::optional<Error> cause;  // set once with err
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<TokenState> parent;
    std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
    uint64_t timerId = 0;

    TokenState() = default;
    explicit TokenState(std::nostopstate_t) : source(std::nostopstate) {}

    void end(Error err, std::optional<Error> why) {
        {
            std::lock_guard lock(mu);
            if (this->err) return;
            this->err = err;
            this->cause = why ? std::move(why) : std::move(err);
        }
        source.request_stop();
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
    static auto state = std::make_shared<TokenState>(std::nostopstate);
    return state;
}
}  // namespace

Token::Token() : state_(neverEnding()) {}

bool Token::done() const {
    return state_->source.stop_requested();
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

OnCancel Token::onCancel(std::function<void()> fn) const {
    OnCancel reg;
    reg.state_ = state_;
    reg.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        state_->source.get_token(), std::move(fn));
    return reg;
}

bool Token::waitUntil(Clock::time_point until) const {
    if (!state_->source.stop_possible()) {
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
    if (parent.state_->source.stop_possible()) {
        TokenState* self = state_.get();
        TokenState* up = parent.state_.get();
        state_->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
            up->source.get_token(), [self, up] {
                std::optional<Error> err, cause;
                {
                    std::lock_guard lock(up->mu);
                    err = up->err;
                    cause = up->cause;
                }
                self->end(err.value_or(Error(kCanceled)), cause);
            });
    }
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
