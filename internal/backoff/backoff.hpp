#pragma once
// Randomised, growing delays between reconnection attempts, and the
// cancellable wait for them. A run of failed attempts waits about 1.6 s,
// then 3.2 s, 6.4 s, 12.8 s and from then on 25.6 s to 30 s, each spread by
// up to a fifth either way so that many clients cut off together do not
// all come back at the same moment.

#include <chrono>
#include <cstdint>
#include <functional>

#include "async/token.hpp"

namespace corv::backoff {

using RandomSource = std::function<uint64_t()>;

// The longest delay.
inline constexpr std::chrono::seconds kMaxDelay{30};

// 8 bytes of the system's cryptographic random source as a little-endian
// number; the current time in nanoseconds since 1970 if the source fails.
uint64_t RandomUint64();

// The delay before retry number `attempt` (1 for the first retry; values
// below 1 count as 1, above 5 as 5): 2^attempt x (0.8 s + j x 0.1 ms) with
// j = random() mod 4001, at most kMaxDelay.
std::chrono::nanoseconds Delay(int attempt, const RandomSource& random = RandomUint64);

// Counts the attempts of a reconnecting loop: failures in a row grow the
// count, a connection that was up and then lost starts over at 1.
class Attempts {
  public:
    // The number of the retry to come after an attempt that failed;
    // `wasUp` tells whether the connection had been established.
    int next(bool wasUp) {
        count_ = wasUp ? 1 : count_ + 1;
        return count_;
    }
    int count() const { return count_; }

  private:
    int count_ = 0;
};

// Waits `delay`; true when it passed, false when the token ended first.
bool Wait(const async::Token& token, std::chrono::nanoseconds delay);

}  // namespace corv::backoff
