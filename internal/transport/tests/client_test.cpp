// The transport client against the stand-in Relay over real QUIC on
// 127.0.0.1: trust modes, the control stream, incoming stream sorting, stream
// credit and shutdown.

#include "transport/client.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "digest.hpp"
#include "platform/udp.hpp"
#include "relay.hpp"
#include "testsupport.hpp"
#include "transport/tls.hpp"

namespace corv::transport {
namespace {

using namespace std::chrono_literals;

using testsupport::TempDir;

std::unique_ptr<testpeer::Relay> startRelay(testpeer::Options opt = {}) {
    auto r = testpeer::Relay::Start(opt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? std::move(*r) : nullptr;
}

protocol::Value pairMessage(const std::string& code) {
    return {{"type", "pair"},
            {"code", code},
            {"proto_ver", "2.3.0"},
            {"app_ver", "0.1.0"},
            {"client_id", "seat-1"}};
}

TEST(TLSConfig, RefusesBadSettingsBeforeAnyPacket) {
    // A socket that stands where the Relay would be: nothing may reach it.
    auto any = platform::resolveUdp("127.0.0.1", "0");
    ASSERT_TRUE(any);
    auto sock = platform::UdpSocket::bind(any->front());
    ASSERT_TRUE(sock);
    std::string server = sock->localAddress()->toString();
    TempDir dir;
    std::string noCerts = dir.file("empty.pem", "just some text\nno certificate here\n");
    std::string keyOnly =
        dir.file("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    std::string missing = (dir.path() / "missing.pem").string();
    std::string unreadable = dir.file("secret.pem", "x");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

    struct Case {
        std::string code, ca, fingerprint;
        const Kind* kind;  // may be null
        std::string want;  // the whole text
    };
    std::vector<Case> cases = {
        {"12345", "", "", &kBadPairCode, std::string(kBadPairCode.text)},
        {"1234567", "", "", &kBadPairCode, std::string(kBadPairCode.text)},
        {"12a456", "", "", &kBadPairCode, std::string(kBadPairCode.text)},
        {"123456", noCerts, "", &kNoCACertificates, std::string(kNoCACertificates.text)},
        {"123456", keyOnly, "", &kNoCACertificates, std::string(kNoCACertificates.text)},
        {"123456", noCerts, std::string(64, 'a'), &kNoCACertificates,
         std::string(kNoCACertificates.text)},
        {"123456", "", "abcd", &kBadFingerprint, std::string(kBadFingerprint.text)},
        {"123456", "", std::string(64, 'g'), &kBadFingerprint, std::string(kBadFingerprint.text)},
        // A CA file that cannot be read says why, as every other file error does.
        {"123456", missing, "", &kNotExist, "open " + missing + ": no such file or directory"},
        {"123456", dir.str(), "", nullptr, "read " + dir.str() + ": is a directory"},
        // A pinned fingerprint does not use the file, but it is still read.
        {"123456", dir.str(), std::string(64, 'a'), nullptr,
         "read " + dir.str() + ": is a directory"},
    };
    // Root reads the file whatever its mode says.
    if (::geteuid() != 0) {
        cases.push_back(
            {"123456", unreadable, "", nullptr, "open " + unreadable + ": permission denied"});
    }
    for (const auto& c : cases) {
        async::CancelSource bound(async::Token{}, 5s);
        auto client = Client::Dial(bound.token(), server, false, c.ca, c.fingerprint, c.code);
        ASSERT_FALSE(client) << c.code << " " << c.ca << " " << c.fingerprint;
        if (c.kind) {
            EXPECT_TRUE(client.error().is(*c.kind)) << client.error().text();
        }
        EXPECT_EQ(client.error().text(), c.want);
    }
    std::array<uint8_t, 2048> buf;
    auto got = sock->receive(buf);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(platform::kWouldBlock));
}

// Nothing listens on the port: the system's answer ends the dial at once
// instead of after the 10-second handshake time-out.
TEST(Dial, ClosedPortIsRefusedAtOnce) {
    const std::string server = testsupport::closedUdpAddress();
    ASSERT_FALSE(server.empty());
    async::CancelSource bound(async::Token{}, 30s);
    auto started = std::chrono::steady_clock::now();
    auto client = Client::Dial(bound.token(), server, true, "", "", "123456");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is(kConnectionRefused)) << client.error().text();
    EXPECT_EQ(client.error().text(), "connect " + server + ": connection refused");
    EXPECT_LT(took, 3s);
}

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        relay = startRelay(options());
        ASSERT_TRUE(relay);
        ASSERT_TRUE(relay->writeFiles(dir.str()));
        ca = (dir.path() / "ca.pem").string();
    }
    virtual testpeer::Options options() { return {}; }

    Result<std::unique_ptr<Client>> dial(bool insecure, const std::string& caFile,
                                         const std::string& fingerprint,
                                         const std::string& server = "") {
        async::CancelSource bound(async::Token{}, 15s);
        return Client::Dial(bound.token(), server.empty() ? relay->address() : server, insecure,
                            caFile, fingerprint, "123456");
    }

    // Pairs and returns the client, failing the test on any error.
    std::unique_ptr<Client> paired() {
        auto c = dial(false, ca, "");
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return nullptr;
        EXPECT_TRUE((*c)->Send(pairMessage("123456")));
        auto m = (*c)->Receive();
        EXPECT_TRUE(m) << (m ? "" : m.error().text());
        if (m) {
            EXPECT_EQ(m->type(), "paired");
        }
        return std::move(*c);
    }

    TempDir dir;
    std::unique_ptr<testpeer::Relay> relay;
    std::string ca;
};

TEST_F(RelayTest, TrustModes) {
    const std::string fp = relay->certificates().fingerprint;
    std::string wrong = fp;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    std::string port = relay->address().substr(relay->address().rfind(':'));

    struct Case {
        const char* what;
        bool insecure;
        std::string ca, fingerprint, server;
        const Kind* failure;  // nullptr: the dial succeeds
    } cases[] = {
        {"pinned, upper case with colons", false, "", testsupport::upperWithColons(fp), "",
         nullptr},
        {"pinned, CA file read but unused", false, ca, fp, "", nullptr},
        {"wrong pin wins over insecure", true, "", wrong, "", &kFingerprintMismatch},
        {"insecure", true, "", "", "", nullptr},
        {"CA file", false, ca, "", "", nullptr},
        {"CA file, name form of the host", false, ca, "", "localhost" + port, nullptr},
        {"no CA, no pin", false, "", "", "", &kCertificateInvalid},
    };
    for (const auto& c : cases) {
        auto client = dial(c.insecure, c.ca, c.fingerprint, c.server);
        if (c.failure == nullptr) {
            ASSERT_TRUE(client) << c.what << ": " << client.error().text();
            // The connection works end to end.
            ASSERT_TRUE((*client)->Send(pairMessage("123456"))) << c.what;
            auto m = (*client)->Receive();
            ASSERT_TRUE(m) << c.what << ": " << m.error().text();
            EXPECT_EQ(m->type(), "paired") << c.what;
        } else {
            ASSERT_FALSE(client) << c.what;
            EXPECT_TRUE(client.error().is(*c.failure)) << c.what << ": " << client.error().text();
        }
    }
    EXPECT_EQ(relay->serverNames().front(), "ctrl-123456");
}

class OtherHostRelayTest : public RelayTest {
    testpeer::Options options() override {
        testpeer::Options o;
        o.certHosts = {"relay.example"};
        return o;
    }
};

TEST_F(OtherHostRelayTest, CertificateForAnotherHostFails) {
    auto client = dial(false, ca, "");
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is(kCertificateInvalid)) << client.error().text();
    // The chain itself is good: the pin of the same certificate passes.
    auto pinned = dial(false, "", relay->certificates().fingerprint);
    EXPECT_TRUE(pinned) << pinned.error().text();
}

class SelfSignedRelayTest : public RelayTest {
    testpeer::Options options() override {
        testpeer::Options o;
        o.selfSigned = true;
        return o;
    }
    void SetUp() override {
        relay = startRelay(options());
        ASSERT_TRUE(relay);
        ASSERT_TRUE(relay->writeFiles(dir.str()));
        ca = (dir.path() / "cert.pem").string();
    }
};

TEST_F(SelfSignedRelayTest, NeedsItsCertificateAsCAOrAPin) {
    auto bare = dial(false, "", "");
    ASSERT_FALSE(bare);
    EXPECT_TRUE(bare.error().is(kCertificateInvalid)) << bare.error().text();
    auto withCA = dial(false, ca, "");
    EXPECT_TRUE(withCA) << withCA.error().text();
    auto pinned = dial(false, "", relay->certificates().fingerprint);
    EXPECT_TRUE(pinned) << pinned.error().text();
}

TEST_F(RelayTest, ControlStreamCarriesMessagesBothWays) {
    auto c = paired();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(protocol::Value{{"type", "latency_ping"}, {"ts", 1234567890123}}));
    auto pong = c->Receive();
    ASSERT_TRUE(pong) << pong.error().text();
    EXPECT_EQ(pong->type(), "latency_pong");
    EXPECT_EQ(protocol::asInt(pong->value(), "ts"), 1234567890123);

    // Many senders at once: every line arrives whole.
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string pad(1000 * (i % 7), 'x');
                EXPECT_TRUE(
                    c->Send(protocol::Value{{"type", "note"}, {"who", t}, {"i", i}, {"pad", pad}}));
            }
        });
    }
    for (auto& t : senders)
        t.join();
    async::CancelSource bound(async::Token{}, 10s);
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto m = relay->waitMessage("note", bound.token());
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->getString("pad").size(), 1000u * (protocol::asInt(m->value(), "i") % 7));
    }

    // A message from the Relay of nearly the largest size arrives whole.
    std::string big(524288 - 100, 'b');
    ASSERT_EQ(relay->sendAll({{"type", "big"}, {"data", big}}), 1u);
    auto m = c->Receive();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->getString("data").size(), big.size());
}

TEST_F(RelayTest, KickAndDropEndTheConnection) {
    auto c = paired();
    ASSERT_TRUE(c);
    ASSERT_EQ(relay->kickAll("another controller took the seat"), 1u);
    auto m = c->Receive();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->type(), "kicked");
    EXPECT_EQ(m->getString("reason"), "another controller took the seat");
    auto after = c->Receive();
    ASSERT_FALSE(after);
    const auto* info = after.error().as<ConnectionClosed>();
    ASSERT_NE(info, nullptr) << after.error().text();
    EXPECT_TRUE(info->remote);
    EXPECT_FALSE(c->Send(protocol::Value{{"type", "note"}}));

    auto d = paired();
    ASSERT_TRUE(d);
    relay->dropAll(0x42, "maintenance");
    auto r = d->Receive();
    ASSERT_FALSE(r);
    info = r.error().as<ConnectionClosed>();
    ASSERT_NE(info, nullptr) << r.error().text();
    EXPECT_EQ(info->code, 0x42u);
    EXPECT_EQ(info->reason, "maintenance");
}

// Once the handshake is done, "port unreachable" answers prove nothing (anyone
// can forge them): the connection lives on until QUIC's own timers end it.
TEST_F(RelayTest, RefusalsAfterTheHandshakeAreIgnored) {
    auto c = paired();
    ASSERT_TRUE(c);
    relay->vanishAll();
    relay.reset();  // its port is closed now: every datagram is refused
    async::CancelSource bound(async::Token{}, 5s);
    auto s = c->OpenStream(bound.token());
    ASSERT_TRUE(s) << s.error().text();
    // The write goes out at once and is refused; nothing will acknowledge it.
    (*s)->setWriteDeadline(Clock::now() + 1500ms);
    ASSERT_TRUE((*s)->write("CVDS"));
    auto flushed = (*s)->flush();
    ASSERT_FALSE(flushed);
    EXPECT_TRUE(flushed.error().is(kTimeout)) << flushed.error().text();
    EXPECT_TRUE(c->Send(protocol::Value{{"type", "note"}}));
}

TEST_F(RelayTest, IncomingStreamsAreSortedByTheirFirstBytes) {
    auto c = paired();
    ASSERT_TRUE(c);
    struct Case {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"CVDS without a handler", "CVDS-and-more"},
        {"port-forward prefix", std::string("\x01\x1f\x90hello", 8)},
        {"unknown prefix", "HELO world"},
    };
    for (const auto& r : refused) {
        async::CancelSource bound(async::Token{}, 10s);
        auto report = relay->probeStream(crypto::asBytes(r.bytes), bound.token());
        ASSERT_TRUE(report) << r.what << ": " << report.error().text();
        ASSERT_TRUE(report->resetCode) << r.what;
        EXPECT_EQ(*report->resetCode, kCodeStreamRefused) << r.what;
        ASSERT_TRUE(report->stopSendingCode) << r.what;
        EXPECT_EQ(*report->stopSendingCode, kCodeStreamRefused) << r.what;
    }

    // With a handler, a CVDS stream is handed over with its prefix and the
    // handler owns it.
    std::promise<std::string> got;
    c->SetDataHandler([&](StreamPtr s, std::span<const uint8_t> prefix) {
        std::string text(prefix.begin(), prefix.end());
        std::array<uint8_t, 5> rest{};
        if (s->readFull(rest)) text.append(rest.begin(), rest.end());
        (void)s->write("thanks");
        (void)s->closeWrite();
        got.set_value(text);
    });
    async::CancelSource bound(async::Token{}, 10s);
    auto report = relay->probeStream(crypto::asBytes(std::string("CVDS12345")), bound.token());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->ended);
    EXPECT_FALSE(report->resetCode);
    EXPECT_EQ(got.get_future().get(), "CVDS12345");

    // Removing the handler refuses CVDS streams again.
    c->SetDataHandler(nullptr);
    async::CancelSource bound2(async::Token{}, 10s);
    report = relay->probeStream(crypto::asBytes(std::string("CVDS")), bound2.token());
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_TRUE(report->resetCode);
    EXPECT_EQ(*report->resetCode, kCodeStreamRefused);
}

TEST_F(RelayTest, SilentIncomingStreamIsRefusedAfterFiveSeconds) {
    auto c = paired();
    ASSERT_TRUE(c);
    c->SetDataHandler([](StreamPtr, std::span<const uint8_t>) { ADD_FAILURE() << "handler ran"; });
    auto start = Clock::now();
    async::CancelSource bound(async::Token{}, 15s);
    // Two bytes reach the client; the third never comes.
    auto report = relay->probeStream(crypto::asBytes(std::string("CV")), bound.token());
    auto waited = Clock::now() - start;
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_TRUE(report->resetCode);
    EXPECT_EQ(*report->resetCode, kCodeStreamRefused);
    EXPECT_GE(waited, 4500ms);
}

TEST_F(RelayTest, DataStreamsCarryBulkData) {
    auto c = paired();
    ASSERT_TRUE(c);
    async::CancelSource bound(async::Token{}, 30s);
    auto s = c->OpenStream(bound.token());
    ASSERT_TRUE(s) << s.error().text();
    (*s)->setDeadline(Clock::now() + 30s);
    ASSERT_TRUE((*s)->write("SINK"));
    std::vector<uint8_t> chunk(100000);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>(i * 7);
    constexpr int kChunks = 100;
    for (int i = 0; i < kChunks; ++i)
        ASSERT_TRUE((*s)->write(chunk));
    ASSERT_TRUE((*s)->closeWrite());
    std::string answer;
    std::array<uint8_t, 64> buf;
    for (;;) {
        auto n = (*s)->read(buf);
        if (!n) {
            ASSERT_TRUE(n.error().is(kEOF)) << n.error().text();
            break;
        }
        answer.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(answer, std::to_string(kChunks * chunk.size()) + "\n");

    // Downloads whose end arrives before the reader has caught up: the bytes
    // read after the end must still return their credit to the connection,
    // or a few such streams exhaust its window and the next one stalls.
    for (int round = 0; round < 16; ++round) {
        auto d = c->OpenStream(bound.token());
        ASSERT_TRUE(d) << d.error().text();
        (*d)->setDeadline(Clock::now() + 10s);
        constexpr uint64_t kSize = 1 << 20;
        const auto req = testpeer::sourceRequest(kSize);
        ASSERT_TRUE((*d)->write({req.data(), req.size()}));
        ASSERT_TRUE((*d)->closeWrite());
        // Reads of an odd size, so that they end inside the transport's
        // blocks of received data as well as on their edges.
        std::vector<uint8_t> body(kSize);
        for (size_t at = 0; at < kSize;) {
            const size_t want = std::min<size_t>(kSize - at, 1000 + 4093 * (round % 3));
            auto got = (*d)->readFull({body.data() + at, want});
            ASSERT_TRUE(got) << "round " << round << ": " << got.error().text();
            at += want;
        }
        for (size_t i = 0; i < kSize; ++i)
            ASSERT_EQ(body[i], testpeer::sourceByte(i)) << "round " << round << ", byte " << i;
        auto end = (*d)->read(buf);
        ASSERT_FALSE(end);
        EXPECT_TRUE(end.error().is(kEOF)) << end.error().text();
    }
}

// Once a stream's side has ended, every call on it gives the same answer,
// and the first end of a side is the one reported.
TEST_F(RelayTest, EndedStreamSidesGiveOneAnswerToEveryCall) {
    auto c = paired();
    ASSERT_TRUE(c);
    async::CancelSource bound(async::Token{}, 30s);
    auto open = [&](std::span<const uint8_t> first) -> StreamPtr {
        auto s = c->OpenStream(bound.token());
        EXPECT_TRUE(s) << s.error().text();
        if (!s) return nullptr;
        (*s)->setDeadline(Clock::now() + 10s);
        EXPECT_TRUE((*s)->write(first));
        return *s;
    };
    auto text = [](std::string_view t) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    };
    auto expectCanceled = [](const Status& st, uint64_t code, bool remote, const char* call) {
        ASSERT_FALSE(st) << call;
        const auto* info = st.error().as<StreamCanceled>();
        ASSERT_NE(info, nullptr) << call << ": " << st.error().text();
        EXPECT_EQ(info->code, code) << call;
        EXPECT_EQ(info->remote, remote) << call;
    };
    auto readStatus = [](Stream& s) -> Status {
        std::array<uint8_t, 4> buf;
        auto r = s.read(buf);
        if (!r) return std::unexpected(r.error());
        return {};
    };

    {  // our FIN: more FINs are harmless, data is not
        auto s = open(text("SINK1234"));
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->closeWrite());
        EXPECT_TRUE(s->closeWrite());
        auto w = s->write("more");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text(), "write on a closed stream");
        EXPECT_TRUE(s->flush());
        std::array<uint8_t, 2> answer{};
        ASSERT_TRUE(s->readFull(answer));
        EXPECT_EQ(std::string(answer.begin(), answer.end()), "4\n");
    }
    {  // the last data and the FIN in one call
        auto s = open(text("SINK"));
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->writeLast(text("12345")));
        EXPECT_TRUE(s->closeWrite());
        for (auto* w : {+[](Stream& s) { return s.write("more"); },
                        +[](Stream& s) { return s.writeLast(std::span<const uint8_t>()); }}) {
            auto st = w(*s);
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "write on a closed stream");
        }
        std::array<uint8_t, 2> answer{};
        ASSERT_TRUE(s->readFull(answer));
        EXPECT_EQ(std::string(answer.begin(), answer.end()), "5\n");
    }
    {  // our reset; the test peer answers by cutting both its sides with 0x101
        auto s = open(text("SINKabc"));
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->flush());  // the peer is reading when the reset comes
        s->cancelWrite(7);
        auto reset = s->waitPeerReset(bound.token());
        ASSERT_TRUE(reset) << reset.error().text();
        EXPECT_EQ(*reset, std::optional<uint64_t>(0x101));
        expectCanceled(readStatus(*s), 0x101, true, "read");
        expectCanceled(s->write("x"), 7, false, "write");
        expectCanceled(s->closeWrite(), 7, false, "closeWrite");
    }
    {  // we stop reading a download
        const auto req = testpeer::sourceRequest(1 << 30);
        auto s = open(req);
        ASSERT_TRUE(s);
        std::array<uint8_t, 16> some;
        ASSERT_TRUE(s->readFull(some));
        s->cancelRead(5);
        expectCanceled(readStatus(*s), 5, false, "read");
        EXPECT_TRUE(s->write("x"));  // the other side stays open
    }
}

// Writers send on their own threads when the engine is free and hand over
// to the I/O thread when it is not; either way every byte arrives. A lone
// message that the peer does not answer is still acknowledged (the peer
// holds its ACK back only briefly), so a flush completes without other
// traffic.
TEST_F(RelayTest, ConcurrentWritersAndALoneMessageAreAllAcknowledged) {
    auto c = paired();
    ASSERT_TRUE(c);
    async::CancelSource bound(async::Token{}, 30s);
    auto sink = [&](size_t writes, size_t size) -> Result<std::string> {
        auto s = c->OpenStream(bound.token());
        if (!s) return fail(s.error());
        (*s)->setDeadline(Clock::now() + 20s);
        std::string piece(size, 'A');
        for (size_t i = 0; i < writes; ++i) {
            // One write, one packet: the kind and the first piece together.
            if (auto w = (*s)->write(i == 0 ? "SINK" + piece : piece); !w) return fail(w.error());
        }
        if (auto f = (*s)->flush(); !f) return fail(f.error());
        if (auto w = (*s)->closeWrite(); !w) return fail(w.error());
        std::string answer;
        std::array<uint8_t, 64> buf;
        for (;;) {
            auto n = (*s)->read(buf);
            if (!n) return n.error().is(kEOF) ? Result<std::string>(answer) : fail(n.error());
            answer.append(buf.begin(), buf.begin() + static_cast<long>(*n));
        }
    };
    auto lone = sink(1, 10);
    ASSERT_TRUE(lone) << lone.error().text();
    EXPECT_EQ(*lone, "10\n");

    std::vector<std::future<Result<std::string>>> writers;
    for (int i = 0; i < 4; ++i)
        writers.push_back(std::async(std::launch::async, [&] { return sink(2000, 517); }));
    for (auto& w : writers) {
        auto got = w.get();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, std::to_string(2000 * 517) + "\n");
    }
}

// A reader waiting for its data watches the socket itself. When it goes off
// with its data and does not come back, the I/O thread must watch the socket
// again, or a reader of another stream, on another thread, starves.
TEST_F(RelayTest, AReaderThatKeepsAwayDoesNotStarveTheOthers) {
    auto c = paired();
    ASSERT_TRUE(c);
    async::CancelSource bound(async::Token{}, 30s);
    auto download = [&](uint64_t size) -> Result<std::shared_ptr<transport::Stream>> {
        auto d = c->OpenStream(bound.token());
        if (!d) return fail(d.error());
        (*d)->setDeadline(Clock::now() + 10s);
        const auto req = testpeer::sourceRequest(size);
        if (auto w = (*d)->write({req.data(), req.size()}); !w) return fail(w.error());
        if (auto w = (*d)->closeWrite(); !w) return fail(w.error());
        return d;
    };
    auto first = download(100000);
    ASSERT_TRUE(first) << first.error().text();
    std::array<uint8_t, 16> some;
    ASSERT_TRUE((*first)->read(some));  // this thread takes its data and stays away

    auto other = std::async(std::launch::async, [&]() -> Status {
        auto d = download(1 << 20);
        if (!d) return fail(d.error());
        std::vector<uint8_t> body(1 << 20);
        return (*d)->readFull(body);
    });
    auto got = other.get();
    EXPECT_TRUE(got) << got.error().text();
}

// Two readers waiting on one connection: one watches the socket, the other
// sleeps until it is told of data. Neither may spin meanwhile.
TEST_F(RelayTest, WaitingReadersUseNoProcessor) {
    auto c = paired();
    ASSERT_TRUE(c);
    async::CancelSource bound(async::Token{}, 30s);
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    auto waitForNothing = [&]() -> Status {
        auto s = c->OpenStream(bound.token());
        if (!s) return fail(s.error());
        (*s)->setDeadline(Clock::now() + 10s);
        if (auto w = (*s)->write("SINK"); !w) return w;  // the peer answers only at the end
        (*s)->setReadDeadline(Clock::now() + 500ms);
        std::array<uint8_t, 16> buf;
        auto n = (*s)->read(buf);
        if (n) return fail("read data where none was sent");
        return n.error().is(kTimeout) ? Status() : fail(n.error());
    };
    const auto before = cpu();
    auto a = std::async(std::launch::async, waitForNothing);
    auto b = std::async(std::launch::async, waitForNothing);
    auto ra = a.get(), rb = b.get();
    EXPECT_TRUE(ra) << ra.error().text();
    EXPECT_TRUE(rb) << rb.error().text();
    // Spinning would cost about the full half second of a processor.
    EXPECT_LT(cpu() - before, std::chrono::milliseconds(250));
}

// Readers that stop halfway give back the credit of what they had read:
// otherwise every such stream shrinks the connection's window for good, and
// after enough of them (past the window's growth limit) the connection stalls.
TEST_F(RelayTest, AbandonedReadsReturnTheirCredit) {
    auto c = paired();
    ASSERT_TRUE(c);
    async::CancelSource bound(async::Token{}, 120s);
    auto download = [&](uint64_t size, size_t keep) -> Status {
        auto d = c->OpenStream(bound.token());
        if (!d) return fail(d.error());
        (*d)->setDeadline(Clock::now() + 10s);
        const auto req = testpeer::sourceRequest(size);
        if (auto w = (*d)->write({req.data(), req.size()}); !w) return w;
        if (auto w = (*d)->closeWrite(); !w) return w;
        std::vector<uint8_t> body(keep);
        return (*d)->readFull(body);  // the handle goes with the rest unread
    };
    // 1500 x 20 KB read and dropped is more than the largest window.
    for (int round = 0; round < 1500; ++round) {
        auto st = download(40000, 20000);
        ASSERT_TRUE(st) << "round " << round << ": " << st.error().text();
    }
    auto last = download(1 << 20, 1 << 20);
    EXPECT_TRUE(last) << last.error().text();
}

// A Relay that lets the client open at most `Limit` streams at once.
template <int Limit>
class LimitedStreamsRelayTest : public RelayTest {
    testpeer::Options options() override {
        testpeer::Options o;
        o.streamLimit = Limit;
        return o;
    }
};
using FewStreamsRelayTest = LimitedStreamsRelayTest<2>;
using EightStreamsRelayTest = LimitedStreamsRelayTest<8>;

// Sends a SINK request on the stream, ends it and reads the answer to its
// end, so that both sides of the stream finish.
void finishSink(Stream& s) {
    s.setDeadline(Clock::now() + 10s);
    ASSERT_TRUE(s.write("SINK"));
    ASSERT_TRUE(s.closeWrite());
    std::array<uint8_t, 16> buf;
    while (s.read(buf)) {
    }
}

TEST_F(FewStreamsRelayTest, OpenStreamWaitsForCredit) {
    auto c = paired();
    ASSERT_TRUE(c);
    // The control stream is one of the two.
    async::CancelSource bound(async::Token{}, 10s);
    auto first = c->OpenStream(bound.token());
    ASSERT_TRUE(first) << first.error().text();

    async::CancelSource shortly(async::Token{}, 300ms);
    auto blocked = c->OpenStream(shortly.token());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(async::kDeadlineExceeded)) << blocked.error().text();

    // Finishing the first stream returns its credit; a waiting open proceeds.
    auto waiter = std::async(std::launch::async, [&] { return c->OpenStream(bound.token()); });
    finishSink(**first);
    auto second = waiter.get();
    EXPECT_TRUE(second) << second.error().text();
}

// Finished streams go back to the opener in batches, yet never so late that
// it waits: neither in a run of many more short streams than the limit, nor
// while most of the limit is held by streams that stay open.
TEST_F(EightStreamsRelayTest, CreditOfFinishedStreamsComesBackInTime) {
    auto c = paired();
    ASSERT_TRUE(c);
    async::CancelSource bound(async::Token{}, 60s);
    auto shortStream = [&](int round) {
        async::CancelSource each(bound.token(), 5s);
        auto s = c->OpenStream(each.token());
        ASSERT_TRUE(s) << "round " << round << ": " << s.error().text();
        finishSink(**s);
    };
    for (int round = 0; round < 30; ++round) {
        shortStream(round);
        if (HasFatalFailure()) return;
    }

    // With the control stream, six of the eight stay open.
    std::vector<StreamPtr> held;
    for (int i = 0; i < 5; ++i) {
        auto s = c->OpenStream(bound.token());
        ASSERT_TRUE(s) << s.error().text();
        (*s)->setDeadline(Clock::now() + 30s);
        ASSERT_TRUE((*s)->write("SINK"));
        held.push_back(*s);
    }
    for (int round = 30; round < 60; ++round) {
        shortStream(round);
        if (HasFatalFailure()) return;
    }
}

TEST_F(RelayTest, CloseLeavesNoThreadBehind) {
    {
        // Warm up what lives for the whole process (GnuTLS, the deadline
        // timer of tokens) so that only this client's threads are counted.
        auto warm = paired();
        ASSERT_TRUE(warm);
        warm->Close();
    }
    async::CancelSource bound(async::Token{}, 20s);
    ASSERT_TRUE(relay->waitIdle(bound.token()));
    auto before = testsupport::threadIds();

    auto c = paired();
    ASSERT_TRUE(c);
    std::promise<void> started;
    c->SetDataHandler([&](StreamPtr s, std::span<const uint8_t>) {
        started.set_value();
        // A handler that keeps its stream until the connection ends.
        std::array<uint8_t, 16> buf;
        while (s->read(buf)) {
        }
    });
    auto data = c->OpenStream(bound.token());
    ASSERT_TRUE(data);
    auto probe = std::async(std::launch::async, [&] {
        std::string bytes = "CVDSxx";
        return relay->probeStream(crypto::asBytes(bytes), bound.token());
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(std::ranges::includes(before, testsupport::threadIds()));  // some were added

    auto receiving = std::async(std::launch::async, [&] { return c->Receive(); });
    c->Close();
    c->Close();  // harmless
    EXPECT_FALSE(receiving.get());
    EXPECT_FALSE(c->Send(protocol::Value{{"type", "note"}}));
    (void)probe.get();
    data->reset();

    // The Relay's own threads for this connection end when it sees the close.
    ASSERT_TRUE(relay->waitIdle(bound.token()));
    auto left = testsupport::threadsAddedSince(before);
    EXPECT_TRUE(left.empty()) << left.size() << " threads left, the first " << left.front();
}

}  // namespace
}  // namespace corv::transport
