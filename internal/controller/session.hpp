#pragma once
// The terminal protocol on one paired connection: list the Agent's PTYs,
// attach to one or create one, send keystrokes and sizes, and turn the
// Agent's PTY messages into an output queue, an event queue and list replies.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/token.hpp"
#include "controller/ptyinfo.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::controller {

class Conn;

inline constexpr size_t kOutputQueue = 256;
inline constexpr size_t kEventQueue = 8;
inline constexpr size_t kMaxUnclaimed = 32;

struct Event {
    bool Exited = false;
    int64_t Code = 0;    // exit status; -1: another client took the PTY over
    std::string Reason;  // the Agent's refusal, when not Exited

    bool TakenOver() const { return Exited && Code == -1; }
};

struct OpenResult {
    int64_t ID = 0;
    std::string CWD;  // the resolved remote directory
    bool Resumed = false;
    bool Shared = false;
    std::vector<PTYInfo> Displaced;
};

using Chunk = std::vector<uint8_t>;

// Sends a message on the connection; a function so that tests can watch.
using SendFn = std::function<Status(const protocol::Message&)>;

class Session {
  public:
    // A session on `conn`; it keeps the connection alive for its senders.
    Session(std::shared_ptr<Conn> conn, std::string clientID);
    // A session over any sender, for a connection paired with that home and OS.
    Session(SendFn send, std::string home, std::string os, std::string clientID);

    void Handle(const protocol::Message& m);
    Result<std::vector<PTYInfo>> List(const async::Token& token);
    Result<OpenResult> Open(const async::Token& token, const std::string& cwd, int cols, int rows,
                            bool forceNew);
    // After the Agent was away: lists its PTYs again. When the attached PTY
    // is not among them (its creation was lost), opens again as Open does and
    // returns the result; otherwise stays attached (redrawing a running PTY)
    // and returns nullopt, as it does when the PTY has ended meanwhile.
    Result<std::optional<OpenResult>> Reopen(const async::Token& token, const std::string& cwd,
                                             int cols, int rows, bool forceNew);
    Status Write(std::span<const uint8_t> bytes);
    Status Resize(int cols, int rows);
    void Detach();

    async::Channel<Chunk>& Output() { return output_; }
    async::Channel<Event>& Events() { return events_; }
    // Ends when the session is detached.
    async::Token Done() const { return done_.token(); }

    // Exposed for the attach logic's tests.
    static int64_t nextPTYID(const std::vector<PTYInfo>& list);

  private:
    using ListReply = async::Channel<std::vector<PTYInfo>>;

    Result<OpenResult> openFrom(const std::vector<PTYInfo>& list, const std::string& cwd, int cols,
                                int rows, bool forceNew);
    bool owns(const protocol::Message& m);
    std::pair<int64_t, bool> current();
    // Attaches to `id`; false when that PTY's exit was already reported.
    bool bind(int64_t id);
    void unbind();
    void rememberExit(int64_t id, int64_t code);
    void deliverList(std::vector<PTYInfo> list);
    Status redrawAt(int cols, int rows);
    void putEvent(Event e);

    SendFn send_;
    std::string home_, os_;
    std::string clientID_;

    std::mutex mu_;
    int64_t ptyID_ = 0;
    bool bound_ = false;
    std::shared_ptr<ListReply> pendList_;
    std::optional<std::map<int64_t, int64_t>> unclaimed_;

    async::Channel<Chunk> output_{kOutputQueue};
    async::Channel<Event> events_{kEventQueue};
    async::CancelSource done_;
};

// The PTYs of a PTY_LIST message; elements that are not objects are skipped.
std::vector<PTYInfo> ParsePTYList(const protocol::Message& m);

}  // namespace corv::controller
