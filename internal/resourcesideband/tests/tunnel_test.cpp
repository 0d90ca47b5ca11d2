#include "resourcesideband/tunnel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/tls_stream.hpp"
#include "crypto/x509.hpp"
#include "resourcesideband/store.hpp"
#include "testsupport.hpp"

namespace corv::resourcesideband {
namespace {

using namespace std::chrono;

crypto::Bytes bytesOf(size_t n, uint8_t fill = 7) {
    return crypto::Bytes(n, fill);
}

TEST(Tunnel, WritesChunksOfAtMost16384BytesAsControlMessages) {
    std::vector<protocol::Message> sent;
    Tunnel t("00112233445566778899aabbccddeeff", [&](const protocol::Message& m) -> Status {
        sent.push_back(m);
        return {};
    });
    ASSERT_TRUE(t.write(bytesOf(2 * kMaxChunk + 1)));
    ASSERT_EQ(sent.size(), 3u);
    size_t total = 0;
    for (const auto& m : sent) {
        EXPECT_EQ(m.type(), "cr1_tls");
        EXPECT_EQ(m.getText("sid"), "00112233445566778899aabbccddeeff");
        auto data = crypto::base64Decode(m.getText("data"));
        ASSERT_TRUE(data);
        EXPECT_LE(data->size(), kMaxChunk);
        total += data->size();
    }
    EXPECT_EQ(total, 2 * kMaxChunk + 1);

    t.setWriteDeadline(Tunnel::Clock::now() - seconds(1));
    auto late = t.write(bytesOf(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "resource tunnel deadline exceeded");
    t.setWriteDeadline(std::nullopt);
    t.close();
    auto closed = t.write(bytesOf(1));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "io: read/write on closed pipe");
    EXPECT_EQ(sent.size(), 3u);
}

TEST(Tunnel, ASendErrorClosesTheTunnel) {
    Tunnel t("s", [](const protocol::Message&) -> Status { return fail("agent_offline"); });
    auto r = t.write(bytesOf(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "agent_offline");
    EXPECT_TRUE(t.closed());
}

TEST(Tunnel, FeedTakesOnlyCanonicalChunksOfOneTo16384Bytes) {
    Tunnel t("s", [](const protocol::Message&) -> Status { return {}; });
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {crypto::base64Encode(bytesOf(1)), true},
        {crypto::base64Encode(bytesOf(kMaxChunk)), true},
        {crypto::base64Encode(bytesOf(kMaxChunk + 1)), false},
        {"", false},
        {"Zh==", false},  // spare bits set
        {"Zg", false},    // unpadded
        {"Zm9v\n", false},
        {"Zm-v", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.feed(c.text), c.ok) << c.text.substr(0, 16) << " (" << c.text.size() << ")";
    EXPECT_FALSE(t.closed());
}

TEST(Tunnel, ReadsChunksInOrderAndEndsOnCloseDeadlineOrOverflow) {
    Tunnel t("s", [](const protocol::Message&) -> Status { return {}; });
    ASSERT_TRUE(t.feed(crypto::base64Encode("hello")));
    ASSERT_TRUE(t.feed(crypto::base64Encode("!")));
    uint8_t buf[3];
    std::string got;
    while (got.size() < 6) {
        auto n = t.read(buf);
        ASSERT_TRUE(n);
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, "hello!");

    t.setReadDeadline(Tunnel::Clock::now() + milliseconds(50));
    auto late = t.read(buf);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(kTunnelDeadline));

    // A reader waiting without a deadline ends when the tunnel closes.
    t.setReadDeadline(std::nullopt);
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        t.close();
    });
    auto end = t.read(buf);
    closer.join();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(kEOF));
    EXPECT_FALSE(t.feed(crypto::base64Encode("x")));

    Tunnel full("s", [](const protocol::Message&) -> Status { return {}; });
    for (size_t i = 0; i < kInputQueue; ++i)
        ASSERT_TRUE(full.feed(crypto::base64Encode("x")));
    EXPECT_FALSE(full.feed(crypto::base64Encode("x")));
    EXPECT_TRUE(full.closed());
}

// Two tunnels joined back to back, each side's sends fed to the other.
struct Pair {
    std::unique_ptr<Tunnel> client, server;
    Pair() {
        client = std::make_unique<Tunnel>("c", [this](const protocol::Message& m) -> Status {
            if (!server->feed(m.getText("data"))) return fail("refused");
            return {};
        });
        server = std::make_unique<Tunnel>("c", [this](const protocol::Message& m) -> Status {
            if (!client->feed(m.getText("data"))) return fail("refused");
            return {};
        });
    }
};

crypto::TlsStreamConfig serverConfig(const Store& s) {
    return crypto::TlsStreamConfig{
        .server = true,
        .certificatePEM = crypto::Certificate::fromDER(s.ServerCertificate)->pem(),
        .keyPEM = *crypto::PrivateKey::fromPKCS8(s.ServerKey)->pkcs8PEM(),
        .trustedCA = *crypto::Certificate::fromDER(s.CA),
        .serverName = "",
        .alpn = std::string(kALPN),
    };
}

crypto::TlsCarrier carrierOf(Tunnel& t) {
    return {[&t](std::span<uint8_t> b) { return t.read(b); },
            [&t](std::span<const uint8_t> b) { return t.write(b); }};
}

struct Handshakes {
    Status client, server;
    crypto::Bytes serverSaw;
};

Handshakes handshake(const Credential& cred, const Store& store, Pair& p,
                     std::unique_ptr<crypto::TlsStream>* keepClient = nullptr,
                     std::unique_ptr<crypto::TlsStream>* keepServer = nullptr) {
    auto cc = cred.tlsConfig();
    EXPECT_TRUE(cc) << cc.error().text();
    for (auto* t : {p.client.get(), p.server.get()})
        t->setReadDeadline(Tunnel::Clock::now() + seconds(10));
    auto client = crypto::TlsStream::make(*cc, carrierOf(*p.client));
    auto server = crypto::TlsStream::make(serverConfig(store), carrierOf(*p.server));
    EXPECT_TRUE(client && server);
    Handshakes h;
    std::thread srv([&] {
        h.server = (*server)->handshake();
        if (!h.server)
            p.server->close();
        else
            h.serverSaw = (*server)->peerCertificate();
    });
    h.client = (*client)->handshake();
    if (!h.client) p.client->close();
    srv.join();
    if (keepClient) *keepClient = std::move(*client);
    if (keepServer) *keepServer = std::move(*server);
    return h;
}

TEST(TunnelTLS, MutualHandshakeOverTunnelsCarriesDataBothWays) {
    testsupport::TempDir dir;
    ASSERT_TRUE(Bootstrap(dir.str() + "/s", dir.str() + "/c", "m", "g", "r"));
    auto store = ReadStore(dir.str() + "/s");
    auto cred = ReadCredential(dir.str() + "/c");
    ASSERT_TRUE(store && cred);
    Pair p;
    std::unique_ptr<crypto::TlsStream> client, server;
    auto h = handshake(*cred, *store, p, &client, &server);
    ASSERT_TRUE(h.client) << h.client.error().text();
    ASSERT_TRUE(h.server) << h.server.error().text();
    EXPECT_EQ(fingerprint(h.serverSaw), fingerprint(cred->Certificate));

    const std::string big(40000, 'q');  // more than one record and one chunk
    std::thread writer([&] { EXPECT_TRUE(client->write(crypto::asBytes(big))); });
    std::string got;
    uint8_t buf[4096];
    while (got.size() < big.size()) {
        auto n = server->read(buf);
        ASSERT_TRUE(n) << n.error().text();
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    writer.join();
    EXPECT_EQ(got, big);
    ASSERT_TRUE(server->write(crypto::asBytes(std::string_view("pong"))));
    auto n = client->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "pong");
}

TEST(TunnelTLS, ACredentialOfAnotherCAOrAMismatchedKeyIsRefused) {
    testsupport::TempDir dir;
    ASSERT_TRUE(Bootstrap(dir.str() + "/s", dir.str() + "/c", "m", "g", "r"));
    ASSERT_TRUE(Bootstrap(dir.str() + "/s2", dir.str() + "/c2", "m", "g", "r"));
    auto store = ReadStore(dir.str() + "/s");
    auto foreign = ReadCredential(dir.str() + "/c2");
    ASSERT_TRUE(store && foreign);
    {
        // The client trusts the other CA: it refuses the server.
        Pair p;
        auto h = handshake(*foreign, *store, p);
        EXPECT_FALSE(h.client);
        EXPECT_FALSE(h.server);
    }
    {
        // The server's own CA but a client certificate of another: refused.
        auto mixed = *foreign;
        mixed.CA = store->CA;
        Pair p;
        std::unique_ptr<crypto::TlsStream> client;
        auto h = handshake(mixed, *store, p, &client);
        EXPECT_FALSE(h.server);
        // In TLS 1.3 the client is done first; it hears of the refusal on
        // its first read.
        if (h.client) {
            uint8_t buf[16];
            EXPECT_FALSE(client->read(buf));
        }
    }
    auto own = ReadCredential(dir.str() + "/c");
    auto mismatched = *own;
    mismatched.Key = foreign->Key;
    auto cfg = mismatched.tlsConfig();
    ASSERT_TRUE(cfg);
    Pair p;
    auto made = crypto::TlsStream::make(*cfg, carrierOf(*p.client));
    ASSERT_FALSE(made);
    // The refusal names the mismatch, never the key.
    EXPECT_EQ(made.error().text().find(crypto::base64Encode(foreign->Key)), std::string::npos);
}

}  // namespace
}  // namespace corv::resourcesideband
