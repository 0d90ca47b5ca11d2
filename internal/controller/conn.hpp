#pragma once
// A paired Controller connection: pairing with the Relay, then serving the
// control stream with a heartbeat, Agent presence and round-trip replies.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/token.hpp"
#include "controller/errors.hpp"
#include "controller/rtt.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::transport {
class Stream;
}

namespace corv::controller {

inline constexpr const char* kProtoVersion = "2.3.0";
inline constexpr const char* kAppVersion = "0.1.0";

struct Identity {
    std::string Owner;  // this user's persistent client id
    std::string Seat;   // this run's "client_id"
};

struct Options {
    std::string Server;
    std::string PairCode;
    controller::Identity Identity;
    std::string Nickname;
    bool Insecure = false;
    std::string CAFile;
    std::string Fingerprint;
    std::vector<std::string> Capabilities;
};

struct Paired {
    std::string Code;
    std::string HomeDir;
    std::string OS;
    std::string MachineID;
};

using StreamPtr = std::shared_ptr<transport::Stream>;
// Receives an incoming data stream and the bytes already read from it.
using DataHandler = std::function<void(StreamPtr stream, std::span<const uint8_t> prefix)>;

// What a connection needs of its transport. Close must be safe to call from
// any thread at any time, and must make a blocked Receive return.
class Wire {
  public:
    virtual ~Wire() = default;
    virtual Status Send(const protocol::Message& m) = 0;
    virtual Result<protocol::Message> Receive() = 0;
    virtual void Close() = 0;
    // Data streams, for wires that carry them.
    virtual Result<StreamPtr> OpenStream(const async::Token&) { return fail(kNoDataStreams); }
    virtual Status SetDataHandler(DataHandler) { return fail(kNoDataStreams); }
};

using Dialer = std::function<Result<std::unique_ptr<Wire>>(const async::Token&, const Options&)>;

// The standard dialer: a QUIC connection to the Relay.
Result<std::unique_ptr<Wire>> DialTransport(const async::Token& token, const Options& options);

using MessageHandler = std::function<void(const protocol::Message&)>;

class Conn {
  public:
    // Dials the wire and pairs. Each wait for the Relay's answer is bounded
    // by the wire's receive deadline; the token's end closes the wire and
    // ends pairing at once with the token's error. An empty dialer means
    // DialTransport.
    static Result<std::shared_ptr<Conn>> Dial(const async::Token& token, const Dialer& dialer,
                                              const Options& options, NowFn now = systemNow);

    const controller::Paired& Paired() const { return paired_; }
    Status Send(const protocol::Message& m);
    Result<StreamPtr> OpenStream(const async::Token& token);
    Status SetDataHandler(DataHandler handler);
    void Close();
    // (offline, reason given with the last "agent_offline")
    std::pair<bool, std::string> AgentOffline() const;
    RTTMeasurements Latency() { return rtt_.Latency(); }

    // Runs the connection until it ends; returns why. The wire is closed
    // when it returns. `handler` gets every message not consumed here.
    Error Serve(const async::Token& token, const MessageHandler& handler);

    // The heartbeat period; 3 seconds unless a test sets another.
    void setHeartbeat(std::chrono::milliseconds every) { heartbeatEvery_ = every; }

    Conn(std::unique_ptr<Wire> wire, controller::Paired paired, NowFn now);

  private:
    std::unique_ptr<Wire> wire_;
    controller::Paired paired_;
    std::mutex sendMu_;
    std::chrono::milliseconds heartbeatEvery_{3000};
    mutable std::shared_mutex offlineMu_;
    bool offline_ = false;
    std::string offlineWhy_;
    rttState rtt_;
};

// Sends "pair" and waits for the Relay's answer.
Result<controller::Paired> pair(Wire& wire, const Options& options);

}  // namespace corv::controller
