// Pipe paths on POSIX: Unix-domain sockets in a directory of this user's own,
// served and reached only by this user.

#include "platform/posix/localpipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "platform/localpipe.hpp"
#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;

using testsupport::EnvGuard;
using testsupport::TempDir;

TEST(LocalPipeEndpoint, MapsPipeNamesIntoPrivateDirectory) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    auto p = localPipeEndpoint("\\\\.\\pipe\\corvane-bob");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (tmp.path() / "corvane" / "corvane-bob").string());
    // The prefix in any case names the same pipe.
    auto upper = localPipeEndpoint("\\\\.\\PIPE\\corvane-bob");
    ASSERT_TRUE(upper) << upper.error().text();
    EXPECT_EQ(*upper, *p);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "corvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Paths that are not pipe paths are used as given.
    EXPECT_EQ(*localPipeEndpoint("/run/custom.sock"), "/run/custom.sock");
    EXPECT_FALSE(localPipeEndpoint("\\\\.\\pipe\\a/b"));
}

TEST(SocketDirectory, FallsBackToTmpPerUid) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    auto dir = posix::socketDirectory();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, "/tmp/corvane-" + std::to_string(::geteuid()));
}

TEST(SocketDirectory, RefusesUnsafeDirectories) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    fs::path dir = tmp.path() / "corvane";

    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
    auto r = posix::socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("symbolic link"), std::string::npos);
    fs::remove(dir);

    std::ofstream(dir) << "x";
    r = posix::socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("not a directory"), std::string::npos);
    fs::remove(dir);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    r = posix::socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("owned by another user"), std::string::npos);
}

using namespace std::chrono_literals;
using testsupport::readAll;
using Clock = std::chrono::steady_clock;

// A private socket directory of this test's own (XDG_RUNTIME_DIR/corvane)
// and a pipe path inside it.
class PipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", tmp.str());
        // Other users may pass through the temporary directory, so that only
        // the socket directory's own modes decide whether they get further.
        ::chmod(tmp.path().c_str(), 0755);
    }
    std::string socketDir() const { return (tmp.path() / "corvane").string(); }
    std::string socketPath() const { return socketDir() + "/corvane-test"; }

    TempDir tmp;
    EnvGuard env;
    const std::string pipe = "\\\\.\\pipe\\corvane-test";
};

Result<PipeConn> dial(const std::string& path) {
    return dialPipe(path, 2s);
}

// Starts fn in a child process as uid and gid 65534; its return value is the
// child's exit code. The child only makes system calls, which stay safe
// after fork in a process with threads.
pid_t startAsOtherUser(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(100);
        ::_exit(fn());
    }
    return pid;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

TEST_F(PipeTest, EchoRoundTripOfOwnerOnlySocket) {
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    EXPECT_EQ(ln->endpoint(), socketPath());
    struct stat st {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto server = std::async(std::launch::async, [&]() -> std::string {
        auto c = ln->accept();
        if (!c) return "accept: " + c.error().text();
        std::string got = readAll(*c);
        if (auto ok = c->writeAll(got); !ok) return "write: " + ok.error().text();
        c->closeWrite();
        return got;
    });
    auto c = dial(pipe);
    ASSERT_TRUE(c) << c.error().text();
    // More than the socket buffers hold, so writes block and resume.
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + i / 977);
    auto writer = std::async(std::launch::async, [&] {
        auto ok = c->writeAll(data);
        c->closeWrite();
        return ok.has_value();
    });
    std::string back = readAll(*c);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(server.get().size(), data.size());
    EXPECT_TRUE(back == data) << back.size();
}

TEST_F(PipeTest, LiveListenerIsInUseAndItsFileGoesWithIt) {
    auto first = std::make_unique<PipeListener>();
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    *first = std::move(*ln);

    auto second = PipeListener::listen(pipe);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(kPipeInUse)) << second.error().text();
    EXPECT_EQ(second.error().text(), "IPC endpoint is already in use: " + pipe);

    first.reset();
    EXPECT_FALSE(fs::exists(socketPath()));
    EXPECT_TRUE(PipeListener::listen(pipe));
}

TEST_F(PipeTest, StaleSocketIsReplaced) {
    ASSERT_TRUE(localPipeEndpoint(pipe));
    {
        // A socket file whose process has gone: bound, never listened on.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = addressOf(socketPath());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(socketPath()));
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    auto server = std::async(std::launch::async, [&] { return ln->accept().has_value(); });
    auto c = dial(pipe);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(server.get());
}

TEST_F(PipeTest, WhatIsNotASocketIsLeftAlone) {
    ASSERT_TRUE(localPipeEndpoint(pipe));
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }},
        {"directory", [](const std::string& p) { fs::create_directory(p); }},
        {"symbolic link", [&](const std::string& p) { fs::create_symlink(tmp.path(), p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(socketPath());
        auto ln = PipeListener::listen(pipe);
        ASSERT_FALSE(ln);
        EXPECT_NE(ln.error().text().find("is not a socket"), std::string::npos)
            << ln.error().text();
        EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath())));
        fs::remove(socketPath());
    }
}

TEST_F(PipeTest, ListenerRemovesOnlyItsOwnSocketFile) {
    auto old = PipeListener::listen(pipe);
    ASSERT_TRUE(old);
    // Someone removed the file and a new listener took the path.
    ASSERT_TRUE(fs::remove(socketPath()));
    auto now = PipeListener::listen(pipe);
    ASSERT_TRUE(now) << now.error().text();
    { PipeListener gone = std::move(*old); }
    EXPECT_TRUE(fs::is_socket(socketPath()));
    auto server = std::async(std::launch::async, [&] { return now->accept().has_value(); });
    EXPECT_TRUE(dial(pipe));
    EXPECT_TRUE(server.get());
}

TEST_F(PipeTest, DialWithNobodyListeningFailsAtOnce) {
    ASSERT_TRUE(localPipeEndpoint(pipe));
    auto start = Clock::now();
    auto none = dialPipe(pipe, 5s);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kNotExist)) << none.error().text();
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = addressOf(socketPath());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto stale = dialPipe(pipe, 5s);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is(kNotExist)) << stale.error().text();
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(PipeTest, UnsafeSocketDirectoryIsRefusedByBothEnds) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        const char* says;
    };
    const Case cases[] = {
        {"readable by all", 0755, ::geteuid(), "has mode 0755, want 0700"},
        {"passable by the group", 0710, ::geteuid(), "has mode 0710, want 0700"},
        {"of another user", 0700, 65534, "owned by another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.what << "\": needs root to give the directory away\n";
            continue;
        }
        fs::remove_all(socketDir());
        ASSERT_TRUE(fs::create_directory(socketDir()));
        ASSERT_EQ(::chmod(socketDir().c_str(), c.mode), 0);
        ASSERT_EQ(::chown(socketDir().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        auto ln = PipeListener::listen(pipe);
        ASSERT_FALSE(ln);
        EXPECT_NE(ln.error().text().find(socketDir()), std::string::npos) << ln.error().text();
        EXPECT_NE(ln.error().text().find(c.says), std::string::npos) << ln.error().text();
        auto d = dial(pipe);
        ASSERT_FALSE(d);
        EXPECT_NE(d.error().text().find(c.says), std::string::npos) << d.error().text();
        // Refused, not repaired behind the owner's back.
        struct stat st {};
        ASSERT_EQ(::lstat(socketDir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// A socket path of the user's own (ToolSocket /some/dir/tools.sock) is only
// served from a directory that no other user may write to or owns: such a
// user could remove the socket and stand in for it.
TEST_F(PipeTest, ASocketPathOfItsOwnNeedsADirectoryOnlyThisUserMayWrite) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        const char* says;  // empty: served
    };
    const Case cases[] = {
        {"private", 0700, ::geteuid(), ""},
        {"readable by all", 0755, ::geteuid(), ""},
        {"writable by the group", 0770, ::geteuid(),
         "has mode 0770: its group or others may write to it"},
        {"writable by others", 0703, ::geteuid(),
         "has mode 0703: its group or others may write to it"},
        {"like /tmp", 01777, ::geteuid(), "has mode 1777: its group or others may write to it"},
        {"of another user", 0755, 65534, "is owned by another user (uid 65534)"},
    };
    const fs::path dir = tmp.path() / "chosen";
    const std::string path = (dir / "tools.sock").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.what << "\": needs root to give the directory away\n";
            continue;
        }
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        auto ln = PipeListener::listen(path);
        if (*c.says == '\0') {
            ASSERT_TRUE(ln) << ln.error().text();
            auto server = std::async(std::launch::async, [&] { return ln->accept().has_value(); });
            EXPECT_TRUE(dial(path));
            EXPECT_TRUE(server.get());
            continue;
        }
        ASSERT_FALSE(ln);
        EXPECT_EQ(ln.error().text(), "socket directory " + dir.string() + " " + c.says);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        // Refused, not repaired behind the owner's back.
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }

    // The directory may be reached through a link; what it leads to counts.
    fs::remove_all(dir);
    const fs::path real = tmp.path() / "real";
    ASSERT_TRUE(fs::create_directory(real));
    ASSERT_EQ(::chmod(real.c_str(), 0777), 0);
    fs::create_directory_symlink(real, dir);
    auto ln = PipeListener::listen(path);
    ASSERT_FALSE(ln);
    EXPECT_EQ(ln.error().text(), "socket directory " + dir.string() +
                                     " has mode 0777: its group or others may write to it");
    ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
    EXPECT_TRUE(PipeListener::listen(path));

    // A directory that is not there.
    fs::remove_all(real);
    ln = PipeListener::listen(path);
    ASSERT_FALSE(ln);
    EXPECT_EQ(ln.error().text(),
              "socket directory " + dir.string() + ": no such file or directory");
}

TEST_F(PipeTest, AnotherUserCannotConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln);
    sockaddr_un addr = addressOf(socketPath());
    int code = exitCodeOf(startAsOtherUser([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 1;
        return errno == EACCES ? 0 : 2;
    }));
    EXPECT_EQ(code, 0) << "1: connected; 2: failed for another reason";
}

TEST_F(PipeTest, AnotherUsersConnectionIsNeverAccepted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln);
    // Modes opened on purpose, as a careless administrator might.
    ASSERT_EQ(::chmod(socketDir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
    sockaddr_un addr = addressOf(socketPath());
    auto accepted = std::async(std::launch::async, [&]() -> std::string {
        auto c = ln->accept();
        if (!c) return "error: " + c.error().text();
        char b[16];
        auto n = c->read(b);
        return n ? std::string(b, *n) : "error: " + n.error().text();
    });
    int code = exitCodeOf(startAsOtherUser([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
        // Served, it would wait here for a byte that never comes; refused,
        // the stream ends.
        char b;
        ssize_t n = ::read(fd, &b, 1);
        return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4;
    }));
    EXPECT_EQ(code, 0) << "3: could not connect; 4: read a byte; -1: was served until killed";
    // Our own connection comes after the other user's and is the one served.
    ASSERT_EQ(::chmod(socketDir().c_str(), 0700), 0);
    auto ours = dial(pipe);
    ASSERT_TRUE(ours) << ours.error().text();
    ASSERT_TRUE(ours->writeAll("ours"));
    EXPECT_EQ(accepted.get(), "ours");
}

TEST_F(PipeTest, ListenerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    // A socket path outside the private directory, where another user could
    // have put a socket to capture the tools' requests.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    std::string path = (tmp.path() / "trap.sock").string();
    sockaddr_un addr = addressOf(path);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = startAsOtherUser([&] {
        ::close(ready[0]);
        ::close(done[1]);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
        ::chmod(addr.sun_path, 0777);
        if (::listen(fd, 8) != 0) return 4;
        (void)!::write(ready[1], "l", 1);
        char b;
        (void)!::read(done[0], &b, 1);
        return 0;
    });
    ::close(ready[1]);
    ::close(done[0]);
    char b;
    bool listening = ::read(ready[0], &b, 1) == 1;
    Result<PipeConn> c = listening ? dial(path) : fail("the other user could not listen");
    ::close(done[1]);
    ::close(ready[0]);
    EXPECT_EQ(exitCodeOf(pid), 0);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("served by another user (uid 65534)"), std::string::npos)
        << c.error().text();
    EXPECT_NE(c.error().text().find(path), std::string::npos);
}

}  // namespace
}  // namespace corv::platform
