#pragma once
// The byte stream that carries the console's TLS session: written as
// "cr1_tls" control messages (base64 chunks of at most 16384 bytes) through
// a send function, read from the chunks the connection's receive loop feeds
// in. The Relay in between sees only opaque bytes.
//
// Lock order: readMu_ or writeMu_ (each serialises one side), then mu_.
// Reads wait for a chunk, the read deadline or the tunnel's closing; writes
// never wait but for the send function.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::resourcesideband {

inline constexpr size_t kMaxChunk = 16384;
// Chunks fed in and not read yet; more means the reader has stalled.
inline constexpr size_t kInputQueue = 64;

inline const Kind kTunnelDeadline{"resource tunnel deadline exceeded"};
inline const Kind kTunnelClosed{"io: read/write on closed pipe"};

class Tunnel {
  public:
    using Clock = std::chrono::steady_clock;
    using SendFn = std::function<Status(const protocol::Message&)>;

    Tunnel(std::string sid, SendFn send);
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    const std::string& sid() const { return sid_; }

    // Sends `data` in chunks; a send error closes the tunnel.
    Status write(std::span<const uint8_t> data);
    // Up to buf.size() bytes; kEOF once the tunnel is closed.
    Result<size_t> read(std::span<uint8_t> buf);
    // Queues one received chunk (its base64 text) without waiting. False
    // when it is refused: not canonical base64 of 1 to 16384 bytes, the
    // tunnel closed, or the queue full (which closes the tunnel).
    bool feed(std::string_view data);

    void close();
    bool closed() const;
    // nullopt clears a deadline. A new read deadline applies to a read that
    // is already waiting.
    void setReadDeadline(std::optional<Clock::time_point> at);
    void setWriteDeadline(std::optional<Clock::time_point> at);

  private:
    const std::string sid_;
    const SendFn send_;
    std::mutex readMu_, writeMu_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::deque<crypto::Bytes> input_;
    crypto::Bytes current_;  // the unread rest of the chunk being read
    size_t currentAt_ = 0;
    bool closed_ = false;
    std::optional<Clock::time_point> readDeadline_, writeDeadline_;
};

}  // namespace corv::resourcesideband
