#pragma once
// UDP sockets for the QUIC transport: addresses kept opaque, non-blocking
// sockets with segmented (batched) sends and coalesced receives where the
// system offers them, and a wake-up signal so one thread can wait for its
// socket, a timer and work handed over by other threads at once. The
// system's handles stay inside the implementation.
//
// Who watches a socket. The transport's I/O thread waits in Poller::wait
// for its socket, its wake-up and its timer; a reader thread may take the
// socket over and wait for it in the I/O thread's place (the second
// Poller::wait), with a wake-up of its own. For a moment both may watch the
// one socket, and both may wake for one datagram: receives never block, so
// the one that finds nothing goes back to its wait.
//
// On Win32, where one socket has one event: the socket's implementation
// owns one manual-reset event, tied to it once with WSAEventSelect
// (FD_READ | FD_WRITE) when it is made. Every waiter waits with
// WaitForMultipleObjects on that shared event and on its own objects (its
// Wakeup, an event; the Timer, a high-resolution waitable timer, which
// SetWaitableTimer moves under a thread already waiting). A second
// WSAEventSelect would take the event from the first waiter, and a
// completion port hands a completion to whichever thread waits, never to
// the one reader whose wake-up it is, so both would lose the hold's
// meaning; a shared event keeps it, and handing the socket back to the I/O
// thread is only that thread putting the event into its wait again. The
// waiter that wakes for the socket resets the event before it receives:
// each receive re-arms FD_READ, so data that arrives meanwhile, or that it
// leaves behind, signals the event again for whoever watches next. What is
// ready it reads from the socket after the reset, and what it will not take
// (data for the reader that holds the socket, room for a waiting writer) it
// signals again. FD_WRITE is recorded only after a send met WSAEWOULDBLOCK,
// which is the only time the writable wait is asked for. kRefused is
// WSAECONNRESET on the connected socket (SIO_UDP_CONNRESET on; off on a
// bound one, which would otherwise hear of every client's closed port).
// Segmented sends and coalesced receives are UDP_SEND_MSG_SIZE and
// UDP_RECV_MAX_COALESCED_SIZE.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace corv::platform {

// A socket would have had to wait: nothing to receive, or no room to send.
inline const Kind kWouldBlock{"operation would block"};
// The peer's system answered an earlier datagram of a connected socket with
// "port unreachable": nothing listens there. Reported once, by the send or
// receive that finds it; some systems (Windows) tell only receives, and a
// send there goes out regardless. Anyone on the path can forge such an
// answer.
inline const Kind kRefused{"connection refused"};

// An IP address and port in the system's own socket-address form. The bytes
// are kept opaque so that this interface needs no system header; the QUIC
// library takes them as they are.
class SocketAddress {
  public:
    static constexpr size_t kCapacity = 128;

    const void* data() const { return storage_.data(); }
    void* data() { return storage_.data(); }
    uint32_t size() const { return size_; }
    void setSize(uint32_t n) { size_ = n <= kCapacity ? n : static_cast<uint32_t>(kCapacity); }
    bool empty() const { return size_ == 0; }

    uint16_t port() const;
    bool isIPv6() const;
    // "127.0.0.1:4433" or "[::1]:4433".
    std::string toString() const;

    bool operator==(const SocketAddress& other) const;

  private:
    alignas(8) std::array<uint8_t, kCapacity> storage_{};
    uint32_t size_ = 0;
};

// The UDP addresses of host and port. Numeric hosts are taken as they are;
// names go through the system resolver.
Result<std::vector<SocketAddress>> resolveUdp(const std::string& host, const std::string& port);

// One receive: `size` bytes at the start of the buffer, which hold one or
// more datagrams of `segmentSize` bytes each (the last may be shorter).
struct Received {
    size_t size = 0;
    size_t segmentSize = 0;
    SocketAddress from;
};

class UdpSocket {
  public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A socket bound to `local` (port 0 picks a free port).
    static Result<UdpSocket> bind(const SocketAddress& local);
    // A socket that talks to `remote` only, from an address the system picks.
    static Result<UdpSocket> connect(const SocketAddress& remote);

    bool valid() const { return impl_ != nullptr; }
    Result<SocketAddress> localAddress() const;

    // Sends `data` as datagrams of `segmentSize` bytes each (the last may be
    // shorter), to `to`, or to the connected peer when `to` is null. Returns
    // the bytes sent, always whole datagrams; kWouldBlock when the socket had
    // room for none; kRefused, where the system tells sends, when an earlier
    // datagram was refused (the datagrams not sent by this call count as
    // lost). At most 64 datagrams and 65000 bytes go in one call.
    Result<size_t> send(std::span<const uint8_t> data, size_t segmentSize, const SocketAddress* to);

    // Receives without waiting: kWouldBlock when nothing is queued, kRefused
    // when an earlier datagram was refused (what is queued behind that
    // report waits for the next call). Several datagrams of one sender may
    // arrive coalesced in one call.
    Result<Received> receive(std::span<uint8_t> buffer);

    // The largest buffer that receive may fill at once.
    static constexpr size_t kMaxReceive = 65536;

  private:
    friend class Poller;
    struct Impl;
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A signal that another thread raises to end a Poller wait early. Raising it
// more than once before the wait clears it has the effect of raising it once.
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool valid() const;
    void notify();
    void clear();

  private:
    friend class Poller;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A point on the steady clock that ends a Poller wait when it passes. Any
// thread may move it: a thread already waiting keeps waiting, now towards
// the new time, without being woken.
class Timer {
  public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    bool valid() const;
    // A time already passed ends the wait at once; nullopt: no timer.
    void set(std::optional<std::chrono::steady_clock::time_point> when);

  private:
    friend class Poller;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Readiness {
    bool readable = false;
    bool writable = false;
    bool woken = false;
    bool timer = false;  // the timer's time has come
};

// Waits for a socket, a wake-up signal and a timer together.
class Poller {
  public:
    // Until the socket is readable or writable (each when asked), the
    // wake-up is raised, or the timer's time comes. Returns what is ready.
    static Result<Readiness> wait(const UdpSocket& socket, bool wantReadable, bool wantWritable,
                                  const Wakeup& wakeup, const Timer& timer);
    // Until the socket is readable, the wake-up is raised, or `deadline`
    // passes (none: no bound).
    static Result<Readiness> wait(const UdpSocket& socket, const Wakeup& wakeup,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);
};

}  // namespace corv::platform
