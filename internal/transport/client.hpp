#pragma once
// The Controller's connection to the Relay: one QUIC connection with a
// control stream of JSON lines, further streams opened on demand, and the
// streams the far side opens sorted by their first bytes.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "async/taskset.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"
#include "protocol/codec.hpp"
#include "protocol/message.hpp"
#include "transport/quic.hpp"

namespace corv::transport {

inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kReadTimeout{20};
inline constexpr std::chrono::seconds kPrefixTimeout{5};
inline constexpr uint64_t kCodeShutdown = 0x0;
inline constexpr uint64_t kCodeControlStreamFailed = 0x100;
inline constexpr uint64_t kCodeStreamRefused = 0x101;
inline constexpr std::string_view kReasonShutdown = "shutdown";
inline constexpr std::string_view kReasonControlStreamFailed = "control stream failed";

using StreamPtr = std::shared_ptr<Stream>;
// Takes an incoming data stream and the bytes already read from it.
using DataHandler = std::function<void(StreamPtr stream, std::span<const uint8_t> prefix)>;

// The QUIC settings of every Relay connection.
Limits relayLimits();
Timeouts relayTimeouts();

class Client {
  public:
    // Dials the Relay at `server` (host:port) for the Agent with pairing code
    // `code`, trusting its certificate as the settings say. The token bounds
    // the handshake and the opening of the control stream.
    static Result<std::unique_ptr<Client>> Dial(const async::Token& token, std::string_view server,
                                                bool insecure, const std::string& caFile,
                                                std::string_view fingerprint,
                                                std::string_view code);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One control message, written whole under the write lock with a
    // 10-second deadline. Safe from any thread.
    Status Send(const protocol::Message& message);
    Status Send(const protocol::Value& value);
    // The next control message, waiting at most 20 seconds. One reader only.
    Result<protocol::Message> Receive();
    // A new bidirectional stream; waits for the peer's stream credit until
    // the token ends.
    Result<StreamPtr> OpenStream(const async::Token& token);
    // Installs, replaces or (with an empty function) removes the handler of
    // incoming data streams.
    void SetDataHandler(DataHandler handler);
    // Closes the connection with code 0 "shutdown" and waits for every task
    // this client started. Runs once; later calls return at once.
    void Close();

  private:
    Client(std::unique_ptr<Connection> conn, StreamPtr control);
    void demux(StreamPtr stream);

    std::unique_ptr<Connection> conn_;
    StreamPtr control_;
    std::unique_ptr<protocol::Decoder> dec_;
    std::mutex writeMu_;
    std::shared_mutex handlerMu_;
    DataHandler dataHandler_;
    std::once_flag closeOnce_;

    // The accepting task and one task per incoming stream; Close cancels
    // and joins them.
    async::TaskSet tasks_;
};

}  // namespace corv::transport
