// Measures an interactive terminal client from the outside, the way a user's
// terminal sees it: the client runs on a pseudo-terminal of its own whose
// master side this program drains as fast as it can. Two figures:
//
//   stream  the time from sending a command that prints N bytes of 'x' on the
//           remote shell until the end marker printed after them arrives here;
//   echo    the round trip of one typed character echoed by the remote shell:
//           write one byte to the master, time until it comes back; the next
//           key goes out only after the echo. The line is wiped with Ctrl+U
//           now and then, followed by one untimed key so that the redraw is
//           out of the way before timing resumes.
//
// The client is any command line (an ssh client, corvane connect, ...). It is
// left with "\r~." (both clients know that escape) and killed if it does not
// go. Every wait is bounded. One result line goes to standard output:
//   result label=L bytes=N received=R stream_s=S stream_mbps=M stream_cpu_s=U
//          rtt_samples=K rtt_median_us=A rtt_p99_us=B rtt_min_us=C rtt_max_us=D
// where U is the CPU time the client process itself used during the stream.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Config {
    std::string label = "client";
    uint64_t bytes = 100'000'000;
    int samples = 200;
    int clearEvery = 50;
    std::chrono::seconds startTimeout{30};
    std::chrono::seconds streamTimeout{300};
    std::chrono::seconds keyTimeout{5};
    unsigned short cols = 120;
    unsigned short rows = 40;
    std::vector<std::string> command;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "terminal_bench: %s\n"
                 "usage: terminal_bench [--label NAME] [--bytes N] [--samples N] "
                 "[--clear-every N]\n"
                 "                      [--start-timeout S] [--stream-timeout S] "
                 "[--key-timeout S] -- COMMAND [ARG...]\n",
                 why);
    std::exit(2);
}

Config parseArgs(int argc, char** argv) {
    Config c;
    int i = 1;
    auto value = [&](const char* flag) -> std::string {
        if (i + 1 >= argc) usage((std::string(flag) + " needs a value").c_str());
        return argv[++i];
    };
    auto number = [&](const char* flag) -> uint64_t {
        std::string v = value(flag);
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        if (errno != 0 || end == v.c_str() || *end != '\0' || n == 0)
            usage((std::string(flag) + " needs a positive number").c_str());
        return n;
    };
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i)
                c.command.emplace_back(argv[i]);
            break;
        }
        if (a == "--label") {
            c.label = value("--label");
        } else if (a == "--bytes") {
            c.bytes = number("--bytes");
        } else if (a == "--samples") {
            c.samples = static_cast<int>(number("--samples"));
        } else if (a == "--clear-every") {
            c.clearEvery = static_cast<int>(number("--clear-every"));
        } else if (a == "--start-timeout") {
            c.startTimeout = std::chrono::seconds(number("--start-timeout"));
        } else if (a == "--stream-timeout") {
            c.streamTimeout = std::chrono::seconds(number("--stream-timeout"));
        } else if (a == "--key-timeout") {
            c.keyTimeout = std::chrono::seconds(number("--key-timeout"));
        } else {
            usage(("unknown argument " + std::string(a)).c_str());
        }
    }
    if (c.command.empty()) usage("no client command after --");
    return c;
}

// Finds a marker in a byte stream that arrives in pieces of any size.
class Matcher {
  public:
    explicit Matcher(std::string marker) : marker_(std::move(marker)) {}

    bool feed(std::string_view piece) {
        if (found_) return true;
        // The marker may straddle the previous piece and this one.
        std::string joint = carry_;
        joint.append(piece.substr(0, std::min(piece.size(), marker_.size() - 1)));
        if (joint.find(marker_) != std::string::npos ||
            piece.find(marker_) != std::string_view::npos) {
            found_ = true;
            return true;
        }
        if (piece.size() >= marker_.size() - 1) {
            carry_.assign(piece.substr(piece.size() - (marker_.size() - 1)));
        } else {
            carry_.append(piece);
            if (carry_.size() > marker_.size() - 1)
                carry_.erase(0, carry_.size() - (marker_.size() - 1));
        }
        return false;
    }

  private:
    std::string marker_;
    std::string carry_;
    bool found_ = false;
};

// The client process on its own pseudo-terminal.
class Client {
  public:
    ~Client() { stop(2s); }

    bool start(const Config& c) {
        winsize ws{};
        ws.ws_col = c.cols;
        ws.ws_row = c.rows;
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &ws) < 0) {
            std::perror("terminal_bench: openpty");
            return false;
        }
        std::vector<char*> argv;
        for (const auto& a : c.command)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            std::perror("terminal_bench: fork");
            return false;
        }
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            if (slave > 2) ::close(slave);
            ::close(master_);
            ::execvp(argv[0], argv.data());
            std::fprintf(stderr, "terminal_bench: exec %s: %s\n", argv[0], std::strerror(errno));
            ::_exit(127);
        }
        ::close(slave);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ < 0) {
            std::perror("terminal_bench: pidfd_open");
            return false;
        }
        return true;
    }

    bool write(std::string_view bytes, Clock::time_point deadline) {
        while (!bytes.empty()) {
            ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (!waitFor(POLLOUT, deadline)) return false;
                continue;
            }
            std::perror("terminal_bench: write to the client's terminal");
            return false;
        }
        return true;
    }

    // Reads what is there, waiting until the deadline for something. An
    // empty result means the time ran out or the client's side is closed
    // (see closed()).
    std::string_view read(Clock::time_point deadline) {
        for (;;) {
            ssize_t n = ::read(master_, buf_.data(), buf_.size());
            if (n > 0) {
                received_ += static_cast<uint64_t>(n);
                std::string_view got(buf_.data(), static_cast<size_t>(n));
                tail_.append(got.substr(got.size() - std::min(got.size(), kTail)));
                if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
                return got;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (!waitFor(POLLIN, deadline)) return {};
                continue;
            }
            closed_ = true;  // EIO: nobody holds the terminal's other side
            return {};
        }
    }

    // CPU time the client has used so far (every thread), from /proc.
    double cpuSeconds() const {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        if (f == nullptr) return 0;
        char line[1024];
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        // Fields after the command name, which ends at the last ')'.
        const char* p = std::strrchr(line, ')');
        unsigned long long utime = 0, stime = 0;
        if (p == nullptr ||
            std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) != 2)
            return 0;
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    bool closed() const { return closed_; }
    // The last output, printable, for error messages.
    std::string tail() const {
        std::string out;
        for (unsigned char ch :
             std::string_view(tail_).substr(tail_.size() - std::min(tail_.size(), kTail))) {
            if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
                out += static_cast<char>(ch);
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", ch);
                out += esc;
            }
        }
        return out;
    }
    uint64_t received() const { return received_; }
    void resetReceived() { received_ = 0; }

    // Waits for the client to exit, draining its output; kills its process
    // group when it does not go in time. True when it left by itself.
    bool stop(std::chrono::milliseconds grace) {
        if (pid_ <= 0) return true;
        auto until = Clock::now() + grace;
        while (!reaped() && Clock::now() < until) {
            pollfd fds[2] = {{pidfd_, POLLIN, 0}, {closed_ ? -1 : master_, POLLIN, 0}};
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                    .count());
            if (::poll(fds, 2, std::max(ms, 0)) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) (void)read(Clock::now());
        }
        bool left = reaped();
        if (!left) {
            ::kill(-pid_, SIGTERM);
            ::kill(pid_, SIGTERM);
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, 2000);
            if (!reaped()) {
                ::kill(-pid_, SIGKILL);
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_.emplace(), 0);
            }
        }
        ::kill(-pid_, SIGKILL);  // whatever the client left in its group
        pid_ = -1;
        if (pidfd_ >= 0) ::close(pidfd_);
        if (master_ >= 0) ::close(master_);
        pidfd_ = master_ = -1;
        return left;
    }

  private:
    bool reaped() {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = st;
        return status_.has_value();
    }

    bool waitFor(short events, Clock::time_point deadline) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int master_ = -1;
    int pidfd_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool closed_ = false;
    uint64_t received_ = 0;
    static constexpr size_t kTail = 400;
    std::string tail_;
    std::vector<char> buf_ = std::vector<char>(1 << 20);
};

// Reads until the marker arrives; false on timeout or a closed terminal.
bool await(Client& client, const std::string& marker, Clock::time_point deadline,
           uint64_t* xs = nullptr) {
    Matcher m(marker);
    for (;;) {
        std::string_view piece = client.read(deadline);
        if (piece.empty()) return false;
        if (xs != nullptr)
            *xs += static_cast<uint64_t>(std::count(piece.begin(), piece.end(), 'x'));
        if (m.feed(piece)) return true;
    }
}

// Reads until the byte arrives; anything before it is passed over.
bool awaitByte(Client& client, char c, Clock::time_point deadline) {
    for (;;) {
        std::string_view piece = client.read(deadline);
        if (piece.empty()) return false;
        if (piece.find(c) != std::string_view::npos) return true;
    }
}

std::string why(const Client& client) {
    return std::string(client.closed() ? "the client's terminal closed" : "timed out") +
           "; the last output: \"" + client.tail() + "\"";
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

int run(const Config& c) {
    Client client;
    if (!client.start(c)) return 1;

    // The shell is ready once it has run a command. The markers are built by
    // the shell, so the typed command's own echo never matches them. A client
    // may drop keys typed before its remote terminal is attached, so the
    // command is typed again (after Ctrl+U) until the shell answers.
    auto deadline = Clock::now() + c.startTimeout;
    bool ready = !client.read(deadline).empty();
    while (ready) {
        auto retry = std::min(deadline, Clock::now() + 2s);
        if (!client.write("\x15PS1='$ '; unset PROMPT_COMMAND; echo RDY$((6*7))Y\r", deadline)) {
            ready = false;
            break;
        }
        if (await(client, "RDY42Y", retry)) break;
        ready = !client.closed() && Clock::now() < deadline;
    }
    if (!ready) {
        std::fprintf(stderr, "terminal_bench: %s: the remote shell did not answer: %s\n",
                     c.label.c_str(), why(client).c_str());
        return 1;
    }

    // Stream: N bytes of 'x', then the end marker.
    std::string cmd = "head -c " + std::to_string(c.bytes) +
                      " /dev/zero | tr '\\0' x; echo; echo END$((6*7))DONE\r";
    uint64_t xs = 0;
    client.resetReceived();
    double cpu0 = client.cpuSeconds();
    auto t0 = Clock::now();
    deadline = t0 + c.streamTimeout;
    if (!client.write(cmd, deadline) || !await(client, "END42DONE", deadline, &xs)) {
        std::fprintf(stderr, "terminal_bench: %s: the stream did not end after %llu bytes: %s\n",
                     c.label.c_str(), static_cast<unsigned long long>(client.received()),
                     why(client).c_str());
        return 1;
    }
    auto streamTime = Clock::now() - t0;
    double streamCPU = client.cpuSeconds() - cpu0;
    uint64_t received = client.received();
    if (xs < c.bytes) {
        std::fprintf(stderr, "terminal_bench: %s: only %llu of %llu bytes of output arrived\n",
                     c.label.c_str(), static_cast<unsigned long long>(xs),
                     static_cast<unsigned long long>(c.bytes));
        return 1;
    }

    // Echo round trips of a printable key that the prompt does not contain.
    constexpr char kKey = 'k';
    std::vector<double> rtts;
    rtts.reserve(static_cast<size_t>(c.samples));
    for (int i = 0; i < c.samples; ++i) {
        if (i % c.clearEvery == 0) {
            deadline = Clock::now() + c.keyTimeout;
            if (!client.write("\x15", deadline) || !client.write(std::string(1, kKey), deadline) ||
                !awaitByte(client, kKey, deadline)) {
                std::fprintf(stderr, "terminal_bench: %s: no echo after clearing the line: %s\n",
                             c.label.c_str(), why(client).c_str());
                return 1;
            }
        }
        auto k0 = Clock::now();
        deadline = k0 + c.keyTimeout;
        if (!client.write(std::string(1, kKey), deadline) || !awaitByte(client, kKey, deadline)) {
            std::fprintf(stderr, "terminal_bench: %s: key %d was not echoed: %s\n", c.label.c_str(),
                         i, why(client).c_str());
            return 1;
        }
        rtts.push_back(micros(Clock::now() - k0));
    }

    // Leave: wipe the line, then the escape at the start of a line.
    deadline = Clock::now() + c.keyTimeout;
    (void)client.write("\x15\r~.", deadline);
    if (!client.stop(10s))
        std::fprintf(stderr, "terminal_bench: %s: the client did not leave; killed\n",
                     c.label.c_str());

    std::vector<double> sorted = rtts;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
    double seconds = std::chrono::duration<double>(streamTime).count();
    std::printf(
        "result label=%s bytes=%llu received=%llu stream_s=%.3f stream_mbps=%.1f stream_cpu_s=%.2f "
        "rtt_samples=%zu rtt_median_us=%.0f rtt_p99_us=%.0f rtt_min_us=%.0f rtt_max_us=%.0f\n",
        c.label.c_str(), static_cast<unsigned long long>(c.bytes),
        static_cast<unsigned long long>(received), seconds,
        static_cast<double>(c.bytes) / 1e6 / seconds, streamCPU, n, median, sorted[p99],
        sorted.front(), sorted.back());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    return run(parseArgs(argc, argv));
}
