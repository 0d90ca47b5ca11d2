#include "platform/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace corv::platform {

static_assert(SocketAddress::kCapacity >= sizeof(sockaddr_storage));

namespace {

// A file descriptor, closed with its owner.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

}  // namespace

struct UdpSocket::Impl : Descriptor {
    using Descriptor::Descriptor;
    // Segmented sends work until the path refuses one.
    bool gso = false;
    void configure();
};

struct Wakeup::Impl : Descriptor {
    using Descriptor::Descriptor;
};

struct Timer::Impl : Descriptor {
    using Descriptor::Descriptor;
};

namespace {

const sockaddr* asSockaddr(const SocketAddress& a) {
    return static_cast<const sockaddr*>(a.data());
}

Error socketError(std::string_view op, int code) {
    if (code == ECONNREFUSED) return Error(kRefused, systemError(op, "", code).text());
    return systemError(op, "", code);
}

}  // namespace

uint16_t SocketAddress::port() const {
    if (size_ == 0) return 0;
    auto* sa = asSockaddr(*this);
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

bool SocketAddress::isIPv6() const {
    return size_ != 0 && asSockaddr(*this)->sa_family == AF_INET6;
}

std::string SocketAddress::toString() const {
    if (size_ == 0) return "";
    char buf[INET6_ADDRSTRLEN] = {};
    auto* sa = asSockaddr(*this);
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port());
    }
    if (sa->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf,
                    sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port());
    }
    return "?";
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    return size_ == other.size_ && std::memcmp(storage_.data(), other.storage_.data(), size_) == 0;
}

Result<std::vector<SocketAddress>> resolveUdp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return fail("lookup " + host + ": " + why);
    }
    std::vector<SocketAddress> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > SocketAddress::kCapacity) continue;
        SocketAddress a;
        std::memcpy(a.data(), ai->ai_addr, ai->ai_addrlen);
        a.setSize(static_cast<uint32_t>(ai->ai_addrlen));
        out.push_back(a);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return fail("lookup " + host + ": no address");
    return out;
}

UdpSocket::UdpSocket() = default;
UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&& other) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept = default;

void UdpSocket::Impl::configure() {
    // Bursts of a fast sender must not overrun the default buffers; the
    // system caps these at its own maximum.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    // Coalesced receives are an optimisation; without them every datagram
    // arrives on its own.
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    gso = true;
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
    int fd = ::socket(asSockaddr(local)->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(socketError("socket", errno));
    auto impl = std::make_unique<Impl>(fd);
    if (::bind(fd, asSockaddr(local), local.size()) != 0) {
        return fail(systemError("bind", local.toString(), errno));
    }
    impl->configure();
    return UdpSocket(std::move(impl));
}

Result<UdpSocket> UdpSocket::connect(const SocketAddress& remote) {
    int fd = ::socket(asSockaddr(remote)->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(socketError("socket", errno));
    auto impl = std::make_unique<Impl>(fd);
    if (::connect(fd, asSockaddr(remote), remote.size()) != 0) {
        return fail(systemError("connect", remote.toString(), errno));
    }
    impl->configure();
    return UdpSocket(std::move(impl));
}

Result<SocketAddress> UdpSocket::localAddress() const {
    SocketAddress a;
    socklen_t len = SocketAddress::kCapacity;
    if (::getsockname(impl_->fd, static_cast<sockaddr*>(a.data()), &len) != 0) {
        return fail(socketError("getsockname", errno));
    }
    a.setSize(len);
    return a;
}

Result<size_t> UdpSocket::send(std::span<const uint8_t> data, size_t segmentSize,
                               const SocketAddress* to) {
    if (data.empty()) return size_t{0};
    if (segmentSize == 0 || segmentSize > data.size()) segmentSize = data.size();

    auto sendOne = [&](const uint8_t* p, size_t n, size_t segment) -> ssize_t {
        iovec iov{const_cast<uint8_t*>(p), n};
        msghdr msg{};
        if (to != nullptr) {
            msg.msg_name = const_cast<void*>(to->data());
            msg.msg_namelen = to->size();
        }
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        if (segment < n) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t seg = static_cast<uint16_t>(segment);
            std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        }
        ssize_t rc;
        do {
            rc = ::sendmsg(impl_->fd, &msg, 0);
        } while (rc < 0 && errno == EINTR);
        return rc;
    };

    if (impl_->gso && data.size() > segmentSize) {
        ssize_t rc = sendOne(data.data(), data.size(), segmentSize);
        if (rc >= 0) return data.size();
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return fail(kWouldBlock);
        if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP) {
            return fail(socketError("sendmsg", errno));
        }
        // The path cannot segment for us: send datagram by datagram from now on.
        impl_->gso = false;
    }

    size_t sent = 0;
    while (sent < data.size()) {
        size_t n = std::min(segmentSize, data.size() - sent);
        ssize_t rc = sendOne(data.data() + sent, n, n);
        if (rc < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                if (sent == 0) return fail(kWouldBlock);
                return sent;
            }
            // A refusal of an earlier datagram is reported here too; the
            // caller decides whether it matters.
            return fail(socketError("sendmsg", errno));
        }
        sent += n;
    }
    return sent;
}

Result<Received> UdpSocket::receive(std::span<uint8_t> buffer) {
    Received r;
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = r.from.data();
    msg.msg_namelen = SocketAddress::kCapacity;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 2] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    for (;;) {
        ssize_t rc = ::recvmsg(impl_->fd, &msg, 0);
        if (rc >= 0) {
            r.size = static_cast<size_t>(rc);
            r.segmentSize = r.size;
            r.from.setSize(msg.msg_namelen);
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int seg = 0;
                    std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
                    if (seg > 0) r.segmentSize = static_cast<size_t>(seg);
                }
            }
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(kWouldBlock);
        return fail(socketError("recvmsg", errno));
    }
}

Wakeup::Wakeup() : impl_(std::make_unique<Impl>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {}

Wakeup::~Wakeup() = default;

bool Wakeup::valid() const {
    return impl_->fd >= 0;
}

void Wakeup::notify() {
    uint64_t one = 1;
    ssize_t rc;
    do {
        rc = ::write(impl_->fd, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
}

void Wakeup::clear() {
    uint64_t value;
    ssize_t rc;
    do {
        rc = ::read(impl_->fd, &value, sizeof value);
    } while (rc < 0 && errno == EINTR);
}

Timer::Timer()
    : impl_(std::make_unique<Impl>(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))) {
}

Timer::~Timer() = default;

bool Timer::valid() const {
    return impl_->fd >= 0;
}

void Timer::set(std::optional<std::chrono::steady_clock::time_point> when) {
    // The steady clock is CLOCK_MONOTONIC. Setting the timer also clears an
    // expiry that has not been read, so a wait never sees a stale one.
    itimerspec setting{};
    if (when) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch()).count();
        if (ns < 1) ns = 1;  // zero would disarm
        setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(impl_->fd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

namespace {

// Waits until one of fds is ready ([0] the socket, [1] the wake-up, [2] if
// present the timer) or `deadline` passes (none: no bound).
Result<Readiness> pollReady(pollfd* fds, nfds_t count,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    int rc;
    do {
        timespec ts{};
        timespec* tsp = nullptr;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
            // A far deadline waits a day at a time; the caller waits again.
            left = std::clamp<int64_t>(left, 0, 86400LL * 1000000000LL);
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
            tsp = &ts;
        }
        rc = ::ppoll(fds, count, tsp, nullptr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(socketError("poll", errno));
    Readiness r;
    r.readable = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    r.writable = (fds[0].revents & POLLOUT) != 0;
    r.woken = (fds[1].revents & POLLIN) != 0;
    r.timer = count > 2 && (fds[2].revents & POLLIN) != 0;
    return r;
}

}  // namespace

Result<Readiness> Poller::wait(const UdpSocket& socket, bool wantReadable, bool wantWritable,
                               const Wakeup& wakeup, const Timer& timer) {
    pollfd fds[3] = {};
    fds[0].fd = wantReadable || wantWritable ? socket.impl_->fd : -1;  // -1: not watched
    fds[0].events = static_cast<short>((wantReadable ? POLLIN : 0) | (wantWritable ? POLLOUT : 0));
    fds[1].fd = wakeup.impl_->fd;
    fds[1].events = POLLIN;
    fds[2].fd = timer.impl_->fd;
    fds[2].events = POLLIN;
    return pollReady(fds, 3, std::nullopt);
}

Result<Readiness> Poller::wait(const UdpSocket& socket, const Wakeup& wakeup,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    pollfd fds[2] = {};
    fds[0].fd = socket.impl_->fd;
    fds[0].events = POLLIN;
    fds[1].fd = wakeup.impl_->fd;
    fds[1].events = POLLIN;
    return pollReady(fds, 2, deadline);
}

}  // namespace corv::platform
