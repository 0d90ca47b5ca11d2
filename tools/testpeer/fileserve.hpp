#pragma once
// The Agent's side of the transfers a client starts: it serves the client's
// own "file_offer"s in one directory a test chooses. A push from the client
// is written to a temporary file there and put in place only when its size
// and SHA-256 match the offer; a pull answers "file_accept" with the file's
// size, digest, mode and time and sends it on a data stream. Everything the
// client sends for a request is recorded, and a test may script the Agent
// to misbehave (hold the accept back, refuse, announce a wrong digest or
// size) to see how the client copes.
//
// handle runs on the Relay's control task and never waits; a push's bytes
// are taken on the stream's own task (incoming) and a pull is sent on a task
// of this server.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "async/event.hpp"
#include "async/taskset.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"
#include "files.hpp"
#include "protocol/cvds.hpp"
#include "protocol/message.hpp"
#include "transport/client.hpp"

namespace corv::testpeer {

// How the Agent answers the offers that come from now on.
struct ServeScript {
    bool holdAccept = false;                      // answer nothing: the client waits in vain
    std::string refuseCode;                       // answer "file_error" with this code
    std::string refuseMessage;                    // ... and this "message"
    std::optional<std::string> announceSha256;    // a pull's "sha256" in the accept
    std::optional<int64_t> announceSize;          // a pull's "size" in the accept
    std::optional<protocol::Value> announceMode;  // a pull's "mode" in the accept
    std::string failPull;     // a pull: accept, then answer "file_error" with this code
    bool holdStream = false;  // a push: take its stream but read nothing of it
};

// What became of one request of the client.
struct ServeRecord {
    protocol::Message offer;
    std::vector<protocol::Message> answers;  // what the Agent sent, in order
    std::vector<protocol::Message> later;    // what the client sent after its offer
    bool streamed = false;                   // the data stream was received or sent
    // The final word: "file_complete" or "file_error" from either side, or
    // a "file_cancel" from the client.
    bool ended() const;
};

class FileServe {
  public:
    // `dir`: the Agent's directory, absolute; offers for paths outside it
    // are refused.
    explicit FileServe(std::string dir);
    ~FileServe();
    FileServe(const FileServe&) = delete;
    FileServe& operator=(const FileServe&) = delete;

    void script(ServeScript s);
    // Asked when an offer arrives: the offer waits for the signal it gives
    // (the directories a sync creates before its files), if any.
    void setBarrier(std::function<std::shared_ptr<async::Event>()> barrier);
    // One link at a time; nullptr detaches, waits for the sends on it and
    // ends the requests that came through it.
    void attach(ToolsLink* link);

    // Takes a client's "file_offer", and the "file_cancel", "file_complete"
    // and "file_error" of the requests it offered; false for anything else.
    bool handle(const protocol::Message& m);
    // Whether a data stream for request `id` is this server's.
    bool owns(const std::string& id) const;
    // A pushed file's data stream, after its header.
    void incoming(transport::StreamPtr stream, const protocol::CVDSHeader& header);

    // The record of request `id` as it stands (empty when nothing came).
    ServeRecord record(const std::string& id) const;
    // Waits until the record of `id` satisfies `ready`, or the token ends.
    Result<ServeRecord> waitFor(const std::string& id,
                                const std::function<bool(const ServeRecord&)>& ready,
                                const async::Token& token) const;

  private:
    struct request;

    void offer(const protocol::Message& m, const std::shared_ptr<request>& r);
    void pull(const std::string& id, std::shared_ptr<request> r, const async::Token& token);
    Status sendPulled(const std::string& id, const std::string& path, uint64_t length,
                      const async::Token& token);
    void answer(const std::string& id, const protocol::Message& m);
    void refuse(const std::string& id, const std::string& code, const std::string& message);
    void note(const std::string& id, const std::function<void(ServeRecord&)>& change);

    const std::string dir_;
    std::function<std::shared_ptr<async::Event>()> barrier_;  // set before the first offer
    std::shared_mutex linkMu_;  // shared while sending, exclusive to change
    ToolsLink* link_ = nullptr;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    ServeScript script_;
    std::map<std::string, std::shared_ptr<request>> requests_;
    std::map<std::string, ServeRecord> records_;

    async::TaskSet tasks_;  // last: joined before the tables go
};

}  // namespace corv::testpeer
