// UDP on Winsock: one manual-reset event per socket, shared by every waiter
// (see the top of platform/udp.hpp for why), segmented sends and coalesced
// receives where this version of Windows has them.

#include "platform/udp.hpp"

#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

// Newer than the SDK headers of the cross toolchain; the values are fixed by
// Windows' own ws2ipdef.h and mswsock.h.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace corv::platform {

static_assert(SocketAddress::kCapacity >= sizeof(sockaddr_storage));

namespace {

// The largest coalesced receive asked of the system: it must fit the
// receive buffer, or the system cuts it and the datagrams at its end are lost.
constexpr DWORD kMaxCoalesced = 65535;

// Winsock is started once per process and left running until it exits.
bool winsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// WSARecvMsg is reached only through its extension function pointer.
LPFN_WSARECVMSG recvMsgFunction(SOCKET s) {
    static const LPFN_WSARECVMSG fn = [s] {
        GUID id = WSAID_WSARECVMSG;
        LPFN_WSARECVMSG f = nullptr;
        DWORD n = 0;
        if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &n,
                       nullptr, nullptr) != 0) {
            return LPFN_WSARECVMSG{nullptr};
        }
        return f;
    }();
    return fn;
}

Error socketError(std::string_view op, int code) {
    // Windows reports a port-unreachable answer as a reset; a system that
    // passes the POSIX errno through says refused.
    if (code == WSAECONNRESET || code == WSAECONNREFUSED) {
        return Error(kRefused, systemError(op, "", code).text());
    }
    return systemError(op, "", code);
}

const sockaddr* asSockaddr(const SocketAddress& a) {
    return static_cast<const sockaddr*>(a.data());
}

}  // namespace

struct UdpSocket::Impl {
    SOCKET s = INVALID_SOCKET;
    // Signalled by FD_READ and FD_WRITE; every waiter waits on it.
    win32::Handle event;
    // Segmented sends work until the path refuses one.
    bool gso = false;
    bool gro = false;
    LPFN_WSARECVMSG recvMsg = nullptr;
    // Waiters that want the socket writable: whoever resets the event while
    // one waits and the socket has room signals it again for that waiter.
    std::atomic<int> writeWaiters{0};

    explicit Impl(SOCKET sock) : s(sock) {}
    ~Impl() {
        // Closing the socket ends its tie to the event.
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Result<void> configure(bool connected);
};

struct Wakeup::Impl {
    win32::Handle event;
};

struct Timer::Impl {
    win32::Handle timer;
};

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
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port());
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port());
    }
    return "?";
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    return size_ == other.size_ && std::memcmp(storage_.data(), other.storage_.data(), size_) == 0;
}

Result<std::vector<SocketAddress>> resolveUdp(const std::string& host, const std::string& port) {
    if (!winsockReady()) return fail("lookup " + host + ": winsock did not start");
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* res = nullptr;
    // getaddrinfo; the wide form takes names beyond the ANSI code page.
    const int rc =
        ::GetAddrInfoW(win32::toWide(host).c_str(), win32::toWide(port).c_str(), &hints, &res);
    if (rc != 0) return fail("lookup " + host + ": " + win32::errorText(static_cast<DWORD>(rc)));
    std::vector<SocketAddress> out;
    for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > SocketAddress::kCapacity) continue;
        SocketAddress a;
        std::memcpy(a.data(), ai->ai_addr, ai->ai_addrlen);
        a.setSize(static_cast<uint32_t>(ai->ai_addrlen));
        out.push_back(a);
    }
    ::FreeAddrInfoW(res);
    if (out.empty()) return fail("lookup " + host + ": no address");
    return out;
}

UdpSocket::UdpSocket() = default;
UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&& other) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept = default;

Result<void> UdpSocket::Impl::configure(bool connected) {
    // Bursts of a fast sender must not overrun the default buffers.
    int size = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);

    // A connected socket hears of its one peer's closed port as a reset; a
    // bound one would hear of every client's, so it is told of none. An
    // expired TTL says nothing the transport can act on.
    DWORD bytes = 0;
    BOOL reset = connected ? TRUE : FALSE;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &reset, sizeof reset, nullptr, 0, &bytes, nullptr, nullptr);
    BOOL netReset = FALSE;
    ::WSAIoctl(s, SIO_UDP_NETRESET, &netReset, sizeof netReset, nullptr, 0, &bytes, nullptr,
               nullptr);

    // Segmentation and coalescing are optimisations that older systems lack:
    // without them every datagram goes and comes on its own.
    DWORD segment = 0;
    int len = sizeof segment;
    gso = ::getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&segment),
                       &len) == 0;
    DWORD coalesced = kMaxCoalesced;
    gro = ::setsockopt(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE,
                       reinterpret_cast<const char*>(&coalesced), sizeof coalesced) == 0;

    recvMsg = recvMsgFunction(s);
    if (recvMsg == nullptr) return fail("udp socket: the system has no WSARecvMsg");

    // A manual-reset event, as WSACreateEvent makes; WSAEventSelect also makes
    // the socket non-blocking.
    event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return fail(win32::lastError("create event"));
    if (::WSAEventSelect(s, event.get(), FD_READ | FD_WRITE) != 0) {
        return fail(socketError("WSAEventSelect", ::WSAGetLastError()));
    }
    return {};
}

namespace {

Result<SOCKET> openSocket(const SocketAddress& address) {
    if (!winsockReady()) return fail("socket: winsock did not start");
    // WSA_FLAG_NO_HANDLE_INHERIT stands for SOCK_CLOEXEC.
    SOCKET s = ::WSASocketW(asSockaddr(address)->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(socketError("socket", ::WSAGetLastError()));
    return s;
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
    auto s = openSocket(local);
    if (!s) return fail(s.error());
    auto impl = std::make_unique<Impl>(*s);
    if (::bind(impl->s, asSockaddr(local), static_cast<int>(local.size())) != 0) {
        return fail(systemError("bind", local.toString(), ::WSAGetLastError()));
    }
    if (auto ok = impl->configure(false); !ok) return fail(ok.error());
    return UdpSocket(std::move(impl));
}

Result<UdpSocket> UdpSocket::connect(const SocketAddress& remote) {
    auto s = openSocket(remote);
    if (!s) return fail(s.error());
    auto impl = std::make_unique<Impl>(*s);
    // A UDP connect only records the peer, so it is done while the socket
    // still blocks and cannot meet WSAEWOULDBLOCK.
    if (::connect(impl->s, asSockaddr(remote), static_cast<int>(remote.size())) != 0) {
        return fail(systemError("connect", remote.toString(), ::WSAGetLastError()));
    }
    if (auto ok = impl->configure(true); !ok) return fail(ok.error());
    return UdpSocket(std::move(impl));
}

Result<SocketAddress> UdpSocket::localAddress() const {
    SocketAddress a;
    int len = SocketAddress::kCapacity;
    if (::getsockname(impl_->s, static_cast<sockaddr*>(a.data()), &len) != 0) {
        return fail(socketError("getsockname", ::WSAGetLastError()));
    }
    a.setSize(static_cast<uint32_t>(len));
    return a;
}

Result<size_t> UdpSocket::send(std::span<const uint8_t> data, size_t segmentSize,
                               const SocketAddress* to) {
    if (data.empty()) return size_t{0};
    if (segmentSize == 0 || segmentSize > data.size()) segmentSize = data.size();

    // sendmsg: 0 or the WSA error code.
    auto sendOne = [&](const uint8_t* p, size_t n, size_t segment) -> int {
        WSABUF buf{static_cast<ULONG>(n), reinterpret_cast<char*>(const_cast<uint8_t*>(p))};
        WSAMSG msg{};
        if (to != nullptr) {
            msg.name = static_cast<sockaddr*>(const_cast<void*>(to->data()));
            msg.namelen = static_cast<int>(to->size());
        }
        msg.lpBuffers = &buf;
        msg.dwBufferCount = 1;
        alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
        if (segment < n) {
            msg.Control.buf = control;
            msg.Control.len = sizeof control;
            auto* cm = reinterpret_cast<WSACMSGHDR*>(control);
            cm->cmsg_level = IPPROTO_UDP;
            cm->cmsg_type = UDP_SEND_MSG_SIZE;
            cm->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
            const DWORD seg = static_cast<DWORD>(segment);
            std::memcpy(WSA_CMSG_DATA(cm), &seg, sizeof seg);
        }
        DWORD sent = 0;
        if (::WSASendMsg(impl_->s, &msg, 0, &sent, nullptr, nullptr) == 0) return 0;
        return ::WSAGetLastError();
    };
    auto full = [](int code) { return code == WSAEWOULDBLOCK || code == WSAENOBUFS; };

    if (impl_->gso && data.size() > segmentSize) {
        const int code = sendOne(data.data(), data.size(), segmentSize);
        if (code == 0) return data.size();
        if (full(code)) return fail(kWouldBlock);
        if (code != WSAEINVAL && code != WSAEOPNOTSUPP && code != WSAENOPROTOOPT) {
            return fail(socketError("WSASendMsg", code));
        }
        // The path cannot segment for us: send datagram by datagram from now on.
        impl_->gso = false;
    }

    size_t sent = 0;
    while (sent < data.size()) {
        const size_t n = std::min(segmentSize, data.size() - sent);
        const int code = sendOne(data.data() + sent, n, n);
        if (code != 0) {
            if (full(code)) {
                if (sent == 0) return fail(kWouldBlock);
                return sent;
            }
            return fail(socketError("WSASendMsg", code));
        }
        sent += n;
    }
    return sent;
}

Result<Received> UdpSocket::receive(std::span<uint8_t> buffer) {
    Received r;
    WSABUF buf{static_cast<ULONG>(std::min<size_t>(buffer.size(), ULONG_MAX)),
               reinterpret_cast<char*>(buffer.data())};
    WSAMSG msg{};
    msg.name = static_cast<sockaddr*>(r.from.data());
    msg.namelen = SocketAddress::kCapacity;
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD)) * 2] = {};
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
    DWORD got = 0;
    // recvmsg. Every receive, including one that finds nothing, re-arms
    // FD_READ, so what arrives later signals the event again.
    if (impl_->recvMsg(impl_->s, &msg, &got, nullptr, nullptr) != 0) {
        const int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK) return fail(kWouldBlock);
        // A datagram larger than the buffer arrives cut to it, the rest
        // dropped, as recvmsg does.
        if (code != WSAEMSGSIZE) return fail(socketError("WSARecvMsg", code));
        got = buf.len;
    }
    r.size = got;
    r.segmentSize = r.size;
    r.from.setSize(static_cast<uint32_t>(msg.namelen));
    if (impl_->gro && msg.Control.len > 0) {
        for (WSACMSGHDR* cm = WSA_CMSG_FIRSTHDR(&msg); cm != nullptr;
             cm = WSA_CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_COALESCED_INFO) {
                DWORD seg = 0;
                std::memcpy(&seg, WSA_CMSG_DATA(cm), sizeof seg);
                if (seg > 0) r.segmentSize = seg;
            }
        }
    }
    return r;
}

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {
    // An eventfd that is read to clear it: a manual-reset event.
    impl_->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

Wakeup::~Wakeup() = default;

bool Wakeup::valid() const {
    return impl_->event.valid();
}

void Wakeup::notify() {
    ::SetEvent(impl_->event.get());
}

void Wakeup::clear() {
    ::ResetEvent(impl_->event.get());
}

Timer::Timer() : impl_(std::make_unique<Impl>()) {
    // The timerfd: manual-reset, so an expiry stays seen until the timer is
    // set again. A high-resolution timer keeps QUIC's millisecond timers from
    // the 15.6 ms system tick; systems before Windows 10 1803 have only the
    // other kind.
    const DWORD access = TIMER_MODIFY_STATE | SYNCHRONIZE;
    impl_->timer.reset(::CreateWaitableTimerExW(
        nullptr, nullptr,
        CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, access));
    if (!impl_->timer.valid()) {
        impl_->timer.reset(
            ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET, access));
    }
}

Timer::~Timer() = default;

bool Timer::valid() const {
    return impl_->timer.valid();
}

void Timer::set(std::optional<std::chrono::steady_clock::time_point> when) {
    // A relative due time, in 100 ns units and negative, runs on the same
    // unadjusted clock as steady_clock, where an absolute one would follow
    // changes of the wall clock. Setting the timer also clears an expiry
    // still signalled, so a wait never sees a stale one.
    LARGE_INTEGER due;
    if (when) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        *when - std::chrono::steady_clock::now())
                        .count();
        left = std::max<int64_t>((left + 99) / 100, 1);
        due.QuadPart = -left;
    } else {
        // A timer is disarmed only by cancelling it, which leaves its signal
        // as it is: set it a year away first, then cancel.
        due.QuadPart = -365LL * 86400 * 10'000'000;
    }
    ::SetWaitableTimer(impl_->timer.get(), &due, 0, nullptr, nullptr, FALSE);
    if (!when) ::CancelWaitableTimer(impl_->timer.get());
}

namespace {

// Whether the socket could take a datagram or has one queued now, without
// waiting; select is independent of the event that WSAEventSelect owns.
bool socketReady(SOCKET s, bool forWrite) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval now{0, 0};
    const int rc = forWrite ? ::select(0, nullptr, &set, nullptr, &now)
                            : ::select(0, &set, nullptr, nullptr, &now);
    return rc > 0;
}

bool signalled(HANDLE h) {
    return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// What a waiter needs of a socket.
struct Watched {
    SOCKET s;
    HANDLE event;
    std::atomic<int>& writeWaiters;
};

// Waits on the socket's event (when asked), the wake-up and the timer (when
// given) until one is signalled or `deadline` passes.
Result<Readiness> waitReady(Watched socket, bool wantReadable, bool wantWritable,
                            const HANDLE wakeup, const HANDLE timer,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    const bool watch = wantReadable || wantWritable;
    struct Counted {
        std::atomic<int>* n;
        explicit Counted(std::atomic<int>* c) : n(c) {
            if (n != nullptr) n->fetch_add(1);
        }
        ~Counted() {
            if (n != nullptr) n->fetch_sub(1);
        }
    } writer(wantWritable ? &socket.writeWaiters : nullptr);

    HANDLE handles[3];
    DWORD count = 0;
    if (watch) handles[count++] = socket.event;
    handles[count++] = wakeup;
    if (timer != nullptr) handles[count++] = timer;

    for (;;) {
        Readiness r;
        // The writable wait is asked for after a send met WSAEWOULDBLOCK; room
        // that came before this wait began signalled the event for whoever
        // waited then.
        if (wantWritable && socketReady(socket.s, true)) r.writable = true;
        if (!r.writable) {
            DWORD ms = INFINITE;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                *deadline - std::chrono::steady_clock::now() +
                                std::chrono::microseconds(999))
                                .count();
                // A far deadline waits a day at a time.
                ms = static_cast<DWORD>(std::clamp<int64_t>(left, 0, 86400LL * 1000));
            }
            const DWORD rc = ::WaitForMultipleObjects(count, handles, FALSE, ms);
            if (rc == WAIT_FAILED) return fail(win32::lastError("wait"));
            if (rc == WAIT_TIMEOUT) {
                if (ms != INFINITE && std::chrono::steady_clock::now() >= *deadline) return r;
                continue;
            }
        }

        r.woken = signalled(wakeup);
        r.timer = timer != nullptr && signalled(timer);
        if (watch && signalled(socket.event)) {
            // Reset before receiving: each receive re-arms FD_READ, so data
            // that arrives meanwhile or stays behind signals the event again.
            // WSAEnumNetworkEvents resets it and also forgets the recorded
            // events, which wine would otherwise signal again at every select.
            // What is ready is read from the socket after the reset, so
            // nothing that came before it goes unseen.
            WSANETWORKEVENTS recorded;
            ::WSAEnumNetworkEvents(socket.s, socket.event, &recorded);
            const bool queued = socketReady(socket.s, false);
            r.readable = wantReadable && queued;
            if (wantWritable && !r.writable) r.writable = socketReady(socket.s, true);
            // What this waiter will not take, another may be waiting for:
            // data for the reader that holds the socket, room for a writer.
            // A writer alone then wakes again until the reader has received,
            // which the transport bounds to a millisecond's lease.
            const bool leftForReader = !wantReadable && queued;
            const bool leftForWriter =
                !wantWritable && socket.writeWaiters.load() > 0 && socketReady(socket.s, true);
            if (leftForReader || leftForWriter) ::SetEvent(socket.event);
        }
        // A wake-up of the event for what this waiter did not ask for (the
        // FD_WRITE that every new socket records) is not an answer.
        if (r.readable || r.writable || r.woken || r.timer) return r;
    }
}

}  // namespace

Result<Readiness> Poller::wait(const UdpSocket& socket, bool wantReadable, bool wantWritable,
                               const Wakeup& wakeup, const Timer& timer) {
    auto& impl = *socket.impl_;
    return waitReady({impl.s, impl.event.get(), impl.writeWaiters}, wantReadable, wantWritable,
                     wakeup.impl_->event.get(), timer.impl_->timer.get(), std::nullopt);
}

Result<Readiness> Poller::wait(const UdpSocket& socket, const Wakeup& wakeup,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& impl = *socket.impl_;
    return waitReady({impl.s, impl.event.get(), impl.writeWaiters}, true, false,
                     wakeup.impl_->event.get(), nullptr, deadline);
}

}  // namespace corv::platform
