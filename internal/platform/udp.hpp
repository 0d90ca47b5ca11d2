#pragma once
// UDP sockets for the QUIC transport: addresses kept opaque, non-blocking
// sockets with segmented (batched) sends and coalesced receives where the
// system offers them, and a wake-up signal so one thread can wait for its
// socket, a timer and work handed over by other threads at once.

#include <array>
#include <chrono>
#include <cstdint>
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
// receive that finds it. Anyone on the path can forge such an answer.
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
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A socket bound to `local` (port 0 picks a free port).
    static Result<UdpSocket> bind(const SocketAddress& local);
    // A socket that talks to `remote` only, from an address the system picks.
    static Result<UdpSocket> connect(const SocketAddress& remote);

    bool valid() const { return handle_ >= 0; }
    Result<SocketAddress> localAddress() const;

    // Sends `data` as datagrams of `segmentSize` bytes each (the last may be
    // shorter), to `to`, or to the connected peer when `to` is null. Returns
    // the bytes sent, always whole datagrams; kWouldBlock when the socket had
    // room for none; kRefused when an earlier datagram was refused (the
    // datagrams not sent by this call count as lost). At most 64 datagrams
    // and 65000 bytes go in one call.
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
    explicit UdpSocket(int handle) : handle_(handle) {}
    void configure();

    int handle_ = -1;
    bool gso_ = false;
};

// A signal that another thread raises to end a Poller wait early. Raising it
// more than once before the wait clears it has the effect of raising it once.
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool valid() const { return handle_ >= 0; }
    void notify();
    void clear();

  private:
    friend class Poller;
    int handle_ = -1;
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

    bool valid() const { return handle_ >= 0; }
    // A time already passed ends the wait at once; nullopt: no timer.
    void set(std::optional<std::chrono::steady_clock::time_point> when);

  private:
    friend class Poller;
    int handle_ = -1;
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
