#pragma once
// The command execution service of the remote tools: the paired Agent runs
// a program on this machine ("exec_start"), may stop it ("exec_cancel"),
// and gets "exec_accepted", the output as numbered "exec_output" chunks of
// at most 32768 bytes per read (a "seq" per stream, from 0), and exactly one
// final "exec_exit" or "exec_error". The exit's "exit_code" is the program's
// status, or 128 + the signal that ended it, as shells report it; its
// "signal" is always empty. A refused request gets "exec_rejected" with its
// reason and never starts anything.
//
// A program runs with an argument vector, never through a shell of our
// making (a "shell" request names its shell program, which gets "-c" and the
// command as arguments), in a process group of its own with standard input
// from the null device, and with only the base environment below plus the
// request's "env". A stop (time-out, cancellation, output limit, Close)
// interrupts the group and kills it once the grace period has passed; a
// "KILL" cancellation kills it at once. When the program has ended but
// something it started still holds an output pipe, the pipes get the same
// grace before the group is killed, and a pipe held from outside the group
// is given up after one more grace period: the final message always comes.
//
// Handle never blocks; each command runs on three tasks of the service (the
// command, and one reader per output). Close stops every command and waits
// until each has sent its final message. The host has already checked the
// source's trust and confined "cwd" to the allowed roots.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/taskset.hpp"
#include "errors/error.hpp"
#include "platform/process.hpp"
#include "protocol/message.hpp"

namespace corv::exec {

// Sends one control message on the tools connection; its errors are ignored.
using SendFunc = std::function<Status(const protocol::Message&)>;

inline constexpr size_t kDefaultLimit = 4;                // commands running at once
inline constexpr int64_t kDefaultMaxOutput = 16777216;    // bytes per command, both outputs
inline constexpr size_t kChunkSize = 32768;               // bytes per "exec_output"
inline constexpr int64_t kDefaultTimeoutMs = 300000;      // without "timeout_ms"
inline constexpr int64_t kMaxTimeoutMs = 3600000;         // the largest "timeout_ms"
inline constexpr std::chrono::milliseconds kGrace{2000};  // from interrupt to kill

// The names of the base environment. On POSIX: PATH, HOME, USER, LOGNAME,
// SHELL, LANG, LANGUAGE, LC_ALL, LC_CTYPE, LC_COLLATE, LC_MESSAGES,
// LC_NUMERIC, LC_TIME, TZ and TMPDIR: where to find programs, who and where
// the user is, the language and the time zone, and where temporary files go.
// Nothing that opens a door (SSH_AUTH_SOCK, DISPLAY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS) or carries a secret. On Win32: SystemRoot,
// SystemDrive, windir, Path, PATHEXT, COMSPEC, TEMP, TMP, USERPROFILE,
// APPDATA, LOCALAPPDATA, USERNAME, USERDOMAIN, NUMBER_OF_PROCESSORS,
// PROCESSOR_ARCHITECTURE, matched ignoring letter case.
std::span<const std::string_view> baseEnvNames();

// The environment every command starts from: this process's entries whose
// names are base names, in this process's order.
std::vector<std::string> baseEnv();

struct command;

class Service {
  public:
    // `endpointID` is this machine's id; when it is set, every request must
    // be addressed to it.
    Service(SendFunc send, bool allow, size_t limit, int64_t maxOutput, std::string endpointID);
    // Close(), then the tasks are joined.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // True for "exec_start" and "exec_cancel", whatever becomes of them.
    bool Handle(const protocol::Message& m);
    // Stops every command as a cancellation does and waits until each has
    // sent its final message. Requests that arrive later are refused.
    void Close();

  private:
    struct job;
    struct running;

    void start(const protocol::Message& m);
    void cancel(const protocol::Message& m);
    void run(const std::string& id, const std::shared_ptr<job>& j, const command& c);
    void pump(running& r, const std::string& id, platform::ProcessOutput which);
    void reject(const std::string& id, std::string_view reason, std::string_view message);
    void forget(const std::string& id);

    SendFunc send_;
    bool allow_;
    size_t limit_;
    int64_t maxOutput_;
    std::string endpointID_;

    std::mutex mu_;
    std::map<std::string, std::shared_ptr<job>> jobs_;
    bool closed_ = false;

    async::TaskSet tasks_;  // last: joined before the table goes
};

}  // namespace corv::exec
