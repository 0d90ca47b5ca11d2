// Local pipes on POSIX: Unix-domain stream sockets whose both ends check that
// the other one is this user.
//
// A connection's blocking calls poll three descriptors: the socket, an
// eventfd that close() signals and never clears, and a timerfd armed at the
// deadline and never read (accept polls the first two). The eventfd and the
// timerfd stay readable once triggered, so a reader and a writer blocked at
// the same time are both released, and a new deadline reaches a call that is
// already waiting without any time-out loop.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/localpipe.hpp"
#include "platform/pipeerror.hpp"
#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/localpipe.hpp"

namespace corv::platform {

namespace {

using posix::FD;

enum class Ready { Io, Closed, Timeout };

// Waits until `fd` is ready for `events`, close() was called or the deadline
// passed; a closed end wins over a passed deadline, which wins over data.
Result<Ready> waitReady(int fd, short events, int wake, int timer, std::string_view name) {
    pollfd fds[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {timer, POLLIN, 0}};
    int count = timer >= 0 ? 3 : 2;
    for (;;) {
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("poll", name, errno));
        }
        if (fds[1].revents != 0) return Ready::Closed;
        if (count == 3 && fds[2].revents != 0) return Ready::Timeout;
        if (fds[0].revents != 0) return Ready::Io;
    }
}

// The uid of the process at the other end of a connected socket.
Result<uid_t> peerUid(int fd, std::string_view name) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(systemError("getsockopt SO_PEERCRED", name, errno));
    return cred.uid;
}

Result<sockaddr_un> unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return fail("socket path " + path + " is empty or longer than " +
                    std::to_string(sizeof addr.sun_path - 1) + " bytes");
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

int connectTo(int fd, const sockaddr_un& addr) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

Status setNonBlocking(int fd, std::string_view name) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(systemError("fcntl", name, errno));
    return {};
}

// What is at a socket path before listening: nothing, a live listener, or a
// socket file that a listener which ended has left behind.
enum class Occupant { None, Live, Stale };

// A live listener sees the probe as a connection that ends at once; the
// broker answers it with a protocol error line that nobody reads.
Result<Occupant> probe(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Occupant::None;
        return fail(systemError("lstat", path, errno));
    }
    if (!S_ISSOCK(st.st_mode))
        return fail(path + " exists and is not a socket; it is left as it is");
    FD sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return fail(systemError("socket", path, errno));
    int rc = connectTo(sock.get(), addr);
    // A full backlog (EAGAIN) still means someone is listening.
    if (rc == 0 || rc == EAGAIN) return Occupant::Live;
    if (rc == ECONNREFUSED) return Occupant::Stale;
    return fail(systemError("connect", path, rc));
}

}  // namespace

struct PipeConn::Impl {
    FD sock;
    FD wake;   // eventfd: signalled by close(), never cleared
    FD timer;  // timerfd: armed at the deadline, never read
    std::string name;
    std::atomic<bool> closed{false};

    Impl(FD s, std::string n) : sock(std::move(s)), name(std::move(n)) {}

    Status init() {
        wake = FD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0) return fail(systemError("eventfd", name, errno));
        timer = FD(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (timer.get() < 0) return fail(systemError("timerfd_create", name, errno));
        return setNonBlocking(sock.get(), name);
    }
};

PipeConn::PipeConn() = default;
PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConn::PipeConn(PipeConn&&) noexcept = default;
PipeConn& PipeConn::operator=(PipeConn&&) noexcept = default;
PipeConn::~PipeConn() = default;

bool PipeConn::valid() const {
    return impl_ != nullptr;
}

Result<size_t> PipeConn::read(std::span<char> buf) {
    if (!impl_) return fail(Error(kClosed));
    Impl& c = *impl_;
    for (;;) {
        if (c.closed) return fail(pipeerror::closed("read", c.name));
        auto ready = waitReady(c.sock.get(), POLLIN, c.wake.get(), c.timer.get(), c.name);
        if (!ready) return fail(ready.error());
        if (*ready == Ready::Closed) return fail(pipeerror::closed("read", c.name));
        if (*ready == Ready::Timeout) return fail(pipeerror::timeout("read", c.name));
        ssize_t n = ::recv(c.sock.get(), buf.data(), buf.size(), 0);
        if (n == 0 && c.closed) return fail(pipeerror::closed("read", c.name));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EAGAIN || errno == EINTR) continue;
        if (c.closed) return fail(pipeerror::closed("read", c.name));
        return fail(systemError("read", c.name, errno));
    }
}

Status PipeConn::writeAll(std::string_view data) {
    if (!impl_) return fail(Error(kClosed));
    Impl& c = *impl_;
    while (!data.empty()) {
        if (c.closed) return fail(pipeerror::closed("write", c.name));
        auto ready = waitReady(c.sock.get(), POLLOUT, c.wake.get(), c.timer.get(), c.name);
        if (!ready) return fail(ready.error());
        if (*ready == Ready::Closed) return fail(pipeerror::closed("write", c.name));
        if (*ready == Ready::Timeout) return fail(pipeerror::timeout("write", c.name));
        ssize_t n = ::send(c.sock.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        if (c.closed) return fail(pipeerror::closed("write", c.name));
        return fail(systemError("write", c.name, errno));
    }
    return {};
}

void PipeConn::setDeadline(std::chrono::steady_clock::time_point when) {
    if (!impl_) return;
    itimerspec spec{};
    if (when != std::chrono::steady_clock::time_point::max()) {
        // steady_clock is CLOCK_MONOTONIC; a deadline already past is armed
        // one nanosecond after the clock's origin, which fires at once (zero
        // would disarm the timer).
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        if (ns <= 0) ns = 1;
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(impl_->timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void PipeConn::closeWrite() {
    if (impl_) ::shutdown(impl_->sock.get(), SHUT_WR);
}

void PipeConn::close() {
    if (!impl_ || impl_->closed.exchange(true)) return;
    // The wake-up goes first: a call woken by the shutdown below finds it
    // too, and reports kClosed rather than the end of the stream.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
    // The other end sees the end of the stream now, not when this object
    // goes; the descriptor itself stays open until then, so a call on
    // another thread never meets a reused number.
    ::shutdown(impl_->sock.get(), SHUT_RDWR);
}

namespace {

Result<PipeConn> wrapConnection(FD sock, std::string name) {
    auto impl = std::make_unique<PipeConn::Impl>(std::move(sock), std::move(name));
    if (auto ok = impl->init(); !ok) return fail(ok.error());
    return PipeConn(std::move(impl));
}

}  // namespace

struct PipeListener::Impl {
    FD sock;
    FD wake;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::atomic<bool> closed{false};

    // Removes the socket file only while it is still the one this listener
    // made (ino is set once bound): a later listener may have replaced it.
    ~Impl() {
        struct stat st {};
        if (ino != 0 && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            ::unlink(path.c_str());
    }
};

PipeListener::PipeListener() = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;

PipeListener::~PipeListener() = default;

Result<PipeListener> PipeListener::listen(std::string_view pipePath) {
    auto endpoint = posix::listenEndpoint(pipePath);
    if (!endpoint) return fail(endpoint.error());
    const std::string& path = *endpoint;
    auto addr = unixAddress(path);
    if (!addr) return fail(addr.error());

    auto occupant = probe(path, *addr);
    if (!occupant) return fail(occupant.error());
    if (*occupant == Occupant::Live) return fail(pipeerror::inUse(pipePath));
    if (*occupant == Occupant::Stale && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(systemError("remove stale socket", path, errno));

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->sock = FD(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (impl->sock.get() < 0) return fail(systemError("socket", path, errno));
    if (::bind(impl->sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        // Another listener took the path between the probe and here.
        if (errno == EADDRINUSE) return fail(pipeerror::inUse(pipePath));
        return fail(systemError("bind", path, errno));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
    impl->dev = st.st_dev;
    impl->ino = st.st_ino;
    // Nobody can connect before listen(), so the moment between bind and
    // chmod, with whatever the umask left, admits no one.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(impl->sock.get(), SOMAXCONN) != 0)
        return fail(systemError("listen", path, errno));
    impl->wake = FD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl->wake.get() < 0) return fail(systemError("eventfd", path, errno));
    PipeListener ln;
    ln.impl_ = std::move(impl);
    return ln;
}

Result<PipeConn> PipeListener::accept() {
    if (!impl_) return fail(Error(kClosed));
    Impl& l = *impl_;
    const uid_t self = ::geteuid();
    for (;;) {
        if (l.closed) return fail(pipeerror::closed("accept", l.path));
        auto ready = waitReady(l.sock.get(), POLLIN, l.wake.get(), -1, l.path);
        if (!ready) return fail(ready.error());
        if (*ready == Ready::Closed) return fail(pipeerror::closed("accept", l.path));
        FD conn(::accept4(l.sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            // A client that gave up before it was accepted is not our error.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return fail(systemError("accept", l.path, errno));
        }
        auto uid = peerUid(conn.get(), l.path);
        if (!uid || *uid != self) continue;  // another user: closed, never served
        return wrapConnection(std::move(conn), l.path);
    }
}

void PipeListener::close() {
    if (!impl_ || impl_->closed.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
}

const std::string& PipeListener::endpoint() const {
    static const std::string none;
    return impl_ ? impl_->path : none;
}

Result<PipeConn> dialPipe(std::string_view pipePath, std::chrono::milliseconds timeout) {
    auto endpoint = localPipeEndpoint(pipePath);
    if (!endpoint) return fail(endpoint.error());
    const std::string& path = *endpoint;
    auto addr = unixAddress(path);
    if (!addr) return fail(addr.error());

    FD sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fail(systemError("socket", path, errno));
    // A blocking connect to a Unix socket waits for room in the listener's
    // backlog for as long as the send time-out allows.
    if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return fail(systemError("setsockopt SO_SNDTIMEO", path, errno));
    int rc = connectTo(sock.get(), *addr);
    if (rc == ECONNREFUSED) return fail(Error(kNotExist, systemError("dial", path, rc).text()));
    if (rc == EAGAIN || rc == EINPROGRESS) return fail(pipeerror::timeout("dial", path));
    if (rc != 0) return fail(systemError("dial", path, rc));
    timeval none{};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

    auto uid = peerUid(sock.get(), path);
    if (!uid) return fail(uid.error());
    if (*uid != ::geteuid())
        return fail("refusing local pipe " + path + ": it is served by another user (uid " +
                    std::to_string(*uid) + ")");
    return wrapConnection(std::move(sock), path);
}

}  // namespace corv::platform
