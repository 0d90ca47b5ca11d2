#include "transport/client.hpp"

#include <array>
#include <cstring>

#include "async/acceptors.hpp"
#include "platform/udp.hpp"
#include "transport/tls.hpp"

namespace corv::transport {

Limits relayLimits() {
    return Limits{};
}

Timeouts relayTimeouts() {
    Timeouts t;
    t.idle = std::chrono::seconds(90);
    t.keepAlive = std::chrono::seconds(30);
    t.handshake = std::chrono::seconds(10);
    return t;
}

Result<std::unique_ptr<Client>> Client::Dial(const async::Token& token, std::string_view server,
                                             bool insecure, const std::string& caFile,
                                             std::string_view fingerprint, std::string_view code) {
    auto cfg = tlsConfig(server, insecure, caFile, fingerprint, code);
    if (!cfg) return fail(cfg.error());

    auto addrs = platform::resolveUdp(cfg->host, cfg->port);
    if (!addrs) return fail(addrs.error());
    // Prefer IPv4 when the name has both, as most resolvers' users do.
    platform::SocketAddress remote = addrs->front();
    for (auto& a : *addrs) {
        if (!a.isIPv6()) {
            remote = a;
            break;
        }
    }

    auto conn = dialQuic(token, remote, cfg->hooks(), relayLimits(), relayTimeouts());
    if (!conn) return fail(conn.error());

    auto control = (*conn)->openStream(token);
    if (!control) {
        (*conn)->close(kCodeControlStreamFailed, kReasonControlStreamFailed);
        return fail(control.error());
    }
    std::unique_ptr<Client> client(new Client(std::move(*conn), std::move(*control)));
    // Each incoming stream is sorted on the task that accepted it. A fresh
    // set cannot refuse.
    (void)async::Acceptors<StreamPtr>::Start(
        client->tasks_,
        [c = client.get()](const async::Token& t) { return c->conn_->acceptStream(t); },
        [c = client.get()](StreamPtr s) { c->demux(std::move(s)); });
    return client;
}

Client::Client(std::unique_ptr<Connection> conn, StreamPtr control)
    : conn_(std::move(conn)), control_(std::move(control)) {
    dec_ = std::make_unique<protocol::Decoder>(
        [stream = control_](std::span<char> buf) -> Result<size_t> {
            return stream->read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        },
        64 * 1024);
}

Client::~Client() {
    Close();
    // Joins the connection's I/O thread.
    control_.reset();
    conn_.reset();
}

Status Client::Send(const protocol::Message& message) {
    return Send(message.value());
}

Status Client::Send(const protocol::Value& value) {
    std::lock_guard lock(writeMu_);
    control_->setWriteDeadline(Clock::now() + kWriteTimeout);
    return protocol::Encode([this](std::string_view line) { return control_->write(line); }, value);
}

Result<protocol::Message> Client::Receive() {
    control_->setReadDeadline(Clock::now() + kReadTimeout);
    return dec_->Decode();
}

Result<StreamPtr> Client::OpenStream(const async::Token& token) {
    return conn_->openStream(token);
}

void Client::SetDataHandler(DataHandler handler) {
    std::unique_lock lock(handlerMu_);
    dataHandler_ = std::move(handler);
}

void Client::Close() {
    std::call_once(closeOnce_, [this] {
        tasks_.cancel();
        conn_->close(kCodeShutdown, kReasonShutdown);
        tasks_.close();
    });
}

void Client::demux(StreamPtr stream) {
    stream->setReadDeadline(Clock::now() + kPrefixTimeout);
    std::array<uint8_t, 4> prefix{};
    auto refuse = [&] { stream->cancel(kCodeStreamRefused); };
    if (!stream->readFull({prefix.data(), 3})) return refuse();
    // 0x01 and a port: a port-forward stream, which a Controller never serves.
    if (prefix[0] == 0x01) return refuse();
    if (!stream->readFull({prefix.data() + 3, 1})) return refuse();
    if (std::memcmp(prefix.data(), "CVDS", 4) != 0) return refuse();
    DataHandler handler;
    {
        std::shared_lock lock(handlerMu_);
        handler = dataHandler_;
    }
    if (!handler) return refuse();
    handler(std::move(stream), prefix);
}

}  // namespace corv::transport
