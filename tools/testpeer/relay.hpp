#pragma once
// The test peer in library form: a Relay over real QUIC on a local UDP port.
// It accepts Controller connections (ALPN "corvane-ctrl", server name
// "ctrl-" + code), reads the control stream, answers pairing and round-trip
// probes, and can be scripted: kick, drop or silence connections, send any
// message, and open streams toward the client to see how it answers them.
//
// Streams that a client opens after the control stream are served as test
// data streams: one starting with "SINK" is read to its end and answered with
// the decimal count of the bytes after the prefix and a line feed; one
// starting with "SRCE" and an 8-byte big-endian length is answered with that
// many bytes. Other streams are read and discarded.
//
// With an Agent (Options::agent), the Relay passes the Agent's messages
// between it and the paired controllers: the PTY messages and "e2e_ping" go
// to the Agent, its answers and output come back, and its presence reaches
// every controller as "agent_offline" and "agent_online" (also right after
// "paired" while it is offline). The Agent is not tied to any connection, so
// its PTYs outlive dropped controllers.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "async/channel.hpp"
#include "async/taskset.hpp"
#include "async/token.hpp"
#include "certs.hpp"
#include "errors/error.hpp"
#include "execserve.hpp"
#include "files.hpp"
#include "fileserve.hpp"
#include "protocol/message.hpp"
#include "remotetools.hpp"
#include "sideband.hpp"
#include "syncserve.hpp"
#include "transport/client.hpp"

namespace corv::testpeer {

struct Options {
    std::string listen = "127.0.0.1:0";
    // Names in the server certificate.
    std::vector<std::string> certHosts = {"127.0.0.1", "localhost"};
    bool selfSigned = false;
    // The pairing code of the one Agent session this Relay has.
    std::string code = "123456";
    std::string protoVersion = "2.3.0";
    // Controller seats of the session; 0 means no limit.
    int seatLimit = 0;
    // Reported at pairing; with an Agent, the Agent's home is reported.
    std::string homeDir = "/home/agent";
    std::string os = "linux";
    std::string machineId = "agent-machine-1";
    // Streams a client may open at once, the control stream included; 0
    // keeps the transport's default.
    uint64_t streamLimit = 0;
    // The Agent behind this Relay; none: PTY messages and e2e pings go
    // unanswered.
    std::shared_ptr<Agent> agent;
    // The Agent's remote-tools side: it sends requests to the tools
    // connections and gets their answers.
    std::shared_ptr<RemoteTools> tools;
    // The Agent's file side (files.hpp): it gets the tools controller's file
    // answers and the data streams that begin with the data stream header.
    std::shared_ptr<Files> files;
    // The Agent's side of the client's own offers (fileserve.hpp): it gets
    // them, what the client sends later for them, and their data streams.
    std::shared_ptr<FileServe> fileServe;
    // The Agent's side of the shared resource console (sideband.hpp): it
    // gets the "cr1_tls" messages of paired controllers.
    std::shared_ptr<Sideband> sideband;
    // The Agent's command side (execserve.hpp): it runs the commands that
    // the tools controller's local tools start on the Agent's machine.
    std::shared_ptr<ExecServer> exec;
    // The Agent's sync target (syncserve.hpp) for the client's corvsync
    // runs, in the directory fileServe serves.
    std::shared_ptr<SyncServer> sync;
};

// How the next "pair" requests are answered.
enum class PairAnswer {
    Normal,           // by the code, the version and the seats
    InvalidCode,      // "error" with "invalid code"
    VersionMismatch,  // "error" with "version_mismatch"
    SessionFull,      // "controller_list"
    Kicked,           // "kicked"
    Silent,           // nothing: the client waits for an answer that never comes
};

// What became of a stream the Relay opened toward a client.
struct StreamReport {
    std::optional<uint64_t> resetCode;        // the client reset its side (RESET_STREAM)
    std::optional<uint64_t> stopSendingCode;  // the client stopped reading (STOP_SENDING)
    bool ended = false;                       // the client ended its side with FIN
};

class Relay;
// A client of `relay` that has paired as a plain controller, trusting the
// Relay's certificate by its fingerprint: for tests and benchmarks that need
// a live connection to the test peer.
Result<std::unique_ptr<transport::Client>> pairedClient(const Relay& relay,
                                                        const async::Token& token);

// The first bytes of a data stream that asks the Relay for `size` bytes.
std::array<uint8_t, 12> sourceRequest(uint64_t size);
// The byte at `offset` of what such a stream sends: no two nearby runs alike,
// so a byte lost, repeated or moved shows.
inline uint8_t sourceByte(uint64_t offset) {
    return static_cast<uint8_t>((offset * 131) ^ (offset >> 9));
}

class Relay {
  public:
    static Result<std::unique_ptr<Relay>> Start(const Options& options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // "127.0.0.1:port".
    std::string address() const;
    const Certificates& certificates() const { return certs_; }
    // Writes ca.pem (unless self-signed), cert.pem and key.pem into `dir`.
    Status writeFiles(const std::string& dir) const;

    void setPairAnswer(PairAnswer answer, std::string reason = "");
    // Controller seats of the session from now on; 0 means no limit. A
    // controller that pairs while every seat is taken gets "controller_list".
    void setSeatLimit(int limit);
    // Whether every received message is reported to the event sink (on at
    // start).
    void setTrace(bool on);
    // A silent Relay reads but answers nothing.
    void setSilent(bool silent);
    // Receives a line for every event (connections, messages, closes).
    void setEventSink(std::function<void(const std::string&)> sink);

    // Waits until `n` controllers have paired, or the token ends.
    Status waitPaired(size_t n, const async::Token& token);
    // Waits for the next control message of `type` from any controller.
    Result<protocol::Message> waitMessage(std::string_view type, const async::Token& token);
    // Paired controllers that are still connected.
    size_t pairedNow() const;
    // Server names of the connections accepted so far.
    std::vector<std::string> serverNames() const;
    size_t connections() const;
    // Waits until every connection's tasks have ended (after the
    // connections closed), or the token ends.
    Status waitIdle(const async::Token& token);
    // Threads the Relay holds: running, waiting for a next task, or ended
    // and not joined yet.
    size_t threads();

    // Sends a message to every live controller; returns how many got it.
    size_t sendAll(const protocol::Value& message);
    // Sends one line as it is, line feed included, to every live controller:
    // for what the encoder would never write.
    size_t sendLineAll(std::string_view line);
    // Sends "kicked" with the reason to every controller, then closes them.
    size_t kickAll(const std::string& reason);
    // Closes every connection with this application code and reason.
    size_t dropAll(uint64_t code, const std::string& reason);
    // Closes only the newest tools connection (the one the file side uses)
    // with this application code and reason; false when there is none.
    bool dropTools(uint64_t code, const std::string& reason);
    // Stops answering every connection at the QUIC level: the client sees
    // nothing more, not even acknowledgements.
    size_t vanishAll();

    // Opens a stream toward the most recent controller, for a test to write
    // what it likes and watch how the client answers.
    Result<transport::StreamPtr> openStream(const async::Token& token);
    // Opens a stream toward the most recent controller, writes `bytes`, and
    // waits (until the token ends) for the client to reset, stop or end it.
    Result<StreamReport> probeStream(std::span<const uint8_t> bytes, const async::Token& token);

  private:
    struct Peer;
    class Link;
    explicit Relay(const Options& options);
    void acceptLoop();
    // Starts the tasks that accept and serve the connection's streams.
    void serve(const std::shared_ptr<Peer>& peer);
    void serveControl(const std::shared_ptr<Peer>& peer, transport::StreamPtr control);
    void serveDataStream(transport::StreamPtr stream);
    using AgentQueue = async::Channel<std::pair<ControllerRef, protocol::Message>>;
    // Hands a controller's message to the Agent on that controller's Agent
    // task, started with its first message.
    void forwardToAgent(const std::shared_ptr<Peer>& peer, const ControllerRef& from,
                        protocol::Message m);
    void answerPair(Peer& peer, const protocol::Message& m);
    Status sendTo(Peer& peer, const protocol::Value& v);
    Status sendLineTo(Peer& peer, std::string_view line);
    // The Agent's ways out: to one controller by its number, or to every
    // paired (terminal) controller.
    void sendToController(uint64_t id, const protocol::Value& v);
    void broadcast(bool terminalsOnly, const protocol::Value& v);
    size_t sendToTools(const protocol::Value& v);
    std::vector<std::shared_ptr<Peer>> pairedPeers(bool terminalsOnly);
    // The newest paired controller that announced "file.v1", or nullptr.
    std::shared_ptr<Peer> toolsPeer();
    // Runs fn on a task of its own; counted tasks belong to a connection.
    void go(std::function<void()> fn, bool counted = true);
    std::vector<std::shared_ptr<Peer>> livePeers();

    Options options_;
    Certificates certs_;
    std::unique_ptr<transport::Listener> listener_;
    async::CancelSource stop_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Peer>> peers_;
    std::vector<std::string> serverNames_;
    // The most recent messages from controllers, for waitMessage.
    std::deque<protocol::Message> messages_;
    size_t accepted_ = 0;
    size_t pairedCount_ = 0;
    PairAnswer answer_ = PairAnswer::Normal;
    std::string answerReason_;
    bool silent_ = false;
    bool trace_ = true;
    int seatLimit_ = 0;
    std::unique_ptr<Link> link_;
    EventSink events_;

    // The accepting task, and the tasks of the connections (waitIdle waits
    // for these).
    async::TaskSet accepting_;
    async::TaskSet tasks_;
};

}  // namespace corv::testpeer
