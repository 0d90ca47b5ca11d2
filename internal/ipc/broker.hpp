#pragma once
// The broker: the local pipe that corvane connect serves for the local tools
// (corvexec, corvcp, corvsync) of the same user. Each pipe connection carries
// one request line from a tool and any number of lines back; the broker
// relays the request to the paired Agent's machine over the tools
// connection and writes progress and the result back.
//
//   - exec requests (no "op", or any "op" but the two below) become
//     "exec_start" messages sent on the tools connection; the Agent's
//     answers come back through HandleRemote, keyed by request id;
//   - "op":"file_copy" and "op":"sync_dir" call the file and sync
//     initiators that the Runner hands over while the connection is up.
//
// Every request gets a fresh random UUID as its request id. Limits: 64 exec
// requests in flight (512 queued answers each), 8 file copies and 2 syncs at
// once, request lines of 512 KiB, 2 hours per connection. A tool that goes
// away cancels its request. A cancelled copy or sync whose handler has not
// ended within the cleanup wait gets its answer from the broker, and keeps
// its slot until the handler ends. HandleRemote runs on the tools
// connection's receiving task and never waits: an exec request whose tool
// cannot keep up has its command killed instead, and its final answer, which
// always has room of its own, becomes an "output_dropped" error for the tool.
//
// Threads: one accept task, one task per connection, and per request one
// cancel reader (exec) or a handler task and a cancel watcher (file, sync),
// all in the broker's task set; Close ends and joins every one of them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>

#include "async/channel.hpp"
#include "async/taskset.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"
#include "platform/localpipe.hpp"
#include "protocol/message.hpp"

namespace corv::ipc {

// Sends one control message on the tools connection.
using Sender = std::function<Status(const protocol::Message&)>;
// Runs one local file copy to its end (or cancellation) and returns the
// final line for the tool; progress reports (bytes done, bytes in total).
using FileHandler = std::function<protocol::Message(
    const async::Token& token, const std::string& id, protocol::Message request,
    std::function<void(int64_t done, int64_t total)> progress)>;
// Runs one local directory sync; progress hands on whole lines.
using SyncHandler = std::function<protocol::Message(
    const async::Token& token, const std::string& id, protocol::Message request,
    std::function<void(const protocol::Message&)> progress)>;
// Tells the sync initiator that a request is cancelled.
using SyncCancel = std::function<void(const std::string& id)>;

inline constexpr size_t kMaxExecRequests = 64;
inline constexpr size_t kExecQueue = 512;
inline constexpr std::ptrdiff_t kFileSlots = 8;
inline constexpr std::ptrdiff_t kSyncSlots = 2;
inline constexpr size_t kPipeBuffer = 65536;
// The largest request line, without its line feed: a control message's limit.
inline constexpr size_t kMaxRequestLine = 524288;
// How long a cancelled file copy or sync may take to confirm it stopped.
inline constexpr std::chrono::seconds kCleanupWait{10};
// The longest one pipe connection may last, reading and writing alike.
inline constexpr std::chrono::hours kConnectionDeadline{2};
// How long accepting pauses after it failed for want of descriptors or
// memory, before it tries again.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};

class Broker {
  public:
    explicit Broker(std::string path);
    // Close().
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Listens on the pipe and starts accepting. The path must begin with
    // "\\.\pipe\" (in any letter case) or, on POSIX, be an absolute socket
    // path in a directory of this user's that nobody else may write to. A
    // path that a live broker serves gives an error of kind
    // platform::kPipeInUse.
    Status Start();
    // Stops listening, closes every connection and waits for every task.
    // Later calls return at once.
    void Close();
    const std::string& Path() const { return path_; }

    // The tools connection's sender and the local initiators; none (empty)
    // while the tools connection is down.
    void SetSender(Sender send);
    void SetFileHandler(FileHandler handler);
    void SetSyncHandler(SyncHandler run, SyncCancel cancel);

    // Whether the message answers an exec request of a local tool; it is
    // then queued for that tool. Never waits.
    bool HandleRemote(const protocol::Message& message);
    // The tools connection ended: clears the sender and fails every exec
    // request in flight with "connection_lost".
    void Offline();

  private:
    struct client;
    struct pendingExec;
    using ResultQueue = async::Channel<protocol::Message>;

    Result<platform::PipeListener> listen() const;
    void accept();
    void serve(const std::shared_ptr<client>& c);
    void execClient(const std::shared_ptr<client>& c, const std::string& id,
                    protocol::Message request);
    // The file and sync paths share one shape; `kind` picks the lines.
    struct longRequest;
    void longClient(const std::shared_ptr<client>& c, const longRequest& kind,
                    const std::string& id, protocol::Message request);
    void unregister(const std::string& id);
    Status send(const protocol::Message& message);

    const std::string path_;
    std::mutex mu_;  // guards sender_, pending_, clients_, closed_ and the handlers
    Sender sender_;
    std::map<std::string, std::shared_ptr<pendingExec>> pending_;
    std::unique_ptr<platform::PipeListener> ln_;
    std::set<std::shared_ptr<client>> clients_;
    bool closed_ = false;
    FileHandler fileHandler_;
    std::counting_semaphore<> fileSlots_{kFileSlots};
    SyncHandler syncHandler_;
    SyncCancel syncCancel_;
    std::counting_semaphore<> syncSlots_{kSyncSlots};
    async::TaskSet tasks_;  // last: joined before the tables go
};

}  // namespace corv::ipc
