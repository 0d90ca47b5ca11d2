// corv-interop-client: the product's own dial (the transport client behind
// controller::DialTransport) and pairing against another QUIC stack, then
// control lines and data streams in both directions, each checked by its
// SHA-256 on both ends. One line on standard output per step that passed;
// the first failure goes to standard error and the status is 1. The interop
// tests run it on this host or inside a network namespace.

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/token.hpp"
#include "content.hpp"
#include "controller/conn.hpp"
#include "crypto/crypto.hpp"
#include "flags/flags.hpp"
#include "protocol/cvds.hpp"
#include "protocol/message.hpp"
#include "transport/quic.hpp"

namespace corv::interop {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBlock = 1 << 20;
constexpr auto kIdle = 30s;

struct Settings {
    controller::Options dial;
    int64_t up = 0;
    int64_t down = 0;
    int64_t streams = 0;  // small streams each way, one after the other
    int64_t streamSize = 1000;
    int64_t quiet = 0;  // seconds without a message, then the exchange again
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The next control message, which must be of type `want`.
Result<protocol::Message> expect(controller::Wire& wire, std::string_view want) {
    auto m = wire.Receive();
    if (!m) return fail(m.error());
    if (m->type() != want) {
        return fail("expected " + std::string(want) + ", got " + m->value().dump());
    }
    return m;
}

// Round trips to the Relay and the Agent, and the terminal list.
Status exchange(controller::Wire& wire) {
    constexpr int64_t ts = 1700000000042;
    if (auto s = wire.Send(protocol::Message("latency_ping", {{"ts", ts}})); !s) return s;
    auto pong = expect(wire, "latency_pong");
    if (!pong) return fail(pong.error());
    if (pong->getInteger("ts") != ts) return fail("latency_pong: " + pong->value().dump());

    const std::string probe = crypto::newUUID();
    if (auto s = wire.Send(protocol::Message("e2e_ping", {{"probe_id", probe}})); !s) return s;
    auto e2e = expect(wire, "e2e_pong");
    if (!e2e) return fail(e2e.error());
    if (e2e->getText("probe_id") != probe || e2e->getInteger("rtt_ver") != 1) {
        return fail("e2e_pong: " + e2e->value().dump());
    }

    // A line near the 512 KiB limit each way: more than the first flow
    // control window of a stream on either side.
    std::vector<uint8_t> raw(375000);
    fill(raw, 0);
    const std::string big = crypto::base64Encode(raw);
    if (auto s = wire.Send(protocol::Message("interop_echo", {{"data", big}})); !s) return s;
    auto echo = expect(wire, "interop_echo");
    if (!echo) return fail(echo.error());
    if (echo->getText("data") != big) return fail("interop_echo came back changed");

    if (auto s = wire.Send(protocol::Message("LIST_PTY")); !s) return s;
    auto list = expect(wire, "PTY_LIST");
    if (!list) return fail(list.error());
    const protocol::Value* ptys = list->find("ptys");
    if (ptys == nullptr || !ptys->is_array()) return fail("PTY_LIST: " + list->value().dump());
    say("control ok ptys " + std::to_string(ptys->size()));
    return {};
}

Result<protocol::CVDSBytes> header(const std::string& id, uint8_t direction, uint64_t length) {
    auto raw = crypto::parseUUID(id);
    if (!raw) return fail(raw.error());
    protocol::CVDSHeader h;
    h.Kind = protocol::kCVDSKindFile;
    h.Direction = direction;
    h.Flags = protocol::kCVDSFlags;
    h.RequestID = *raw;
    h.Length = length;
    return h.MarshalBinary();
}

// Opens a stream of request `id` to the server with `size` bytes of the
// content, ends it, and returns their digest.
Result<std::string> sendStream(controller::Wire& wire, const async::Token& token,
                               const std::string& id, uint64_t size) {
    auto head = header(id, protocol::kCVDSDirectionPush, size);
    if (!head) return fail(head.error());
    auto stream = wire.OpenStream(token);
    if (!stream) return fail(stream.error());
    auto& s = **stream;
    s.setWriteDeadline(transport::Clock::now() + kIdle);
    if (auto st = s.write(*head); !st) return fail(st.error());
    crypto::Sha256 digest;
    std::vector<uint8_t> block(std::min<uint64_t>(kBlock, size));
    for (uint64_t at = 0; at < size;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        fill({block.data(), n}, at);
        digest.update({block.data(), n});
        s.setWriteDeadline(transport::Clock::now() + kIdle);
        if (auto st = s.write({block.data(), n}); !st) return fail(st.error());
        at += n;
    }
    if (auto st = s.closeWrite(); !st) return fail(st.error());
    return crypto::hexEncode(digest.finish());
}

// The server's "interop_received" for a stream of request `id`: it read
// `size` bytes to the stream's end, and their digest is `sent`.
Status checkReceived(const protocol::Message& got, const std::string& id, uint64_t size,
                     const std::string& sent) {
    if (got.getText("request_id") != id || got.getInteger("length") != int64_t(size) ||
        got.getInteger("size") != int64_t(size) || got.getText("sha256") != sent ||
        got.has("error")) {
        return fail("sent " + std::to_string(size) + " bytes " + sent + " as " + id +
                    ", the server saw " + got.value().dump());
    }
    return {};
}

// A stream of `size` bytes to the server, which reads it to its end and
// answers with what it counted and hashed.
Status upload(controller::Wire& wire, const async::Token& token, uint64_t size) {
    const std::string id = crypto::newUUID();
    auto sent = sendStream(wire, token, id, size);
    if (!sent) return fail(sent.error());
    auto got = expect(wire, "interop_received");
    if (!got) return fail(got.error());
    if (auto st = checkReceived(*got, id, size, *sent); !st) return st;
    say("up " + std::to_string(size) + " " + *sent);
    return {};
}

// What arrived on a stream the server opened.
struct Received {
    protocol::CVDSHeader header;
    uint64_t bytes = 0;
    std::string sha256;
};

Result<Received> receive(transport::Stream& s, std::span<const uint8_t> prefix) {
    protocol::CVDSBytes raw{};
    std::copy(prefix.begin(), prefix.end(), raw.begin());
    if (auto st = s.readFull({raw.data() + prefix.size(), raw.size() - prefix.size()}); !st) {
        return fail(Error::annotate("header", st.error()));
    }
    auto h = protocol::ParseCVDSHeader(raw);
    if (!h) return fail(h.error());
    Received r{*h, 0, ""};
    crypto::Sha256 digest;
    std::vector<uint8_t> block(kBlock);
    for (;;) {
        s.setReadDeadline(transport::Clock::now() + kIdle);
        auto n = s.read(block);
        if (!n && n.error().is(kEOF)) break;
        if (!n) return fail(n.error());
        digest.update({block.data(), *n});
        r.bytes += *n;
    }
    r.sha256 = crypto::hexEncode(digest.finish());
    return r;
}

// Streams one after the other to the server, `count` of `size` bytes, more
// than the server lets be open at once: each waits for the server's credit
// for more streams. Then every answer, in any order.
Status uploadMany(controller::Wire& wire, const async::Token& token, int64_t count, uint64_t size) {
    std::map<std::string, std::string> sent;
    for (int64_t i = 0; i < count; ++i) {
        const std::string id = crypto::newUUID();
        auto digest = sendStream(wire, token, id, size);
        if (!digest) return fail(Error::annotate("stream " + std::to_string(i), digest.error()));
        sent[id] = *digest;
    }
    for (int64_t i = 0; i < count; ++i) {
        auto got = expect(wire, "interop_received");
        if (!got) return fail(got.error());
        auto it = sent.find(got->getText("request_id"));
        if (it == sent.end()) return fail("an answer for no stream: " + got->value().dump());
        if (auto st = checkReceived(*got, it->first, size, it->second); !st) return st;
        sent.erase(it);
    }
    return {};
}

// Asks the server for `count` streams of `size` bytes of its own, at once,
// and checks each that came against what the server says it sent. Returns
// the digest of what came, by the client's own count.
Result<std::vector<std::string>> download(controller::Wire& wire, const async::Token& token,
                                          int64_t count, uint64_t size) {
    auto arrived = std::make_shared<async::Channel<Result<Received>>>(size_t(count));
    auto installed = wire.SetDataHandler(
        [arrived](controller::StreamPtr stream, std::span<const uint8_t> prefix) {
            (void)arrived->trySend(receive(*stream, prefix));
        });
    if (!installed) return fail(installed.error());
    std::vector<std::string> digests;
    std::map<std::array<uint8_t, 16>, std::string> asked;  // request id: the sender's digest
    for (int64_t i = 0; i < count; ++i) {
        const std::string id = crypto::newUUID();
        auto raw = crypto::parseUUID(id);
        if (!raw) return fail(raw.error());
        asked[*raw] = "";
        if (auto s =
                wire.Send(protocol::Message("interop_send", {{"request_id", id}, {"size", size}}));
            !s) {
            return fail(s.error());
        }
    }
    for (int64_t i = 0; i < count; ++i) {
        auto sent = expect(wire, "interop_sent");
        if (!sent) return fail(sent.error());
        auto raw = crypto::parseUUID(sent->getText("request_id"));
        if (sent->has("error") || sent->getInteger("size") != int64_t(size) || !raw ||
            !asked.contains(*raw)) {
            return fail("interop_sent: " + sent->value().dump());
        }
        asked[*raw] = sent->getText("sha256");
    }
    for (int64_t i = 0; i < count; ++i) {
        auto got = arrived->receive(token);
        if (!got) return fail(got.error());
        if (!*got) return fail(Error::annotate("data stream", got->error()));
        const Received& r = **got;
        auto it = asked.find(r.header.RequestID);
        if (it == asked.end() || r.header.Direction != protocol::kCVDSDirectionPull ||
            r.header.Length != size || r.bytes != size || r.sha256 != it->second) {
            return fail("received " + std::to_string(r.bytes) + " bytes " + r.sha256 +
                        " (header length " + std::to_string(r.header.Length) +
                        ") for a request that the server sent " +
                        (it == asked.end() ? std::string("nothing for") : it->second));
        }
        asked.erase(it);
        digests.push_back(r.sha256);
    }
    return digests;
}

int die(const std::string& step, const Error& e) {
    std::fprintf(stderr, "corv-interop-client: %s: %s\n", step.c_str(), e.text().c_str());
    return 1;
}

int run(const Settings& set) {
    // Generous: a sanitized build moves 64 MiB each way well within it.
    async::CancelSource bound(async::Token{}, 240s);
    auto wire = controller::DialTransport(bound.token(), set.dial);
    if (!wire) return die("dial", wire.error());
    say("handshake ok");
    auto paired = controller::pair(**wire, set.dial);
    if (!paired) return die("pair", paired.error());
    say("paired " + paired->MachineID + " " + paired->OS + " " + paired->HomeDir);
    if (auto s = exchange(**wire); !s) return die("control", s.error());
    if (set.up > 0) {
        if (auto s = upload(**wire, bound.token(), uint64_t(set.up)); !s)
            return die("up", s.error());
    }
    if (set.down > 0) {
        auto got = download(**wire, bound.token(), 1, uint64_t(set.down));
        if (!got) return die("down", got.error());
        say("down " + std::to_string(set.down) + " " + got->front());
    }
    if (set.streams > 0) {
        const auto size = uint64_t(set.streamSize);
        if (auto s = uploadMany(**wire, bound.token(), set.streams, size); !s) {
            return die("up streams", s.error());
        }
        say("up streams " + std::to_string(set.streams));
        if (auto got = download(**wire, bound.token(), set.streams, size); !got) {
            return die("down streams", got.error());
        }
        say("down streams " + std::to_string(set.streams));
    }
    if (set.quiet > 0) {
        // Nothing from either side but what the transport sends by itself.
        (void)bound.token().waitFor(std::chrono::seconds(set.quiet));
        if (auto s = exchange(**wire); !s) return die("after a quiet time", s.error());
    }
    (*wire)->Close();
    say("closed");
    return 0;
}

}  // namespace
}  // namespace corv::interop

int main(int argc, char** argv) {
    using namespace corv;
    interop::Settings set;
    flags::FlagSet fs("corv-interop-client", flags::ErrorHandling::ExitOnError);
    fs.StringVar(set.dial.Server, "server", "", "Relay `host:port`");
    fs.StringVar(set.dial.PairCode, "code", "123456", "pairing code");
    fs.StringVar(set.dial.CAFile, "ca", "", "PEM `file` of CA certificates to trust");
    fs.StringVar(set.dial.Fingerprint, "fingerprint", "", "SHA-256 of the Relay's certificate");
    fs.BoolVar(set.dial.Insecure, "insecure", false, "accept any certificate");
    fs.Int64Var(set.up, "up", 0, "bytes to send on a data stream");
    fs.Int64Var(set.down, "down", 0, "bytes to ask the server to send on a data stream");
    fs.Int64Var(set.streams, "streams", 0, "small streams to send, then to ask for");
    fs.Int64Var(set.streamSize, "stream-size", 1000, "bytes of each small stream");
    fs.Int64Var(set.quiet, "quiet", 0, "seconds to send nothing before a last exchange");
    (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
    set.dial.Identity = {crypto::newUUID(), crypto::newUUID()};
    set.dial.Nickname = "interop";
    set.dial.Capabilities = {"data-stream.v1"};
    return interop::run(set);
}
