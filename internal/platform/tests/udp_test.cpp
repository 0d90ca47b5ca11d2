#include "platform/udp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testsupport.hpp"

namespace corv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Bound {
    UdpSocket socket;
    SocketAddress address;
};

Bound boundSocket() {
    auto addrs = resolveUdp("127.0.0.1", "0");
    EXPECT_TRUE(addrs && !addrs->empty());
    auto sock = UdpSocket::bind(addrs->front());
    EXPECT_TRUE(sock) << sock.error().text();
    auto local = sock->localAddress();
    EXPECT_TRUE(local);
    return {std::move(*sock), *local};
}

// Numeric addresses are taken as they are and read back in the form that
// error texts and logs show.
TEST(SocketAddress, NumericAddressesReadBackAsWritten) {
    struct Case {
        const char* host;
        const char* port;
        std::string text;
        bool ipv6;
    };
    const Case cases[] = {
        {"127.0.0.1", "4433", "127.0.0.1:4433", false},
        {"::1", "65535", "[::1]:65535", true},
        {"10.1.2.3", "0", "10.1.2.3:0", false},
        {"fe80::1:2", "80", "[fe80::1:2]:80", true},
    };
    for (const auto& c : cases) {
        auto addrs = resolveUdp(c.host, c.port);
        ASSERT_TRUE(addrs) << c.host << ": " << addrs.error().text();
        ASSERT_EQ(addrs->size(), 1u) << c.host;
        const SocketAddress& a = addrs->front();
        EXPECT_EQ(a.toString(), c.text);
        EXPECT_EQ(a.port(), static_cast<uint16_t>(std::stoi(c.port)));
        EXPECT_EQ(a.isIPv6(), c.ipv6) << c.host;
        auto again = resolveUdp(c.host, c.port);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->front() == a) << c.host;
        auto otherPort = resolveUdp(c.host, "1");
        ASSERT_TRUE(otherPort);
        EXPECT_FALSE(otherPort->front() == a) << c.host;
    }
    auto bad = resolveUdp("127.0.0.1", "not-a-port");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("lookup 127.0.0.1: ", 0), 0u) << bad.error().text();
}

// The timer ends the I/O thread's wait; other threads move it while that
// thread waits, and it must then wait towards the new time. Each wait is
// bounded by a wake-up that comes only if the timer is missed.
TEST(Poller, TimerEndsTheWaitAtItsTimeEvenWhenMovedMeanwhile) {
    auto [socket, address] = boundSocket();
    Wakeup wakeup;
    Timer timer;
    ASSERT_TRUE(wakeup.valid() && timer.valid());
    auto waitWith = [&](const std::function<void()>& meanwhile) {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::thread other([&] {
            meanwhile();
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 5s, [&] { return done; })) wakeup.notify();
        });
        auto r = Poller::wait(socket, true, false, wakeup, timer);
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
        other.join();
        return r;
    };

    timer.set(Clock::now() - 1s);  // already passed: at once
    auto r = waitWith([] {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timer);
    EXPECT_FALSE(r->readable || r->woken);

    timer.set(std::nullopt);  // no timer: only the other thread's ends the wait
    r = waitWith([&] { timer.set(Clock::now() + 30ms); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timer);
    EXPECT_FALSE(r->woken);
}

TEST(Poller, ReaderWaitEndsOnADatagramTheWakeUpOrTheDeadline) {
    auto [socket, address] = boundSocket();
    Wakeup wakeup;
    auto r = Poller::wait(socket, wakeup, Clock::now() + 30ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->readable || r->woken);  // the deadline

    wakeup.notify();
    r = Poller::wait(socket, wakeup, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->woken);
    wakeup.clear();

    auto sender = UdpSocket::connect(address);
    ASSERT_TRUE(sender);
    const uint8_t ping[] = {'p'};
    ASSERT_TRUE(sender->send(ping, 0, nullptr));
    r = Poller::wait(socket, wakeup, Clock::now() + 5s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->readable);
    EXPECT_FALSE(r->woken);
}

// The system's "port unreachable" answer reaches a connected socket as a
// refusal, reported once by the next receive or send.
TEST(UdpSocket, ConnectedSocketReportsARefusalOnce) {
    SocketAddress closed;
    {
        auto [socket, address] = boundSocket();
        closed = address;
    }
#ifdef _WIN32
    // Wine tells neither a wait nor a receive of a refused datagram.
    if (testsupport::underWine()) GTEST_SKIP() << "wine does not pass refusals on";
    // Windows tells only receives of a refusal; a send goes out regardless.
    const bool bySendCases[] = {false};
#else
    const bool bySendCases[] = {false, true};
#endif
    for (bool bySend : bySendCases) {
        auto sock = UdpSocket::connect(closed);
        ASSERT_TRUE(sock);
        Wakeup wakeup;
        const uint8_t ping[] = {'p'};
        ASSERT_TRUE(sock->send(ping, 0, nullptr));
        auto r = Poller::wait(*sock, wakeup, Clock::now() + 5s);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->readable);  // the report is waiting
        std::array<uint8_t, 64> buf;
        std::optional<Error> reported;
        if (bySend) {
            if (auto sent = sock->send(ping, 0, nullptr); !sent) reported = sent.error();
        } else {
            if (auto got = sock->receive(buf); !got) reported = got.error();
        }
        ASSERT_TRUE(reported) << "by send: " << bySend;
        EXPECT_TRUE(reported->is(kRefused)) << reported->text();
        auto again = sock->receive(buf);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().is(kWouldBlock)) << again.error().text();
    }
}

// Loopback carries datagrams far larger than any Ethernet path: one of
// nearly the largest receive arrives whole, with every byte in place.
TEST(UdpSocket, LargeDatagramArrivesWhole) {
    auto [socket, address] = boundSocket();
    const size_t size = UdpSocket::kMaxReceive - 1024;
    std::vector<uint8_t> sent(size);
    for (size_t i = 0; i < size; ++i)
        sent[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    auto sender = UdpSocket::connect(address);
    ASSERT_TRUE(sender);
    auto n = sender->send(sent, size, nullptr);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, size);
    Wakeup wakeup;
    ASSERT_TRUE(Poller::wait(socket, wakeup, Clock::now() + 5s));
    std::vector<uint8_t> got(UdpSocket::kMaxReceive);
    auto r = socket.receive(got);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size, size);
    got.resize(r->size);
    EXPECT_TRUE(got == sent);
}

// Receives everything `sender` sent to `receiver` in `total` bytes, split
// into the datagrams as they arrived.
std::vector<std::vector<uint8_t>> receiveDatagrams(UdpSocket& receiver, size_t total) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(UdpSocket::kMaxReceive);
    Wakeup wakeup;
    size_t got = 0;
    while (got < total) {
        auto ready = Poller::wait(receiver, wakeup, Clock::now() + 5s);
        if (!ready || !ready->readable) {
            ADD_FAILURE() << "received " << got << " of " << total << " bytes";
            break;
        }
        for (;;) {
            auto r = receiver.receive(buf);
            if (!r) {
                EXPECT_TRUE(r.error().is(kWouldBlock)) << r.error().text();
                break;
            }
            for (size_t off = 0; off < r->size; off += r->segmentSize) {
                size_t n = std::min(r->segmentSize, r->size - off);
                out.emplace_back(buf.begin() + off, buf.begin() + off + n);
            }
            got += r->size;
        }
    }
    return out;
}

// One send of several datagrams, segmented by the system or sent one by one
// where it cannot segment: each arrives whole and in its own datagram,
// whether the receiver gets them coalesced or not.
TEST(UdpSocket, SegmentedSendArrivesAsSeparateDatagrams) {
    struct Case {
        size_t segment;
        size_t total;
    };
    const Case cases[] = {
        {1200, 1200 * 5 + 300},  // a short last datagram
        {1000, 1000 * 8},        // all of one size
        {0, 1500},               // no segment size: one datagram
        {1400, 700},             // a segment larger than the data: one datagram
    };
    for (const auto& c : cases) {
        auto [receiver, address] = boundSocket();
        auto sender = UdpSocket::connect(address);
        ASSERT_TRUE(sender);
        std::vector<uint8_t> data(c.total);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i / 997 + i);
        auto n = sender->send(data, c.segment, nullptr);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, c.total);
        const size_t segment = c.segment == 0 ? c.total : std::min(c.segment, c.total);
        auto got = receiveDatagrams(receiver, c.total);
        ASSERT_EQ(got.size(), (c.total + segment - 1) / segment) << "segment " << c.segment;
        for (size_t i = 0; i < got.size(); ++i) {
            const size_t off = i * segment;
            const std::vector<uint8_t> want(data.begin() + off,
                                            data.begin() + std::min(off + segment, c.total));
            EXPECT_TRUE(got[i] == want) << "datagram " << i << " of segment " << c.segment;
        }
    }
}

// A datagram that stays queued after a receive ends the next wait too, and a
// datagram larger than the buffer arrives cut to it, the rest dropped.
TEST(UdpSocket, WaitSeesWhatAReceiveLeftAndLongDatagramsAreCut) {
    auto [receiver, address] = boundSocket();
    auto sender = UdpSocket::connect(address);
    ASSERT_TRUE(sender);
    const std::vector<uint8_t> first(2000, 'a');
    const std::vector<uint8_t> second(100, 'b');
    ASSERT_TRUE(sender->send(first, 0, nullptr));
    ASSERT_TRUE(sender->send(second, 0, nullptr));
    Wakeup wakeup;
    std::vector<uint8_t> buf(1000);
    auto ready = Poller::wait(receiver, wakeup, Clock::now() + 5s);
    ASSERT_TRUE(ready && ready->readable);
    auto r = receiver.receive(buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size, buf.size());
    EXPECT_TRUE(std::ranges::all_of(buf, [](uint8_t b) { return b == 'a'; }));

    ready = Poller::wait(receiver, wakeup, Clock::now() + 5s);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->readable);
    r = receiver.receive(buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size, second.size());
    EXPECT_EQ(buf[0], 'b');
    r = receiver.receive(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kWouldBlock)) << r.error().text();
}

// The I/O thread and a reader that took the socket over watch it at once:
// every datagram is received by one of them, and neither waits on while one
// is queued.
TEST(Poller, TwoWaitersOnOneSocketLoseNoDatagram) {
    auto [socket, address] = boundSocket();
    auto sender = UdpSocket::connect(address);
    ASSERT_TRUE(sender);
    constexpr int kDatagrams = 200;
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    Wakeup readerWake, ioWake;
    Timer timer;
    std::mutex mu;
    std::condition_variable cv;
    auto take = [&] {
        std::array<uint8_t, 64> buf;
        while (socket.receive(buf)) {
            std::lock_guard lock(mu);
            received.fetch_add(1);
            cv.notify_all();
        }
    };
    std::thread reader([&] {
        while (!stop.load()) {
            auto r = Poller::wait(socket, readerWake, Clock::now() + 10s);
            if (!r || (!r->readable && !r->woken)) break;  // the deadline: lost
            if (r->readable) take();
        }
    });
    std::thread io([&] {
        while (!stop.load()) {
            auto r = Poller::wait(socket, true, false, ioWake, timer);
            if (!r) break;
            if (r->readable) take();
        }
    });
    const uint8_t ping[] = {'p'};
    for (int i = 0; i < kDatagrams; ++i) {
        if (!sender->send(ping, 0, nullptr)) break;
        // One datagram at a time, so that each is a fresh signal to share.
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 5s, [&] { return received.load() > i; })) break;
    }
    stop.store(true);
    readerWake.notify();
    ioWake.notify();
    reader.join();
    io.join();
    EXPECT_EQ(received.load(), kDatagrams);
}

}  // namespace
}  // namespace corv::platform
