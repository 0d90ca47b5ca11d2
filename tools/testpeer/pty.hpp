#pragma once
// A program running on a pseudo-terminal of this machine: the operating-system
// side of the Agent's terminals. Every process and terminal call of the test
// peer lives in pty.cpp.
//
// Life of a Terminal: Spawn starts the child on a fresh PTY in its own session
// (the PTY is its controlling terminal) and returns once the program is
// running or has failed to start; run() starts the terminal's one I/O thread,
// which reads the output in chunks, writes the input that write() could not
// hand to the terminal at once, and notices the child's end through a process
// descriptor. When the child ends, the output
// still buffered in the PTY is read and handed on, the child is reaped, and
// the exit handler runs, in that order. hangup() asks the program to end
// (SIGHUP, then SIGKILL after a grace period); the destructor does so too and
// returns only after the child was reaped and the thread joined.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::testpeer {

// How a terminal's program ended.
struct ExitStatus {
    // The exit status; for a death by signal, 128 + the signal number, the
    // value a shell reports in "$?" for such a child.
    int code = 0;
    int signal = 0;  // the signal that ended it; 0 after a normal exit
};

struct TerminalSpec {
    // The program and its arguments; a name without "/" is looked up in the
    // PATH of `env`.
    std::vector<std::string> argv;
    std::string dir;               // working directory
    std::vector<std::string> env;  // the whole environment, "NAME=value"
    int cols = 80;
    int rows = 24;
    // How long a hung-up program may take to end before it is killed.
    std::chrono::milliseconds hangupGrace{2000};
    // The largest piece of output read at once.
    size_t readChunk = 32 * 1024;
};

// Queued input beyond this waits for the program to read.
inline constexpr size_t kInputQueueLimit = 1 << 20;
// Output read after the program ended, at most; a background process that
// keeps writing to the terminal cannot hold its end back for longer.
inline constexpr size_t kDrainLimit = 8 << 20;

class Terminal {
  public:
    struct Handlers {
        // A piece of output; on the terminal's thread, in order.
        std::function<void(std::span<const uint8_t>)> output;
        // Once, after the last output and after the child was reaped.
        std::function<void(ExitStatus)> exited;
    };

    // Starts the program. Failures to start (no such directory, no such
    // program) are errors with texts such as "chdir /nope: no such file or
    // directory"; the child is reaped before Spawn returns them.
    static Result<std::unique_ptr<Terminal>> Spawn(const TerminalSpec& spec);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Starts the I/O thread; call once.
    void run(Handlers handlers);

    int pid() const { return pid_; }
    // Queues input for the program; waits while kInputQueueLimit bytes are
    // queued, until the token ends. Fails once the terminal has ended.
    Status write(std::span<const uint8_t> bytes, const async::Token& token);
    // Sets the window size; the program's foreground group gets SIGWINCH.
    Status resize(int cols, int rows);
    // Asks the program to end: SIGHUP (and SIGCONT) to its process group and
    // the terminal's foreground group, SIGKILL after the grace period.
    void hangup();
    // True once the child has been reaped.
    bool ended() const;

  private:
    Terminal() = default;
    void loop();
    void wake();
    void signalAll(int sig);
    void writeInput();
    void writeInputLocked();
    void drainOutput(std::vector<uint8_t>& buf);
    ExitStatus reap();

    int pid_ = -1;
    int master_ = -1;
    int pidfd_ = -1;
    int wakefd_ = -1;
    std::chrono::milliseconds grace_{2000};
    size_t chunk_ = 32 * 1024;
    Handlers handlers_;
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable room_;  // input space or the end
    std::string input_;
    bool hangup_ = false;
    bool ended_ = false;
    bool slaveGone_ = false;
};

// This process's environment, "NAME=value" each.
std::vector<std::string> processEnvironment();
// The user's shell: $SHELL when set, else /bin/sh.
std::string defaultShell();
// The user's home directory: $HOME, else the password database's entry.
std::string homeDirectory();

}  // namespace corv::testpeer
