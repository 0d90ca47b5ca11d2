// The sizes of the datagrams the client sends, seen by a UDP relay that
// stands between the client and a listener on 127.0.0.1 and records each
// datagram as it passes. Loopback carries datagrams of any size, so only the
// client's own choice keeps them to what a standard server reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certs.hpp"
#include "platform/udp.hpp"
#include "transport/quic.hpp"
#include "transport/tls.hpp"

namespace corv::transport {
namespace {

using namespace std::chrono_literals;

// The largest UDP payload of a 1500-byte Ethernet path over IPv6, which
// QUIC servers size their receive buffers for.
constexpr size_t kCommonPathPayload = 1452;
// Above the smallest path-MTU probe; well below what a 1500-byte path takes.
constexpr size_t kProbedAtLeast = 1300;

struct Sent {
    size_t size;
    bool longHeader;  // opens with an Initial, 0-RTT or Handshake packet
};

// Forwards datagrams between one client and `server`, recording those that
// come from the client.
class RecordingRelay {
  public:
    explicit RecordingRelay(const platform::SocketAddress& server) {
        auto local = platform::resolveUdp("127.0.0.1", "0");
        EXPECT_TRUE(local);
        if (!local) return;
        auto front = platform::UdpSocket::bind(local->front());
        auto back = platform::UdpSocket::connect(server);
        EXPECT_TRUE(front && back);
        if (!front || !back) return;
        front_ = std::move(*front);
        back_ = std::move(*back);
        toServer_ = std::thread([this] { forward(true); });
        toClient_ = std::thread([this] { forward(false); });
    }

    ~RecordingRelay() {
        stop_ = true;
        frontWake_.notify();
        backWake_.notify();
        if (toServer_.joinable()) toServer_.join();
        if (toClient_.joinable()) toClient_.join();
    }

    platform::SocketAddress address() const {
        auto a = front_.localAddress();
        return a ? *a : platform::SocketAddress{};
    }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

  private:
    // Moves what arrives at `from` on to the other socket: the client's
    // datagrams to the server, recorded; the server's back to the client.
    void forward(bool fromClient) {
        platform::UdpSocket& from = fromClient ? front_ : back_;
        platform::Wakeup& wake = fromClient ? frontWake_ : backWake_;
        std::vector<uint8_t> buf(platform::UdpSocket::kMaxReceive);
        while (!stop_) {
            if (!platform::Poller::wait(from, wake, std::nullopt)) return;
            wake.clear();
            for (;;) {
                auto r = from.receive(buf);
                if (!r) break;
                const size_t seg = r->segmentSize ? r->segmentSize : r->size;
                platform::SocketAddress client;
                {
                    std::lock_guard lock(mu_);
                    if (fromClient) {
                        client_ = r->from;
                        for (size_t at = 0; at < r->size; at += seg)
                            sent_.push_back({std::min(seg, r->size - at), (buf[at] & 0x80) != 0});
                    }
                    client = client_;
                }
                if (fromClient) {
                    (void)back_.send({buf.data(), r->size}, seg, nullptr);
                } else if (!client.empty()) {
                    (void)front_.send({buf.data(), r->size}, seg, &client);
                }
            }
        }
    }

    platform::UdpSocket front_, back_;
    platform::Wakeup frontWake_, backWake_;
    std::atomic<bool> stop_{false};
    std::thread toServer_, toClient_;
    mutable std::mutex mu_;
    platform::SocketAddress client_;
    std::vector<Sent> sent_;
};

// The client sends no datagram larger than the common path carries, whatever
// the route would take: not while it shakes hands, when it cannot know more,
// and not afterwards either, when path-MTU probing has grown its packets
// from the 1200 bytes every QUIC path carries to what this path took.
TEST(DatagramSizes, FitTheCommonPathAndGrowOnlyByProbing) {
    auto certs = testpeer::makeCertificates({"localhost"}, false);
    ASSERT_TRUE(certs) << certs.error().text();
    auto hooks = relayServerHooks(certs->certPEM, certs->keyPEM);
    ASSERT_TRUE(hooks) << hooks.error().text();
    auto local = platform::resolveUdp("127.0.0.1", "0");
    ASSERT_TRUE(local) << local.error().text();
    auto listener = Listener::listen(local->front(), std::move(*hooks));
    ASSERT_TRUE(listener) << listener.error().text();

    RecordingRelay relay((*listener)->localAddress());
    const auto address = "127.0.0.1:" + std::to_string(relay.address().port());
    auto tls = tlsConfig(address, true, "", "", "123456");
    ASSERT_TRUE(tls) << tls.error().text();
    async::CancelSource bound(async::Token{}, 15s);
    auto accepted =
        std::async(std::launch::async, [&] { return (*listener)->accept(bound.token()); });
    auto client = dialQuic(bound.token(), relay.address(), tls->hooks());
    ASSERT_TRUE(client) << client.error().text();
    const size_t beforeDone = relay.sent().size();
    auto server = accepted.get();
    ASSERT_TRUE(server) << server.error().text();

    // Bulk data from the client, so that it has packets to fill, and time
    // for path-MTU probing to grow them.
    constexpr size_t kBlocks = 64;
    auto stream = (*client)->openStream(bound.token());
    ASSERT_TRUE(stream) << stream.error().text();
    (*stream)->setDeadline(Clock::now() + 10s);
    const std::vector<uint8_t> block(256 * 1024, 0x5a);
    ASSERT_TRUE((*stream)->write({block.data(), 1}));
    auto far = (*server)->acceptStream(bound.token());
    ASSERT_TRUE(far) << far.error().text();
    (*far)->setDeadline(Clock::now() + 10s);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(64 * 1024);
        size_t got = 0;
        for (;;) {
            auto n = (*far)->read(buf, 1);
            if (!n) return got;
            got += *n;
        }
    });
    for (size_t i = 0; i < kBlocks; ++i)
        ASSERT_TRUE((*stream)->write(block));
    ASSERT_TRUE((*stream)->closeWrite());
    EXPECT_EQ(reader.get(), 1 + kBlocks * block.size());

    const auto sent = relay.sent();
    ASSERT_GE(sent.size(), beforeDone);
    size_t handshakeDatagrams = 0, probed = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_LE(sent[i].size, kCommonPathPayload) << "datagram " << i;
        if (i < beforeDone || sent[i].longHeader) ++handshakeDatagrams;
        if (sent[i].size > kProbedAtLeast) ++probed;
    }
    EXPECT_GT(handshakeDatagrams, 0u);
    // Path-MTU probing found that the path carries more than the 1200 bytes
    // every QUIC path must, and the bulk data used it.
    EXPECT_GT(probed, sent.size() / 2);
}

}  // namespace
}  // namespace corv::transport
