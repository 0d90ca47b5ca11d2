#pragma once
// A bounded multi-producer multi-consumer queue. send and receive wait for
// room or data until a token ends; trySend never blocks. close() wakes every
// waiter: senders fail at once, receivers drain what is left, then fail.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "async/token.hpp"
#include "async/waker.hpp"
#include "errors/error.hpp"

namespace corv::async {

inline const Kind kChannelClosed{"channel closed"};

template <class T>
class Channel {
  public:
    explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Status send(T value, const Token& token) {
        {
            // Room at once: no need to hear of the token's end.
            std::unique_lock lock(mu_);
            if (!closed_ && items_.size() < capacity_) {
                push(lock, std::move(value));
                return {};
            }
        }
        auto reg = token.onCancel([this] { wakeAll(); });
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || token.done(); });
        if (closed_) return fail(kChannelClosed);
        if (items_.size() >= capacity_) return fail(tokenError(token));
        push(lock, std::move(value));
        return {};
    }

    // Puts the value if there is room and the channel is open; never waits.
    bool trySend(T value) {
        std::unique_lock lock(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        push(lock, std::move(value));
        return true;
    }

    Result<T> receive(const Token& token) {
        auto reg = token.onCancel([this] { wakeAll(); });
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || token.done(); });
        if (!items_.empty()) return pop(lock);
        if (closed_) return fail(kChannelClosed);
        return fail(tokenError(token));
    }

    // A value if one is queued; nullopt otherwise (also when closed).
    std::optional<T> tryReceive() {
        std::unique_lock lock(mu_);
        if (items_.empty()) return std::nullopt;
        return pop(lock);
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
        wakers_.notifyAll();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Closed and drained: receive would fail at once.
    bool finished() const {
        std::lock_guard lock(mu_);
        return closed_ && items_.empty();
    }
    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    size_t capacity() const { return capacity_; }

    void subscribe(Waker* w) {
        std::lock_guard lock(mu_);
        wakers_.add(w);
    }
    void unsubscribe(Waker* w) {
        std::lock_guard lock(mu_);
        wakers_.remove(w);
    }

  private:
    // Both release the lock before waking the other side, which would
    // otherwise wake only to wait for it.
    void push(std::unique_lock<std::mutex>& lock, T value) {
        items_.push_back(std::move(value));
        wakers_.notifyAll();
        lock.unlock();
        notEmpty_.notify_one();
    }
    T pop(std::unique_lock<std::mutex>& lock) {
        T value = std::move(items_.front());
        items_.pop_front();
        wakers_.notifyAll();
        lock.unlock();
        notFull_.notify_one();
        return value;
    }
    void wakeAll() {
        std::lock_guard lock(mu_);
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> items_;
    bool closed_ = false;
    WakerList wakers_;
};

}  // namespace corv::async
