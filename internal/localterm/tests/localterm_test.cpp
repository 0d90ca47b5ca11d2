#include "localterm/localterm.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "testsupport.hpp"

namespace corv::localterm {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvGuard;

// A pseudo-terminal pair; the slave side plays the user's console, the
// master side the terminal emulator.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    platform::ConsoleHandle handle() const { return {slave}; }

    termios mode() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave, &t), 0);
        return t;
    }
    void resize(int cols, int rows) const {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    }
    void type(std::string_view bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the terminal shows, read until `until` appears (or 5 s pass).
    std::string screenUntil(std::string_view until) const {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (got.find(until) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// Every field that decides the terminal's behaviour.
void expectSameMode(const termios& a, const termios& b) {
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    EXPECT_EQ(0, std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc));
    EXPECT_EQ(::cfgetispeed(&a), ::cfgetispeed(&b));
    EXPECT_EQ(::cfgetospeed(&a), ::cfgetospeed(&b));
}

void expectRaw(const termios& t) {
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Reads until `n` bytes came or 5 s passed.
std::string readInput(Terminal& t, size_t n) {
    async::CancelSource bound(async::Token(), 5s);
    std::string got;
    while (got.size() < n) {
        char buf[64];
        auto r = t.In().read(buf, bound.token());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            break;
        }
        got.append(buf, *r);
    }
    return got;
}

TEST(Terminal, RawModeOnOpenAndRestoredExactlyOnClose) {
    Pty pty;
    termios before = pty.mode();
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh pty starts cooked";

    auto t = Terminal::Open(pty.handle(), pty.handle());
    ASSERT_TRUE(t) << t.error().text();
    expectRaw(pty.mode());

    EXPECT_TRUE((*t)->Close());
    expectSameMode(pty.mode(), before);

    // Only the first Close restores: a later change by someone else stays.
    termios other = before;
    other.c_lflag &= ~tcflag_t(ECHO);
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &other), 0);
    EXPECT_TRUE((*t)->Close());
    EXPECT_EQ(pty.mode().c_lflag & ECHO, 0u);
}

TEST(Terminal, DestructorRestoresWithoutClose) {
    Pty pty;
    termios before = pty.mode();
    {
        auto t = Terminal::Open(pty.handle(), pty.handle());
        ASSERT_TRUE(t) << t.error().text();
        expectRaw(pty.mode());
    }
    expectSameMode(pty.mode(), before);
}

TEST(Terminal, KeysAndOutputPassUnchanged) {
    Pty pty;
    auto t = Terminal::Open(pty.handle(), pty.handle());
    ASSERT_TRUE(t) << t.error().text();

    // Ctrl+C, Ctrl+Z, Ctrl+\ are bytes; CR stays CR; UTF-8 stays whole.
    const std::string typed = "\x03\x1a\x1c\r~.\xc3\xa9\xe2\x80\x94\x1b[A";
    pty.type(typed);
    EXPECT_EQ(readInput(**t, typed.size()), typed);

    // No newline translation on output and no echo of what was typed.
    ASSERT_TRUE((*t)->Out().write("a\nb\r\n\xe2\x80\x94 END"));
    EXPECT_EQ(pty.screenUntil("END"), "a\nb\r\n\xe2\x80\x94 END");
}

TEST(Terminal, NotATerminalLeavesConsoleUntouched) {
    Pty pty;
    termios before = pty.mode();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    struct Case {
        platform::ConsoleHandle in, out;
    } cases[] = {{{p[0]}, pty.handle()}, {pty.handle(), {p[1]}}, {{p[0]}, {p[1]}}};
    for (const auto& c : cases) {
        auto t = Terminal::Open(c.in, c.out);
        ASSERT_FALSE(t);
        EXPECT_TRUE(t.error().is(kNotTerminal));
        EXPECT_EQ(t.error().text(), "stdin and stdout must both be a terminal");
        EXPECT_TRUE(Error::annotate("connect", t.error()).is(kNotTerminal));
        expectSameMode(pty.mode(), before);
    }
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Terminal, SizeIsTheWindowOfThePty) {
    Pty pty;
    auto t = Terminal::Open(pty.handle(), pty.handle());
    ASSERT_TRUE(t) << t.error().text();
    pty.resize(0, 0);
    auto s = (*t)->Size();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Valid());
    pty.resize(132, 43);
    s = (*t)->Size();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (WindowSize{132, 43}));
    EXPECT_TRUE(s->Valid());
}

TEST(WindowSize, ValidNeedsBothAtLeastOne) {
    struct Case {
        WindowSize s;
        bool valid;
    } cases[] = {{{80, 24}, true}, {{1, 1}, true},   {{0, 24}, false},
                 {{80, 0}, false}, {{-1, 5}, false}, {{0, 0}, false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.s.Valid(), c.valid) << c.s.columns << "x" << c.s.rows;
}

TEST(Terminal, WatcherNoticesSizeChangeByItself) {
    Pty pty;
    pty.resize(80, 24);
    auto t = Terminal::Open(pty.handle(), pty.handle());
    ASSERT_TRUE(t) << t.error().text();
    pty.resize(100, 30);
    async::CancelSource bound(async::Token(), 10s);
    ASSERT_TRUE((*t)->Resized().receive(bound.token()));
    EXPECT_EQ(*(*t)->Size(), (WindowSize{100, 30}));
}

TEST(Terminal, WindowChangeSignalWakesWatcherEarly) {
    Pty pty;
    pty.resize(80, 24);
    // A period far longer than the test's bound: only the signal can make
    // the watcher look before the deadline.
    auto t = Terminal::Open(pty.handle(), pty.handle(), std::chrono::hours(1));
    ASSERT_TRUE(t) << t.error().text();
    pty.resize(120, 40);
    ASSERT_EQ(::raise(SIGWINCH), 0);
    async::CancelSource bound(async::Token(), 10s);
    ASSERT_TRUE((*t)->Resized().receive(bound.token()));
    EXPECT_EQ(*(*t)->Size(), (WindowSize{120, 40}));

    // A signal without a change gives no notice; the next real change does,
    // and it is the only one pending.
    ASSERT_EQ(::raise(SIGWINCH), 0);
    pty.resize(90, 20);
    ASSERT_EQ(::raise(SIGWINCH), 0);
    ASSERT_TRUE((*t)->Resized().receive(bound.token()));
    EXPECT_EQ(*(*t)->Size(), (WindowSize{90, 20}));
    EXPECT_TRUE((*t)->Close());
    EXPECT_FALSE((*t)->Resized().tryReceive());
}

TEST(Terminal, ReadEndsOnTokenAndOnClose) {
    Pty pty;
    auto t = Terminal::Open(pty.handle(), pty.handle());
    ASSERT_TRUE(t) << t.error().text();

    async::CancelSource source;
    Result<size_t> got = size_t{0};
    std::thread reader([&] {
        char buf[16];
        got = (*t)->In().read(buf, source.token());
    });
    source.cancel();
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(async::kCanceled));

    // Input that arrived meanwhile is still there for the next read.
    pty.type("k");
    EXPECT_EQ(readInput(**t, 1), "k");

    std::thread blocked([&] {
        char buf[16];
        got = (*t)->In().read(buf, async::Token());
    });
    // Close joins nothing of the reader's; the read must wake by itself.
    EXPECT_TRUE((*t)->Close());
    blocked.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kClosed));
}

TEST(Terminal, LocaleWithoutUtf8GivesWarning) {
    struct Case {
        const char *lcAll, *lcCtype, *lang;
        std::vector<std::string> want;
    } cases[] = {
        {"", "", "en_US.UTF-8", {}},
        {"", "", "C.utf8", {}},
        {"", "de_DE.utf-8@euro", "C", {}},
        {"",
         "",
         "C",
         {"the terminal's locale is not UTF-8 (LANG=C); non-ASCII typing and output may be "
          "mangled"}},
        {"POSIX",
         "",
         "en_US.UTF-8",
         {"the terminal's locale is not UTF-8 (LC_ALL=POSIX); non-ASCII typing and output may "
          "be mangled"}},
        {"",
         "en_US.ISO-8859-1",
         "en_US.UTF-8",
         {"the terminal's locale is not UTF-8 (LC_CTYPE=en_US.ISO-8859-1); non-ASCII typing and "
          "output may be mangled"}},
        {"",
         "",
         "",
         {"the terminal's locale is not UTF-8 (LC_ALL, LC_CTYPE and LANG are not set); "
          "non-ASCII typing and output may be mangled"}},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("LC_ALL", c.lcAll);
        env.set("LC_CTYPE", c.lcCtype);
        env.set("LANG", c.lang);
        Pty pty;
        auto t = Terminal::Open(pty.handle(), pty.handle());
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ((*t)->Warnings(), c.want) << c.lcAll << "|" << c.lcCtype << "|" << c.lang;
    }
}

// A process that dies of a signal nobody handles still leaves the console
// as it found it.
TEST(Terminal, FatalSignalRestoresConsole) {
    for (int sig : {SIGQUIT, SIGTERM}) {
        Pty pty;
        termios before = pty.mode();
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(sig, SIG_DFL);
            auto t = Terminal::Open(pty.handle(), pty.handle());
            char b = t ? 'y' : 'n';
            (void)!::write(ready[1], &b, 1);
            (void)!::read(go[0], &b, 1);
            ::raise(sig);
            ::_exit(99);
        }
        char b = 0;
        ASSERT_EQ(::read(ready[0], &b, 1), 1);
        EXPECT_EQ(b, 'y');
        expectRaw(pty.mode());
        ASSERT_EQ(::write(go[1], &b, 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        expectSameMode(pty.mode(), before);
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            ::close(fd);
    }
}

}  // namespace
}  // namespace corv::localterm
