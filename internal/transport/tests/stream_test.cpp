// Streams driven from both ends: a client dialled to a bare listener on
// 127.0.0.1, with the test peer's certificates, so that a test chooses what
// each side writes and when.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "certs.hpp"
#include "platform/udp.hpp"
#include "transport/quic.hpp"
#include "transport/tls.hpp"

namespace corv::transport {
namespace {

using namespace std::chrono_literals;

class StreamPairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto certs = testpeer::makeCertificates({"localhost"}, false);
        ASSERT_TRUE(certs) << certs.error().text();
        auto serverHooks = relayServerHooks(certs->certPEM, certs->keyPEM);
        ASSERT_TRUE(serverHooks) << serverHooks.error().text();
        auto local = platform::resolveUdp("127.0.0.1", "0");
        ASSERT_TRUE(local) << local.error().text();
        auto l = Listener::listen(local->front(), std::move(*serverHooks), limits());
        ASSERT_TRUE(l) << l.error().text();
        listener = std::move(*l);

        const auto address = "127.0.0.1:" + std::to_string(listener->localAddress().port());
        auto tls = tlsConfig(address, true, "", "", "123456");
        ASSERT_TRUE(tls) << tls.error().text();
        async::CancelSource bound(async::Token{}, 15s);
        auto accepted =
            std::async(std::launch::async, [&] { return listener->accept(bound.token()); });
        auto c = dialQuic(bound.token(), listener->localAddress(), tls->hooks(), limits());
        ASSERT_TRUE(c) << c.error().text();
        client = std::move(*c);
        auto s = accepted.get();
        ASSERT_TRUE(s) << s.error().text();
        server = std::move(*s);
    }

    virtual Limits limits() { return {}; }

    // A stream the client opened, with both ends; the server learns of it
    // from its first byte, which the server end has already read.
    std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> openPair() {
        async::CancelSource bound(async::Token{}, 10s);
        auto c = client->openStream(bound.token());
        EXPECT_TRUE(c) << c.error().text();
        if (!c) return {};
        (*c)->setDeadline(Clock::now() + 30s);
        EXPECT_TRUE((*c)->write("x"));
        auto s = server->acceptStream(bound.token());
        EXPECT_TRUE(s) << s.error().text();
        if (!s) return {};
        (*s)->setDeadline(Clock::now() + 30s);
        std::array<uint8_t, 1> first;
        EXPECT_TRUE((*s)->readFull(first));
        return {*c, *s};
    }

    std::unique_ptr<Listener> listener;
    std::unique_ptr<Connection> client;
    std::unique_ptr<Connection> server;
};

// A read that asks for a batch returns no less, unless the data ends or the
// deadline passes first; then it returns what there is.
TEST_F(StreamPairTest, BatchedReadsWaitForTheirBatch) {
    auto [near, far] = openPair();
    ASSERT_TRUE(near && far);
    constexpr size_t kPiece = 1000, kPieces = 40, kBatch = 16000;
    auto writer = std::async(std::launch::async, [&, far = far]() -> Status {
        const std::vector<uint8_t> piece(kPiece, 0x5a);
        // Each piece waits for its acknowledgement: they arrive one by one.
        for (size_t i = 0; i < kPieces; ++i) {
            if (auto st = far->write(piece); !st) return st;
            if (auto st = far->flush(); !st) return st;
        }
        return far->closeWrite();
    });
    std::vector<uint8_t> buf(64 * 1024);
    std::vector<size_t> reads;
    size_t total = 0;
    for (;;) {
        auto n = near->read(buf, kBatch);
        if (!n) {
            ASSERT_TRUE(n.error().is(kEOF)) << n.error().text();
            break;
        }
        reads.push_back(*n);
        total += *n;
    }
    ASSERT_TRUE(writer.get());
    EXPECT_EQ(total, kPiece * kPieces);
    ASSERT_FALSE(reads.empty());
    for (size_t i = 0; i + 1 < reads.size(); ++i)
        EXPECT_GE(reads[i], kBatch) << "read " << i;

    // A peer that sends less and stops: the deadline hands over what came.
    auto [near2, far2] = openPair();
    ASSERT_TRUE(near2 && far2);
    const std::vector<uint8_t> some(5000, 0x33);
    ASSERT_TRUE(far2->write(some));
    near2->setReadDeadline(Clock::now() + 300ms);
    auto n = near2->read(buf, buf.size());
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, some.size());
    auto late = near2->read(buf, buf.size());
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(kTimeout)) << late.error().text();
}

// A connection window small enough for a few waiting readers to fill half of it.
class SmallWindowStreamPairTest : public StreamPairTest {
  protected:
    Limits limits() override {
        Limits l;
        l.initialConnectionWindow = 256 * 1024;
        l.initialStreamWindow = 256 * 1024;
        return l;
    }
};

// Readers that wait for more than they have must not hold the connection's
// window between them: four readers each wait for half a stream window, and
// the peer's data for all four exceeds the connection's window. Once half of
// it is unread, each takes what it has, and its credit lets the rest come.
TEST_F(SmallWindowStreamPairTest, WaitingReadersDoNotHoldTheWindow) {
    constexpr size_t kStreams = 4, kEach = 128 * 1024;
    std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> pairs;
    for (size_t i = 0; i < kStreams; ++i) {
        pairs.push_back(openPair());
        ASSERT_TRUE(pairs.back().first && pairs.back().second);
    }
    std::vector<std::future<Result<size_t>>> reads;
    for (auto& [near, far] : pairs) {
        near->setReadDeadline(std::nullopt);
        reads.push_back(std::async(std::launch::async, [near = near]() -> Result<size_t> {
            std::vector<uint8_t> buf(kEach);
            size_t got = 0;
            while (got < kEach) {
                auto n = near->read(buf, kEach - got);
                if (!n) return fail(n.error());
                got += *n;
            }
            return got;
        }));
    }
    const std::vector<uint8_t> data(kEach, 0x77);
    for (auto& [near, far] : pairs)
        ASSERT_TRUE(far->write(data));
    for (size_t i = 0; i < kStreams; ++i) {
        // Without the rule they would wait for ever; the bound ends the test.
        if (reads[i].wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "reader " << i << " still waits";
            for (auto& [near, far] : pairs)
                near->cancelRead(1);
            continue;
        }
        auto n = reads[i].get();
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, kEach);
    }
}

}  // namespace
}  // namespace corv::transport
