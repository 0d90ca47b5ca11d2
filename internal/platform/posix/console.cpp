#include "platform/console.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.hpp"

namespace corv::platform {

namespace {

int fdOf(ConsoleHandle h) {
    return static_cast<int>(h.value);
}

void wakeEventFd(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace

ConsoleHandle standardInput() {
    return ConsoleHandle{STDIN_FILENO};
}

ConsoleHandle standardOutput() {
    return ConsoleHandle{STDOUT_FILENO};
}

bool isConsole(ConsoleHandle h) {
    return h.value >= 0 && ::isatty(fdOf(h)) == 1;
}

Result<ConsoleSize> consoleWindowSize(ConsoleHandle h) {
    struct winsize ws {};
    if (::ioctl(fdOf(h), TIOCGWINSZ, &ws) != 0)
        return fail(systemError("ioctl TIOCGWINSZ", "", errno));
    return ConsoleSize{ws.ws_col, ws.ws_row};
}

// ---- last-resort restoration on fatal signals ------------------------------

namespace {

// Signals that end the process by default. A handler is installed only for
// those whose default action is in force, so signals the program captures
// itself keep their handling.
constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL,  SIGABRT,
                                 SIGBUS, SIGFPE, SIGSEGV, SIGPIPE, SIGTERM};
constexpr size_t kFatalCount = std::size(kFatalSignals);

// Saved settings a dying process puts back. The handler reads them without
// a lock: a slot's fields are written before `used` is set.
struct SavedMode {
    std::atomic<bool> used{false};
    int fd = -1;
    struct termios mode {};
};
constexpr size_t kSavedSlots = 8;
SavedMode savedModes[kSavedSlots];

std::mutex fatalMu;
int fatalUsers = 0;
bool fatalInstalled[kFatalCount] = {};
struct sigaction fatalPrevious[kFatalCount];

void onFatalSignal(int sig) {
    for (auto& slot : savedModes) {
        if (slot.used.load(std::memory_order_acquire)) ::tcsetattr(slot.fd, TCSANOW, &slot.mode);
    }
    // Let the signal take its default course once this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

int guardMode(int fd, const struct termios& mode) {
    std::lock_guard lock(fatalMu);
    int index = -1;
    for (size_t i = 0; i < kSavedSlots; ++i) {
        if (!savedModes[i].used.load(std::memory_order_relaxed)) {
            savedModes[i].fd = fd;
            savedModes[i].mode = mode;
            savedModes[i].used.store(true, std::memory_order_release);
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) return -1;
    if (fatalUsers++ == 0) {
        for (size_t i = 0; i < kFatalCount; ++i) {
            struct sigaction current {};
            if (::sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction sa {};
            sa.sa_handler = onFatalSignal;
            sigemptyset(&sa.sa_mask);
            if (::sigaction(kFatalSignals[i], &sa, &fatalPrevious[i]) == 0)
                fatalInstalled[i] = true;
        }
    }
    return index;
}

void unguardMode(int index) {
    if (index < 0) return;
    std::lock_guard lock(fatalMu);
    savedModes[index].used.store(false, std::memory_order_release);
    if (--fatalUsers > 0) return;
    for (size_t i = 0; i < kFatalCount; ++i) {
        if (!fatalInstalled[i]) continue;
        fatalInstalled[i] = false;
        struct sigaction current {};
        // Someone who replaced our handler meanwhile keeps theirs.
        if (::sigaction(kFatalSignals[i], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == onFatalSignal)
            ::sigaction(kFatalSignals[i], &fatalPrevious[i], nullptr);
    }
}

// The character set of the locale that governs text (LC_ALL, then
// LC_CTYPE, then LANG; the first one set and not empty wins).
std::optional<ConsoleLimit> localeLimit() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        std::string value = getEnv(name);
        if (value.empty()) continue;
        std::string codeset;
        if (auto dot = value.find('.'); dot != std::string::npos) {
            codeset = value.substr(dot + 1);
            if (auto at = codeset.find('@'); at != std::string::npos) codeset.resize(at);
        }
        std::string folded;
        for (char c : codeset) {
            if (c == '-' || c == '_') continue;
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (folded == "utf8") return std::nullopt;
        return ConsoleLimit{ConsoleLimit::LocaleNotUTF8, std::string(name) + "=" + value};
    }
    return ConsoleLimit{ConsoleLimit::LocaleNotUTF8, "LC_ALL, LC_CTYPE and LANG are not set"};
}

bool sameTerminal(int a, int b) {
    struct stat sa {
    }, sb{};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

bool isRaw(const struct termios& t) {
    return (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
           (t.c_iflag & (ICRNL | IXON)) == 0 && (t.c_oflag & OPOST) == 0;
}

}  // namespace

// ---- raw mode ---------------------------------------------------------------

struct RawConsole::Impl {
    int in = -1;
    struct termios savedIn {};
    int guardIn = -1;
    // Set when the output is another terminal than the input.
    int out = -1;
    struct termios savedOut {};
    int guardOut = -1;
    bool restored = false;
    std::mutex mu;
};

RawConsole::RawConsole(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawConsole::~RawConsole() {
    (void)restore();
}

Result<std::unique_ptr<RawConsole>> RawConsole::enter(ConsoleHandle in, ConsoleHandle out) {
    auto impl = std::make_unique<Impl>();
    impl->in = fdOf(in);
    struct termios savedOut {};
    if (::tcgetattr(impl->in, &impl->savedIn) != 0)
        return fail(systemError("tcgetattr", "standard input", errno));
    if (::tcgetattr(fdOf(out), &savedOut) != 0)
        return fail(systemError("tcgetattr", "standard output", errno));

    // The same changes as the traditional cfmakeraw, spelled out: no input
    // translation, no output post-processing, no echo, no line editing, no
    // signal keys, 8-bit characters, reads return as soon as one byte is in.
    struct termios raw = impl->savedIn;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    // Guard before switching so that no moment exists in which a fatal
    // signal would leave the terminal raw.
    impl->guardIn = guardMode(impl->in, impl->savedIn);
    if (::tcsetattr(impl->in, TCSANOW, &raw) != 0) {
        int code = errno;
        unguardMode(impl->guardIn);
        return fail(systemError("tcsetattr", "standard input", code));
    }
    // tcsetattr succeeds when any of the changes took; check that all did.
    struct termios now {};
    if (::tcgetattr(impl->in, &now) != 0 || !isRaw(now)) {
        ::tcsetattr(impl->in, TCSANOW, &impl->savedIn);
        unguardMode(impl->guardIn);
        return fail("tcsetattr standard input: the terminal did not take raw mode");
    }

    // Output on a terminal of its own: only its post-processing goes, so
    // that the bytes written arrive as they are. If it refuses, newlines
    // just gain a carriage return; that is no reason to fail.
    if (!sameTerminal(impl->in, fdOf(out))) {
        struct termios rawOut = savedOut;
        rawOut.c_oflag &= ~tcflag_t(OPOST);
        impl->guardOut = guardMode(fdOf(out), savedOut);
        if (::tcsetattr(fdOf(out), TCSANOW, &rawOut) == 0) {
            impl->out = fdOf(out);
            impl->savedOut = savedOut;
        } else {
            unguardMode(impl->guardOut);
            impl->guardOut = -1;
        }
    }

    auto console = std::unique_ptr<RawConsole>(new RawConsole(std::move(impl)));
    if (auto limit = localeLimit()) console->limits_.push_back(std::move(*limit));
    return console;
}

Status RawConsole::restore() {
    std::lock_guard lock(impl_->mu);
    if (impl_->restored) return {};
    impl_->restored = true;
    if (impl_->out >= 0) ::tcsetattr(impl_->out, TCSANOW, &impl_->savedOut);
    unguardMode(impl_->guardOut);
    int rc = ::tcsetattr(impl_->in, TCSANOW, &impl_->savedIn);
    int code = errno;
    unguardMode(impl_->guardIn);
    if (rc != 0) return fail(systemError("tcsetattr", "standard input", code));
    return {};
}

// ---- reading ------------------------------------------------------------------

struct ConsoleReader::Impl {
    int fd = -1;
    int wake = -1;
    std::atomic<bool> closed{false};
};

ConsoleReader::ConsoleReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConsoleReader::~ConsoleReader() {
    if (impl_->wake >= 0) ::close(impl_->wake);
}

Result<std::unique_ptr<ConsoleReader>> ConsoleReader::open(ConsoleHandle h) {
    auto impl = std::make_unique<Impl>();
    impl->fd = fdOf(h);
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake < 0) return fail(systemError("eventfd", "", errno));
    return std::unique_ptr<ConsoleReader>(new ConsoleReader(std::move(impl)));
}

void ConsoleReader::close() {
    impl_->closed.store(true);
    wakeEventFd(impl_->wake);
}

Result<size_t> ConsoleReader::read(std::span<char> buf, const async::Token& token) {
    if (buf.empty()) return size_t{0};
    auto reg = token.onCancel([this] { wakeEventFd(impl_->wake); });
    for (;;) {
        if (impl_->closed.load()) return fail(kClosed);
        if (token.done()) return fail(async::tokenError(token));
        pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("poll", "standard input", errno));
        }
        if (fds[1].revents != 0) {
            // A wake-up: from close(), this token, or a token of an earlier
            // read that ended after that read had returned.
            drainEventFd(impl_->wake);
            continue;
        }
        if ((fds[0].revents & POLLNVAL) != 0)
            return fail(systemError("read", "standard input", EBADF));
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(impl_->fd, buf.data(), buf.size());
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail(kEOF);
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(systemError("read", "standard input", errno));
    }
}

Status ConsoleWriter::write(std::string_view bytes) {
    // A terminal takes bytes: nothing is held back between writes.
    int fd = fdOf(handle_);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Someone made the terminal non-blocking; wait for room.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                return fail(systemError("poll", "standard output", errno));
            continue;
        }
        return fail(systemError("write", "standard output", n < 0 ? errno : EIO));
    }
    return {};
}

// ---- window-change signals -------------------------------------------------

namespace {

// Each watch owns one slot; the handler writes to the event counter of every
// active slot. The counters are created once and never closed, so a handler
// running on another thread never writes to a descriptor that was closed
// (and perhaps reused) under it.
constexpr size_t kWatchSlots = 16;
std::atomic<int> winchFds[kWatchSlots];
std::atomic<bool> winchActive[kWatchSlots];
bool winchTaken[kWatchSlots] = {};
std::mutex winchMu;
int winchUsers = 0;
struct sigaction winchPrevious;
std::once_flag winchInit;

void onWindowChange(int sig) {
    int saved = errno;
    for (size_t i = 0; i < kWatchSlots; ++i) {
        if (winchActive[i].load(std::memory_order_acquire)) {
            int fd = winchFds[i].load(std::memory_order_acquire);
            if (fd >= 0) wakeEventFd(fd);
        }
    }
    if ((winchPrevious.sa_flags & SA_SIGINFO) == 0 && winchPrevious.sa_handler != SIG_DFL &&
        winchPrevious.sa_handler != SIG_IGN)
        winchPrevious.sa_handler(sig);
    errno = saved;
}

}  // namespace

struct WindowChangeWatch::Impl {
    int slot = -1;  // -1: no signal slot left, the watch only times out
    int stop = -1;
    std::atomic<bool> closed{false};
};

WindowChangeWatch::WindowChangeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WindowChangeWatch>> WindowChangeWatch::open() {
    std::call_once(winchInit, [] {
        for (auto& fd : winchFds)
            fd.store(-1);
    });
    auto impl = std::make_unique<Impl>();
    impl->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->stop < 0) return fail(systemError("eventfd", "", errno));

    std::lock_guard lock(winchMu);
    for (size_t i = 0; i < kWatchSlots; ++i) {
        if (winchTaken[i]) continue;
        int fd = winchFds[i].load();
        if (fd < 0) {
            fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd < 0) break;
            winchFds[i].store(fd, std::memory_order_release);
        }
        drainEventFd(fd);
        winchTaken[i] = true;
        winchActive[i].store(true, std::memory_order_release);
        impl->slot = static_cast<int>(i);
        break;
    }
    if (impl->slot >= 0 && winchUsers++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = onWindowChange;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, &winchPrevious);
    }
    return std::unique_ptr<WindowChangeWatch>(new WindowChangeWatch(std::move(impl)));
}

WindowChangeWatch::~WindowChangeWatch() {
    if (impl_->slot >= 0) {
        std::lock_guard lock(winchMu);
        winchActive[impl_->slot].store(false, std::memory_order_release);
        winchTaken[impl_->slot] = false;
        if (--winchUsers == 0) {
            struct sigaction current {};
            if (::sigaction(SIGWINCH, nullptr, &current) == 0 &&
                (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == onWindowChange)
                ::sigaction(SIGWINCH, &winchPrevious, nullptr);
        }
    }
    ::close(impl_->stop);
}

void WindowChangeWatch::close() {
    impl_->closed.store(true);
    wakeEventFd(impl_->stop);
}

WindowChangeWatch::Wake WindowChangeWatch::wait(std::chrono::steady_clock::time_point until) {
    int winch = impl_->slot >= 0 ? winchFds[impl_->slot].load() : -1;
    for (;;) {
        if (impl_->closed.load()) return Wake::Closed;
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return Wake::Timeout;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec ts {
            static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
        };
        pollfd fds[2] = {{impl_->stop, POLLIN, 0}, {winch, POLLIN, 0}};
        int rc = ::ppoll(fds, winch >= 0 ? 2 : 1, &ts, nullptr);
        if (rc < 0 && errno != EINTR) {
            // Cannot wait for the descriptors: still keep the caller's pace.
            std::this_thread::sleep_until(until);
            return impl_->closed.load() ? Wake::Closed : Wake::Timeout;
        }
        if (rc <= 0) continue;
        if (fds[0].revents != 0) return Wake::Closed;
        if (winch >= 0 && fds[1].revents != 0) {
            drainEventFd(winch);
            return Wake::Changed;
        }
    }
}

}  // namespace corv::platform
