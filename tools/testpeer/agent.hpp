#pragma once
// The Agent side of the terminal protocol, reached through the test peer's
// Relay: real PTYs on this machine, the round-trip answer, and presence.
//
// Messages from controllers (handed in by the Relay with handle()):
//   "LIST_PTY"    answered with "PTY_LIST" to the asking controller: every
//                 PTY with "pty_id", "cwd", "state" ("running", "closing"
//                 while a displaced PTY is being hung up, "exited"),
//                 "controller_id" (the seat of the controller that last
//                 created, typed into or resized it, while it is connected)
//                 and "client_id" (from the CREATE_PTY).
//   "CREATE_PTY"  starts the PTY program with "pty_id" in "cwd" (the home
//                 directory when empty, below it when relative; listed as
//                 given) at "cols" x "rows" (80x24 unless both
//                 are given), records "client_id", and then hangs up every
//                 running PTY in the same directory. A failed start, a PTY
//                 id in use by a running PTY or a bad id is answered with
//                 "PTY_ERROR" and a reason, to the asking controller only.
//   "INPUT"       base64 "data" written to the PTY.
//   "RESIZE"      "cols" x "rows" set on the PTY (the program gets SIGWINCH).
//   "e2e_ping"    answered with "e2e_pong" echoing "probe_id", with the
//                 Agent's own round-trip figure in format version 1.
// Messages to controllers:
//   "PTY_DATA"    every PTY's output, base64, to every terminal controller.
//   "PTY_EXIT"    to every terminal controller when a PTY's program ended,
//                 after its last output: the exit status, 128 + the signal
//                 number for a death by signal, and -1 for a PTY that was
//                 displaced by a CREATE_PTY in its directory.
//   "agent_offline" / "agent_online" (through the Relay) on command. While
//                 offline the Agent ignores every message but "LIST_PTY",
//                 which gets the list as it stood when the Agent went away
//                 (as a Relay that remembers it would answer: it may be
//                 stale); it sends no output (PTYs keep running and their
//                 output is dropped, as over a lost link) and keeps the exits
//                 it could not report, which follow "agent_online".
//
// A terminal controller is one that announced the capability "pty" or no
// capabilities at all; the tools and resource connections get no output.
// PTYs belong to the Agent, not to any connection: they outlive every
// controller and end only when their program ends, when a CREATE_PTY in their
// directory displaces them, or with the Agent. Exited PTYs stay listed (the
// newest keepExited of them) so that their ids are not handed out again at
// once.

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

#include "async/token.hpp"
#include "errors/error.hpp"
#include "events.hpp"
#include "protocol/message.hpp"
#include "pty.hpp"

namespace corv::testpeer {

// The Agent's own round-trip figure, as its "e2e_pong" reports it.
struct AgentRTT {
    int64_t version = 1;               // "rtt_ver"
    std::string status = "ok";         // "agent_rtt_status"
    std::optional<int64_t> ms = 1;     // "agent_rtt_ms"; left out when absent
    std::optional<int64_t> ageMs = 0;  // "agent_rtt_age_ms"; left out when absent
    bool answer = true;                // false: pings go unanswered
};

struct AgentOptions {
    // The program of every PTY and its arguments; empty: the user's shell.
    std::vector<std::string> command;
    // The Agent user's home directory; empty: this process user's.
    std::string home;
    std::string term = "xterm-256color";
    int cols = 80;  // the size of a PTY whose CREATE_PTY gives none
    int rows = 24;
    std::chrono::milliseconds hangupGrace{2000};
    size_t readChunk = 32 * 1024;
    size_t keepExited = 64;
    AgentRTT rtt;
};

// A controller as the Relay knows it.
struct ControllerRef {
    uint64_t id = 0;   // the Relay's number for the connection
    std::string seat;  // its "client_id" from pairing
    bool terminal = true;
};

// How the Agent reaches controllers: the Relay implements it.
class AgentLink {
  public:
    virtual ~AgentLink() = default;
    virtual void send(uint64_t controller, const protocol::Value& message) = 0;
    // To every paired controller, or only to the terminal controllers.
    virtual void broadcast(bool terminalsOnly, const protocol::Value& message) = 0;
};

// One PTY as the Agent sees it.
struct PtyStatus {
    int64_t id = 0;
    int pid = 0;
    std::string cwd;
    std::string state;  // "running", "closing" or "exited"
    std::string clientID;
    std::string controllerID;
    bool displaced = false;
    std::optional<int64_t> code;       // what PTY_EXIT reported
    std::optional<ExitStatus> status;  // how the program really ended
};

class Agent {
  public:
    static Result<std::shared_ptr<Agent>> Start(AgentOptions options);
    // Ends every PTY and reaps every child before it returns.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Whether a control message of this type is for the Agent.
    static bool wants(std::string_view type);
    // A message from a paired controller. Runs on that controller's receive
    // task; waits only for the PTY to take input, until the token ends.
    void handle(const ControllerRef& from, const protocol::Message& m, const async::Token& token);
    // The controller's connection ended.
    void controllerLeft(uint64_t id);

    // One link at a time. detach takes that link away (another is left
    // alone) and waits for the sends in progress on it.
    Status attach(AgentLink* link);
    void detach(AgentLink* link);

    const std::string& home() const { return options_.home; }

    // Presence: announces "agent_offline" with the reason or "agent_online".
    void setOffline(const std::string& reason);
    void setOnline();
    std::pair<bool, std::string> offline() const;

    void setRTT(AgentRTT rtt);
    AgentRTT rtt() const;

    // Receives one line per event: "pty ID started pid PID cwd DIR",
    // "pty ID exited CODE", "pty ID closing displaced by ID", "pty ID error
    // REASON", "pty ID ignored REASON", "agent offline REASON", "agent online".
    void setEventSink(std::function<void(const std::string&)> sink);

    // Every PTY the Agent knows, by id.
    std::vector<PtyStatus> ptys() const;
    // Waits until PTY `id` exists and satisfies `ready`, or the token ends.
    Result<PtyStatus> waitPty(int64_t id, const std::function<bool(const PtyStatus&)>& ready,
                              const async::Token& token);
    Result<PtyStatus> waitRunning(int64_t id, const async::Token& token);
    Result<PtyStatus> waitExited(int64_t id, const async::Token& token);
    // Waits until no PTY's program is running.
    Status waitAllEnded(const async::Token& token);

  private:
    struct Pty;
    explicit Agent(AgentOptions options);

    protocol::Value listing() const;
    void list(const ControllerRef& from);
    void create(const ControllerRef& from, const protocol::Message& m);
    // The terminal of running PTY `id`, now attached to `from`; nullptr (and
    // an "ignored" event) when there is none.
    std::shared_ptr<Terminal> runningFor(const ControllerRef& from, int64_t id,
                                         std::string_view what);
    void input(const ControllerRef& from, const protocol::Message& m, const async::Token& token);
    void resize(const ControllerRef& from, const protocol::Message& m);
    void pong(const ControllerRef& from, const protocol::Message& m);

    void onOutput(int64_t id, std::span<const uint8_t> bytes);
    void onExit(int64_t id, uint64_t serial, ExitStatus status);
    // Sends unless offline; false when it was not sent.
    bool sendTo(uint64_t controller, const protocol::Value& m);
    bool broadcast(const protocol::Value& m);
    void refuse(const ControllerRef& from, int64_t id, const std::string& reason);
    PtyStatus statusOf(const Pty& p) const;
    std::vector<std::string> environment(const std::string& dir) const;

    AgentOptions options_;

    // Guards the PTY table. Never held while sending or while a Terminal is
    // destroyed (its thread may be waiting for this lock).
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::map<int64_t, std::unique_ptr<Pty>> ptys_;
    uint64_t serial_ = 0;
    AgentRTT rtt_;
    EventSink events_;

    // One CREATE_PTY at a time, so that a check and the start it guards are
    // not interleaved with another's.
    std::mutex createMu_;

    // Guards the link and the presence: shared while sending, exclusive to
    // change them, so no output leaves after "agent_offline".
    mutable std::shared_mutex linkMu_;
    AgentLink* link_ = nullptr;
    bool offline_ = false;
    std::string offlineReason_;
    std::vector<protocol::Value> unreported_;  // exits while offline
    protocol::Value offlineList_;              // the PTYs when it went offline
};

}  // namespace corv::testpeer
