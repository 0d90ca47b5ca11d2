#include "backoff/backoff.hpp"

#include <algorithm>
#include <array>

#include "crypto/crypto.hpp"

namespace corv::backoff {

uint64_t RandomUint64() {
    std::array<uint8_t, 8> b{};
    if (!crypto::randomFill(b)) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[static_cast<size_t>(i)];
    return v;
}

std::chrono::nanoseconds Delay(int attempt, const RandomSource& random) {
    const int64_t k = std::clamp(attempt, 1, 5);
    const auto j = static_cast<int64_t>(random() % 4001);
    // In steps of 0.1 ms: 2^k x (8000 + j) x 100000 ns.
    const std::chrono::nanoseconds d{(int64_t{1} << k) * (8000 + j) * 100000};
    return std::min<std::chrono::nanoseconds>(d, kMaxDelay);
}

bool Wait(const async::Token& token, std::chrono::nanoseconds delay) {
    if (token.done()) return false;
    if (delay <= std::chrono::nanoseconds::zero()) return true;
    return !token.waitFor(delay);
}

}  // namespace corv::backoff
