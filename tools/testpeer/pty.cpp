#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

extern char** environ;

namespace corv::testpeer {

namespace {

using Clock = std::chrono::steady_clock;

// What the child reports through its error pipe when it cannot exec.
enum class Stage : int { Setsid = 1, Open, Chdir, Exec };
struct Report {
    Stage stage;
    int err;
};

std::string lookupPath(const std::vector<std::string>& env) {
    for (const auto& e : env) {
        if (e.starts_with("PATH=")) return e.substr(5);
    }
    return "/usr/local/bin:/usr/bin:/bin";
}

bool executableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The file to exec for argv[0]: as given when it names a path, else the first
// executable of that name in PATH.
Result<std::string> resolveProgram(const std::string& name, const std::vector<std::string>& env) {
    if (name.empty()) return fail("exec: no program given");
    if (name.find('/') != std::string::npos) return name;
    std::string path = lookupPath(env);
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (executableFile(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fail("exec " + name + ": executable file not found in $PATH");
}

Error childError(const Report& r, const std::string& slave, const TerminalSpec& spec,
                 const std::string& program) {
    switch (r.stage) {
        case Stage::Setsid:
            return platform::systemError("setsid", "", r.err);
        case Stage::Open:
            return platform::systemError("open", slave, r.err);
        case Stage::Chdir:
            return platform::systemError("chdir", spec.dir, r.err);
        case Stage::Exec:
            break;
    }
    return platform::systemError("exec", program, r.err);
}

// The child between fork and exec: only async-signal-safe calls from here on,
// everything it needs was prepared by the parent.
[[noreturn]] void childMain(int errfd, const char* slave, const char* dir, const char* program,
                            char* const* argv, char* const* envp) {
    auto die = [&](Stage stage) {
        Report r{stage, errno};
        ssize_t n;
        do {
            n = ::write(errfd, &r, sizeof r);
        } while (n < 0 && errno == EINTR);
        ::_exit(127);
    };
    // Keep the error pipe clear of the standard descriptors about to be set.
    if (errfd < 3) {
        int moved = ::fcntl(errfd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) ::_exit(127);
        errfd = moved;
    }
    // The program starts with default signal handling and nothing blocked,
    // whatever the host process set up for itself.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        (void)::sigaction(s, &dfl, nullptr);

    if (::setsid() < 0) die(Stage::Setsid);
    // The first terminal a session leader opens becomes its controlling one;
    // TIOCSCTTY makes sure of it.
    int tty = ::open(slave, O_RDWR);
    if (tty < 0) die(Stage::Open);
    (void)::ioctl(tty, TIOCSCTTY, 0);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    if (tty > 2) ::close(tty);
    if (::chdir(dir) != 0) die(Stage::Chdir);
    // Nothing of the host process leaks into the program.
    if (errfd > 3) ::close_range(3, static_cast<unsigned>(errfd) - 1, 0);
    ::close_range(static_cast<unsigned>(errfd) + 1, ~0U, 0);
    ::execve(program, argv, envp);
    die(Stage::Exec);
    ::_exit(127);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::vector<std::string> processEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

std::string defaultShell() {
    std::string shell = platform::getEnv("SHELL");
    return shell.empty() ? "/bin/sh" : shell;
}

std::string homeDirectory() {
    std::string home = platform::getEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

Result<std::unique_ptr<Terminal>> Terminal::Spawn(const TerminalSpec& spec) {
    if (spec.argv.empty()) return fail("exec: no program given");
    if (spec.cols < 1 || spec.rows < 1 || spec.cols > USHRT_MAX || spec.rows > USHRT_MAX) {
        return fail("invalid window size " + std::to_string(spec.cols) + "x" +
                    std::to_string(spec.rows));
    }
    auto program = resolveProgram(spec.argv[0], spec.env);
    if (!program) return fail(program.error());

    // Everything the child uses is built before the fork.
    std::vector<char*> argv;
    for (const auto& a : spec.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : spec.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    std::unique_ptr<Terminal> t(new Terminal());
    t->grace_ = spec.hangupGrace;
    t->chunk_ = spec.readChunk == 0 ? 32 * 1024 : spec.readChunk;

    // The slave side is opened only in the child, so no other child started
    // meanwhile can inherit it and keep the terminal from hanging up.
    t->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t->master_ < 0) return fail(platform::systemError("posix_openpt", "", errno));
    if (::grantpt(t->master_) != 0) return fail(platform::systemError("grantpt", "", errno));
    if (::unlockpt(t->master_) != 0) return fail(platform::systemError("unlockpt", "", errno));
    char slave[128] = {};
    if (int rc = ::ptsname_r(t->master_, slave, sizeof slave); rc != 0) {
        return fail(platform::systemError("ptsname", "", rc));
    }
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(spec.cols);
    ws.ws_row = static_cast<unsigned short>(spec.rows);
    if (::ioctl(t->master_, TIOCSWINSZ, &ws) != 0) {
        return fail(platform::systemError("set window size", slave, errno));
    }
    t->wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->wakefd_ < 0) return fail(platform::systemError("eventfd", "", errno));

    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return fail(platform::systemError("pipe", "", errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(errpipe[0]);
        ::close(errpipe[1]);
        return fail(platform::systemError("fork", "", err));
    }
    if (pid == 0) {
        childMain(errpipe[1], slave, spec.dir.c_str(), program->c_str(), argv.data(), envp.data());
    }
    ::close(errpipe[1]);
    t->pid_ = pid;

    // The pipe closes on a successful exec; a report means the start failed.
    Report report{};
    size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(errpipe[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(errpipe[0]);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        t->pid_ = -1;
        if (got < sizeof report) return fail("exec " + *program + ": the child failed to start");
        return fail(childError(report, slave, spec, *program));
    }

    // The C library's wrapper is not declared for C++ here; the call is plain.
    t->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (t->pidfd_ < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        t->pid_ = -1;
        return fail(platform::systemError("pidfd_open", "", err));
    }
    int fl = ::fcntl(t->master_, F_GETFL);
    (void)::fcntl(t->master_, F_SETFL, fl | O_NONBLOCK);
    return t;
}

Terminal::~Terminal() {
    if (pid_ > 0) {
        if (!thread_.joinable()) run({});
        hangup();
        thread_.join();
    }
    closeFd(master_);
    closeFd(pidfd_);
    closeFd(wakefd_);
}

void Terminal::run(Handlers handlers) {
    handlers_ = std::move(handlers);
    thread_ = std::thread([this] { loop(); });
}

void Terminal::wake() {
    uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
}

Status Terminal::write(std::span<const uint8_t> bytes, const async::Token& token) {
    if (bytes.empty()) return {};
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        room_.notify_all();
    });
    {
        std::unique_lock lock(mu_);
        room_.wait(lock,
                   [&] { return ended_ || input_.size() < kInputQueueLimit || token.done(); });
        if (ended_) return fail("the terminal has ended");
        if (input_.size() >= kInputQueueLimit) return fail(async::tokenError(token));
        input_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Straight to the terminal when it takes it: a keystroke then costs
        // no hand-over to the terminal's thread. What does not fit waits for
        // that thread to see room.
        writeInputLocked();
        if (input_.empty()) return {};
    }
    wake();
    return {};
}

Status Terminal::resize(int cols, int rows) {
    if (cols < 1 || rows < 1 || cols > USHRT_MAX || rows > USHRT_MAX) {
        return fail("invalid window size " + std::to_string(cols) + "x" + std::to_string(rows));
    }
    std::lock_guard lock(mu_);
    if (ended_) return fail("the terminal has ended");
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
        return fail(platform::systemError("set window size", "", errno));
    }
    return {};
}

void Terminal::hangup() {
    {
        std::lock_guard lock(mu_);
        if (ended_ || hangup_) return;
        hangup_ = true;
    }
    wake();
}

bool Terminal::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

void Terminal::signalAll(int sig) {
    // The session's own group, the child itself should it have left it, and
    // the job in the terminal's foreground, which a shell may have put in a
    // group of its own.
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
    pid_t fg = ::tcgetpgrp(master_);
    if (fg > 0 && fg != pid_) ::kill(-fg, sig);
}

void Terminal::writeInput() {
    std::lock_guard lock(mu_);
    writeInputLocked();
}

void Terminal::writeInputLocked() {
    while (!input_.empty()) {
        ssize_t n = ::write(master_, input_.data(), input_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            // The terminal is gone: what was typed goes nowhere.
            input_.clear();
            break;
        }
        input_.erase(0, static_cast<size_t>(n));
    }
    room_.notify_all();
}

void Terminal::drainOutput(std::vector<uint8_t>& buf) {
    size_t total = 0;
    while (total < kDrainLimit) {
        ssize_t n = ::read(master_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing more; EIO: the other side closed
        total += static_cast<size_t>(n);
        if (handlers_.output) handlers_.output({buf.data(), static_cast<size_t>(n)});
    }
}

ExitStatus Terminal::reap() {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    ExitStatus out;
    if (r == pid_ && WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
        out.code = 128 + out.signal;
    } else if (r == pid_ && WIFEXITED(status)) {
        out.code = WEXITSTATUS(status);
    } else {
        out.code = -1;
    }
    return out;
}

// What one read of a Linux terminal gives when its input buffer is full.
constexpr size_t kFullTerminalRead = 4095;

void Terminal::loop() {
    std::vector<uint8_t> buf(chunk_);
    bool slaveOpen = true;
    bool hupSent = false;
    bool killed = false;
    Clock::time_point killAt{};
    for (;;) {
        bool wantWrite, hangup;
        {
            std::lock_guard lock(mu_);
            wantWrite = !input_.empty();
            hangup = hangup_;
        }
        if (hangup && !hupSent) {
            signalAll(SIGHUP);
            signalAll(SIGCONT);
            hupSent = true;
            killAt = Clock::now() + grace_;
        }
        int timeout = -1;
        if (hupSent && !killed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(killAt - Clock::now());
            if (left.count() <= 0) {
                signalAll(SIGKILL);
                killed = true;
            } else {
                timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
            }
        }
        pollfd fds[3] = {
            {slaveOpen ? master_ : -1, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
            {pidfd_, POLLIN, 0},
            {wakefd_, POLLIN, 0},
        };
        int n = ::poll(fds, 3, timeout);
        if (n < 0 && errno != EINTR) {
            // Nothing sensible is left to wait on: end the program for good.
            signalAll(SIGKILL);
            break;
        }
        if (n <= 0) continue;
        if (fds[2].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wakefd_, &v, sizeof v);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A terminal hands out at most a few KiB per read; taking what
            // is already there before sending keeps the message count low
            // under heavy output.
            size_t filled = 0;
            ssize_t got = 0;
            while (filled < buf.size()) {
                got = ::read(master_, buf.data() + filled, buf.size() - filled);
                if (got <= 0) break;
                filled += static_cast<size_t>(got);
                // A short read emptied the terminal: asking again would only
                // wait on the kernel to find nothing.
                if (static_cast<size_t>(got) < kFullTerminalRead) break;
            }
            if (filled > 0) {
                if (handlers_.output) handlers_.output({buf.data(), filled});
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Every process closed the terminal; the child's end comes
                // through its process descriptor. (After some output, the
                // next round sees the same end.)
                slaveOpen = false;
            }
        }
        if (slaveOpen && (fds[0].revents & POLLOUT)) writeInput();
        if (!slaveOpen && wantWrite) writeInput();  // fails at once and drops the input
        if (fds[1].revents & POLLIN) break;
    }
    drainOutput(buf);
    ExitStatus status = reap();
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        input_.clear();
        room_.notify_all();
    }
    if (handlers_.exited) handlers_.exited(status);
}

}  // namespace corv::testpeer
