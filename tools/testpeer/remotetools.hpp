#pragma once
// The Agent's side of remote command execution, for tests: it sends
// "exec_start" and "exec_cancel" to the tools connections of the Relay's
// controllers (those that paired without the "pty" capability) and records
// every answer by request id, checking on the way what the Agent relies on:
// "seq" counting 0, 1, 2 ... per stream, output only between
// "exec_accepted" and the end, standard base64, and one final message.
//
// ExecRecorder is the record alone; a test that drives an exec service
// directly hands it the messages the service sends.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::testpeer {

// What came back for one exec request.
struct ExecRecord {
    std::optional<int64_t> pid;  // from "exec_accepted"
    std::string out, err;        // the decoded output of each stream, in order
    int64_t outChunks = 0, errChunks = 0;
    int64_t chunkBytes = 0;                // decoded bytes of every chunk together
    size_t largestChunk = 0;               // decoded bytes of the largest chunk
    std::vector<std::string> faults;       // what broke a rule of the protocol
    std::optional<protocol::Message> end;  // "exec_exit", "exec_error" or "exec_rejected"
    // Refusals that came while the command ran: they answer a second
    // request with the same id, not this one.
    std::vector<protocol::Message> refusedWhileRunning;
    size_t ends = 0;                     // final messages seen
    async::Clock::time_point endedAt{};  // when the first one came
};

class ExecRecorder {
  public:
    // Whether a message of this type answers an exec request.
    static bool wants(std::string_view type);
    // Takes an answer; false (and nothing recorded) for any other type.
    bool record(const protocol::Message& m);

    // The record of `id` as it stands (empty when nothing came).
    ExecRecord get(const std::string& id) const;
    // Waits until the record of `id` satisfies `ready`, or the token ends.
    Result<ExecRecord> waitFor(const std::string& id,
                               const std::function<bool(const ExecRecord&)>& ready,
                               const async::Token& token) const;
    // Waits for the final message of `id`.
    Result<ExecRecord> waitEnd(const std::string& id, const async::Token& token) const;
    // Every request id seen.
    std::vector<std::string> ids() const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::map<std::string, ExecRecord> records_;
    std::map<std::string, std::map<std::string, int64_t>> nextSeq_;  // id, stream
};

class RemoteTools {
  public:
    // How the Relay reaches its tools connections: sends one message to
    // each and returns how many took it.
    using Sender = std::function<size_t(const protocol::Value&)>;

    std::string sourceID = "agent-machine-1";  // "source_id" of the requests

    // Sends "exec_start" with `fields` (the command, "target_id" and the
    // rest); "type", a fresh "request_id" and "source_id" are filled in
    // where `fields` lacks them. Returns the request id.
    Result<std::string> startExec(protocol::Value fields);
    // Sends "exec_cancel" for `id`, with "signal" unless it is empty.
    Status cancelExec(const std::string& id, const std::string& signal = "");
    // Sends any message as it is.
    Status send(const protocol::Value& message);

    const ExecRecorder& exec() const { return exec_; }

    // The Relay's side: an answer from a controller (false when it is not
    // one), and the way out, attached and detached with the Relay.
    bool received(const protocol::Message& m) { return exec_.record(m); }
    void attach(Sender sender);
    void detach();

  private:
    ExecRecorder exec_;
    std::shared_mutex linkMu_;  // shared while sending, exclusive to change
    Sender sender_;
};

}  // namespace corv::testpeer
