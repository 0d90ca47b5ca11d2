#pragma once
// Cancellation tokens: a tree of cancellable scopes with optional deadlines.
// Cancelling a scope ends its token and every token derived from it; a
// deadline ends the token by itself. Waits throughout the code take a token,
// so every wait can be bounded or cancelled from outside.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "errors/error.hpp"

namespace corv::async {

using Clock = std::chrono::steady_clock;

inline const Kind kCanceled{"context canceled"};
inline const Kind kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct TokenState;
}

// Runs a function once when a token ends (at once if it has already ended).
// Destroying the registration removes the function, and waits for it if it is
// running on another thread, so the function may use objects that outlive the
// registration but not the other way round.
class OnCancel {
  public:
    OnCancel() = default;
    ~OnCancel();
    OnCancel(OnCancel&& other) noexcept;
    OnCancel& operator=(OnCancel&& other) noexcept;
    OnCancel(const OnCancel&) = delete;
    OnCancel& operator=(const OnCancel&) = delete;

  private:
    friend class Token;
    friend class CancelSource;
    std::shared_ptr<detail::TokenState> state_;  // keeps the source alive while registered
    uint64_t id_ = 0;                            // 0: nothing registered
};

class Token {
  public:
    // A token that never ends.
    Token();

    bool done() const;
    // Why the token ended: kCanceled or kDeadlineExceeded; nullopt while live.
    std::optional<Error> err() const;
    // The error given to cancel(cause), else err().
    std::optional<Error> cause() const;
    std::optional<Clock::time_point> deadline() const;

    [[nodiscard]] OnCancel onCancel(std::function<void()> fn) const;

    // Wait until the token ends or `until` passes; true when the token ended.
    bool waitUntil(Clock::time_point until) const;
    bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }
    // Wait until the token ends.
    void wait() const;

    // Whether both handles refer to the same scope.
    bool operator==(const Token& other) const { return state_ == other.state_; }

  private:
    friend class CancelSource;
    explicit Token(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TokenState> state_;
};

// Owns one scope: a token derived from a parent, ended by cancel(), by its
// deadline or by its parent ending. Destroying the source cancels the scope,
// so a scope never outlives the code that opened it.
class CancelSource {
  public:
    explicit CancelSource(const Token& parent = Token());
    CancelSource(const Token& parent, Clock::time_point deadline);
    CancelSource(const Token& parent, Clock::duration timeout)
        : CancelSource(parent, Clock::now() + timeout) {}
    ~CancelSource();
    CancelSource(CancelSource&&) noexcept = default;
    CancelSource& operator=(CancelSource&&) noexcept;
    CancelSource(const CancelSource&) = delete;
    CancelSource& operator=(const CancelSource&) = delete;

    Token token() const { return Token(state_); }
    // Ends the scope with kCanceled; `cause` (if given) is what cause() reports.
    void cancel() const;
    void cancel(Error cause) const;

  private:
    std::shared_ptr<detail::TokenState> state_;
};

// The first error of a token that ended, for returning from a wait.
Error tokenError(const Token& token);

}  // namespace corv::async
