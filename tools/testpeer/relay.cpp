#include "relay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "async/acceptors.hpp"
#include "crypto/crypto.hpp"
#include "platform/udp.hpp"
#include "protocol/codec.hpp"
#include "protocol/cvds.hpp"
#include "transport/client.hpp"
#include "transport/tls.hpp"

namespace corv::testpeer {

using transport::Clock;
using transport::StreamPtr;

struct Relay::Peer {
    uint64_t id = 0;
    std::unique_ptr<transport::Connection> conn;
    std::string serverName;
    std::mutex writeMu;
    StreamPtr control;  // set once the client opened it
    bool paired = false;
    std::string seat;
    std::string nickname;
    bool terminal = true;  // announced "pty", or no capabilities at all
    bool tools = false;    // announced "file.v1"
    // Its messages for the Agent, in order; handled on a task of their own
    // (see forwardToAgent).
    std::shared_ptr<AgentQueue> toAgent;
};

// How the Agent and its file side reach the controllers of this Relay.
class Relay::Link : public AgentLink, public ToolsLink {
  public:
    explicit Link(Relay& relay) : relay_(relay) {}
    void send(uint64_t controller, const protocol::Value& message) override {
        relay_.sendToController(controller, message);
    }
    void broadcast(bool terminalsOnly, const protocol::Value& message) override {
        relay_.broadcast(terminalsOnly, message);
    }
    Status sendToTools(const protocol::Value& message) override {
        auto peer = relay_.toolsPeer();
        if (!peer) return fail("no tools controller is connected");
        return relay_.sendTo(*peer, message);
    }
    Result<transport::StreamPtr> openToolsStream(const async::Token& token) override {
        auto peer = relay_.toolsPeer();
        if (!peer) return fail("no tools controller is connected");
        auto stream = peer->conn->openStream(token);
        if (!stream) return fail(stream.error());
        return transport::StreamPtr(std::move(*stream));
    }
    bool dropTools(uint64_t code, const std::string& reason) override {
        return relay_.dropTools(code, reason);
    }

  private:
    Relay& relay_;
};

namespace {

// Messages kept for waitMessage; older ones are forgotten.
constexpr size_t kKeptMessages = 4096;
// Messages of one controller waiting for the Agent; more hold up its reading.
constexpr size_t kAgentQueue = 4096;

std::string codeOf(std::string_view serverName) {
    if (!serverName.starts_with(transport::kServerNamePrefix)) return "";
    return std::string(serverName.substr(transport::kServerNamePrefix.size()));
}

}  // namespace

Relay::Relay(const Options& options) : options_(options), seatLimit_(options.seatLimit) {}

Result<std::unique_ptr<Relay>> Relay::Start(const Options& options) {
    std::unique_ptr<Relay> relay(new Relay(options));
    auto hp = transport::splitHostPort(options.listen);
    if (!hp) return fail(hp.error());
    auto addrs = platform::resolveUdp(hp->first, hp->second);
    if (!addrs) return fail(addrs.error());

    auto certs = makeCertificates(options.certHosts, options.selfSigned);
    if (!certs) return fail(certs.error());
    relay->certs_ = std::move(*certs);

    auto hooks = transport::relayServerHooks(relay->certs_.certPEM, relay->certs_.keyPEM);
    if (!hooks) return fail(hooks.error());

    auto limits = transport::relayLimits();
    if (options.streamLimit > 0) limits.maxIncomingStreams = options.streamLimit;
    auto listener = transport::Listener::listen(addrs->front(), std::move(*hooks), limits,
                                                transport::relayTimeouts());
    if (!listener) return fail(listener.error());
    relay->listener_ = std::move(*listener);
    relay->link_ = std::make_unique<Link>(*relay);
    if (options.agent) {
        if (auto st = options.agent->attach(relay->link_.get()); !st) return fail(st.error());
    }
    if (options.tools) {
        options.tools->attach(
            [r = relay.get()](const protocol::Value& v) { return r->sendToTools(v); });
    }
    if (options.files) options.files->attach(relay->link_.get());
    if (options.fileServe) options.fileServe->attach(relay->link_.get());
    if (options.sideband) options.sideband->attach(relay->link_.get());
    if (options.exec) options.exec->attach(relay->link_.get());
    if (options.sync) options.sync->attach(relay->link_.get());
    relay->go([r = relay.get()] { r->acceptLoop(); }, false);
    return relay;
}

Relay::~Relay() {
    stop_.cancel();
    listener_->close();
    dropAll(0, "");
    // The Agent lives on without this Relay; its sends in progress fail fast
    // now that every connection is closed.
    if (options_.agent && link_) options_.agent->detach(link_.get());
    if (options_.tools) options_.tools->detach();
    if (options_.files) options_.files->attach(nullptr);
    if (options_.fileServe) options_.fileServe->attach(nullptr);
    if (options_.sideband) options_.sideband->detach();
    if (options_.exec) options_.exec->attach(nullptr);
    if (options_.sync) options_.sync->attach(nullptr);
    accepting_.close();
    tasks_.close();
    std::lock_guard lock(mu_);
    peers_.clear();
}

std::string Relay::address() const {
    return listener_->localAddress().toString();
}

Status Relay::writeFiles(const std::string& dir) const {
    auto put = [&](const std::string& name, const std::string& text) -> Status {
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
        f.close();
        if (!f) return fail("write " + path + ": failed");
        return {};
    };
    if (!certs_.caPEM.empty()) {
        if (auto st = put("ca.pem", certs_.caPEM); !st) return st;
    }
    if (auto st = put("cert.pem", certs_.certPEM); !st) return st;
    return put("key.pem", certs_.keyPEM);
}

void Relay::setPairAnswer(PairAnswer answer, std::string reason) {
    std::lock_guard lock(mu_);
    answer_ = answer;
    answerReason_ = std::move(reason);
}

void Relay::setSeatLimit(int limit) {
    std::lock_guard lock(mu_);
    seatLimit_ = limit;
}

void Relay::setTrace(bool on) {
    std::lock_guard lock(mu_);
    trace_ = on;
}

size_t Relay::pairedNow() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& p : peers_)
        n += p->paired && !p->conn->ended() ? 1 : 0;
    return n;
}

void Relay::setSilent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
}

void Relay::setEventSink(std::function<void(const std::string&)> sink) {
    events_.set(std::move(sink));
}

void Relay::go(std::function<void()> fn, bool counted) {
    // Refused only once the Relay is being destroyed, when nothing more is
    // served.
    (void)(counted ? tasks_ : accepting_).go(std::move(fn));
}

size_t Relay::threads() {
    return accepting_.threads() + tasks_.threads();
}

Status Relay::waitIdle(const async::Token& token) {
    if (tasks_.waitIdle(token)) return {};
    return fail(async::tokenError(token));
}

std::vector<std::shared_ptr<Relay::Peer>> Relay::livePeers() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Peer>> out;
    for (auto& p : peers_) {
        if (!p->conn->ended()) out.push_back(p);
    }
    return out;
}

void Relay::acceptLoop() {
    uint64_t next = 1;
    for (;;) {
        auto conn = listener_->accept(stop_.token());
        if (!conn) return;
        auto peer = std::make_shared<Peer>();
        peer->id = next++;
        peer->conn = std::move(*conn);
        peer->serverName = peer->conn->serverName();
        {
            std::lock_guard lock(mu_);
            // Ended connections leave the table; their tasks hold what they need.
            std::erase_if(peers_, [](const auto& p) { return p->conn->ended(); });
            peers_.push_back(peer);
            serverNames_.push_back(peer->serverName);
            ++accepted_;
            cv_.notify_all();
        }
        events_.emit("connected " + std::to_string(peer->id) + " server_name=" + peer->serverName +
                     " alpn=" + peer->conn->alpn());
        serve(peer);
    }
}

void Relay::serve(const std::shared_ptr<Peer>& peer) {
    // The control stream is the client's first bidirectional stream (id 0),
    // whenever its first bytes arrive; every later one is a data stream.
    // Each is served on the task that accepted it. Refused only once the
    // Relay is being destroyed, when nothing more is served.
    (void)async::Acceptors<StreamPtr>::Start(
        tasks_,
        [this, peer](const async::Token&) { return peer->conn->acceptStream(stop_.token()); },
        [this, peer](StreamPtr s) {
            if (s->id() == 0) {
                serveControl(peer, std::move(s));
            } else {
                serveDataStream(std::move(s));
            }
        });
}

void Relay::serveControl(const std::shared_ptr<Peer>& peer, StreamPtr control) {
    {
        std::lock_guard lock(peer->writeMu);
        peer->control = control;
    }
    protocol::Decoder dec([stream = control](std::span<char> buf) -> Result<size_t> {
        return stream->read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    });
    for (;;) {
        auto m = dec.Decode();
        if (!m) {
            if (peer->conn->ended() || m.error().is(kEOF) ||
                m.error().is(transport::kStreamCanceled)) {
                break;
            }
            events_.emit("bad-message " + std::to_string(peer->id) + " " + m.error().text());
            continue;
        }
        bool silent, trace, paired;
        ControllerRef from;
        {
            std::lock_guard lock(mu_);
            messages_.push_back(*m);
            if (messages_.size() > kKeptMessages) messages_.pop_front();
            silent = silent_;
            trace = trace_;
            paired = peer->paired;
            from = ControllerRef{peer->id, peer->seat, peer->terminal};
            cv_.notify_all();
        }
        if (trace) events_.emit("message " + std::to_string(peer->id) + " " + m->value().dump());
        if (silent) continue;
        if (m->type() == "pair") {
            answerPair(*peer, *m);
        } else if (m->type() == "latency_ping" && paired) {
            protocol::Value pong = {{"type", "latency_pong"}};
            if (auto ts = m->find("ts")) pong["ts"] = *ts;
            (void)sendTo(*peer, pong);
        } else if (paired && options_.tools && options_.tools->received(*m)) {
            // an answer to a remote-tools request of the Agent: recorded
        } else if (paired && options_.fileServe && options_.fileServe->handle(*m)) {
            // the client's own offer, or a word on one
        } else if (paired && options_.agent && Agent::wants(m->type())) {
            forwardToAgent(peer, from, std::move(*m));
        } else if (paired && options_.files && Files::wants(m->type())) {
            options_.files->handle(*m);
        } else if (paired && options_.sideband && Sideband::wants(m->type())) {
            options_.sideband->handle(from.id, *m);
        } else if (paired && options_.exec && ExecServer::wants(m->type())) {
            options_.exec->handle(std::move(*m), from.seat);
        } else if (paired && options_.sync && SyncServer::wants(m->type())) {
            options_.sync->handle(*m);
        }
    }
    if (options_.sideband) options_.sideband->controllerLeft(peer->id);
    if (peer->toAgent) {
        peer->toAgent->close();  // its task tells the Agent that the controller left
    } else if (options_.agent) {
        options_.agent->controllerLeft(peer->id);
    }
    auto err = peer->conn->error();
    events_.emit("closed " + std::to_string(peer->id) + (err ? " " + err->text() : ""));
}

void Relay::forwardToAgent(const std::shared_ptr<Peer>& peer, const ControllerRef& from,
                           protocol::Message m) {
    // Typed input waits for the terminal to take it; on this controller's
    // reading task it would hold up the answers to its probes, which a real
    // Relay gives whatever the Agent is doing.
    if (!peer->toAgent) {
        peer->toAgent = std::make_shared<AgentQueue>(kAgentQueue);
        go([this, id = peer->id, queue = peer->toAgent] {
            while (auto work = queue->receive(stop_.token()))
                options_.agent->handle(work->first, work->second, stop_.token());
            options_.agent->controllerLeft(id);
        });
    }
    (void)peer->toAgent->send({from, std::move(m)}, stop_.token());
}

void Relay::answerPair(Peer& peer, const protocol::Message& m) {
    PairAnswer answer;
    std::string reason;
    protocol::Value reply;
    {
        std::lock_guard lock(mu_);
        answer = answer_;
        reason = answerReason_;
    }
    auto controllerList = [&] {
        std::lock_guard lock(mu_);
        protocol::Value list = protocol::Value::array();
        int current = 0;
        for (auto& p : peers_) {
            if (!p->paired || p->conn->ended()) continue;
            ++current;
            list.push_back({{"id", p->seat}, {"nickname", p->nickname}});
        }
        int limit = seatLimit_ > 0 ? seatLimit_ : current;
        return protocol::Value{{"type", "controller_list"},
                               {"limit", limit},
                               {"current", current},
                               {"controllers", list}};
    };
    std::string code = m.getString("code");
    switch (answer) {
        case PairAnswer::InvalidCode:
            reply = {{"type", "error"}, {"msg", "invalid code"}};
            break;
        case PairAnswer::VersionMismatch:
            reply = {{"type", "error"}, {"msg", "version_mismatch"}};
            break;
        case PairAnswer::SessionFull:
            reply = controllerList();
            break;
        case PairAnswer::Kicked:
            reply = {{"type", "kicked"}, {"reason", reason}};
            break;
        case PairAnswer::Silent:
            return;
        case PairAnswer::Normal: {
            size_t paired = pairedNow();
            int seats;
            {
                std::lock_guard lock(mu_);
                seats = seatLimit_;
            }
            if (code != options_.code || codeOf(peer.serverName) != options_.code) {
                reply = {{"type", "error"}, {"msg", "invalid code"}};
            } else if (m.getString("proto_ver") != options_.protoVersion) {
                reply = {{"type", "error"}, {"msg", "version_mismatch"}};
            } else if (seats > 0 && paired >= static_cast<size_t>(seats)) {
                reply = controllerList();
            } else {
                reply = {{"type", "paired"},
                         {"code", code},
                         {"home_dir", options_.agent ? options_.agent->home() : options_.homeDir},
                         {"os", options_.os},
                         {"machine_id", options_.machineId}};
            }
            break;
        }
    }
    bool paired = reply["type"] == "paired";
    bool tools = false;
    if (paired) {
        bool terminal = true;
        if (const protocol::Value* caps = m.find("capabilities"); caps && caps->is_array()) {
            auto announced = [&](const char* name) {
                return std::any_of(caps->begin(), caps->end(),
                                   [&](const protocol::Value& c) { return c == name; });
            };
            terminal = caps->empty() || announced("pty");
            tools = announced("file.v1");
        }
        std::lock_guard lock(mu_);
        peer.paired = true;
        peer.seat = m.getString("client_id");
        peer.nickname = m.getString("nickname");
        peer.terminal = terminal;
    }
    (void)sendTo(peer, reply);
    if (paired) {
        // Counted (and reachable for the file side) only once "paired" is on
        // its way: what a test sends after waitPaired must not overtake it,
        // or the client, still pairing, would drop it.
        std::lock_guard lock(mu_);
        peer.tools = tools;
        ++pairedCount_;
        cv_.notify_all();
    }
    if (paired && options_.agent) {
        // A controller that arrives while the Agent is away learns it at once.
        if (auto [away, why] = options_.agent->offline(); away) {
            (void)sendTo(peer, {{"type", "agent_offline"}, {"reason", why}});
        }
    }
    if (reply["type"] == "kicked") {
        if (peer.control) {
            peer.control->setWriteDeadline(Clock::now() + std::chrono::seconds(2));
            (void)peer.control->flush();
        }
        peer.conn->close(0, "kicked");
    }
}

Status Relay::sendTo(Peer& peer, const protocol::Value& v) {
    auto line = protocol::encodeLine(v);
    if (!line) return fail(line.error());
    return sendLineTo(peer, *line);
}

Status Relay::sendLineTo(Peer& peer, std::string_view line) {
    std::lock_guard lock(peer.writeMu);
    if (!peer.control) return fail("the controller has not opened its control stream");
    peer.control->setWriteDeadline(Clock::now() + transport::kWriteTimeout);
    auto st = peer.control->write(line);
    // Part of a line may be queued: nothing sent after it could be read as a
    // message, so a controller that stopped reading is dropped.
    if (!st) {
        peer.conn->close(transport::kCodeControlStreamFailed,
                         transport::kReasonControlStreamFailed);
    }
    return st;
}

void Relay::sendToController(uint64_t id, const protocol::Value& v) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mu_);
        for (auto& p : peers_) {
            if (p->id == id && p->paired) peer = p;
        }
    }
    if (peer && !peer->conn->ended()) (void)sendTo(*peer, v);
}

std::vector<std::shared_ptr<Relay::Peer>> Relay::pairedPeers(bool terminalsOnly) {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Peer>> out;
    for (auto& p : peers_) {
        if (p->paired && (!terminalsOnly || p->terminal) && !p->conn->ended()) out.push_back(p);
    }
    return out;
}

std::shared_ptr<Relay::Peer> Relay::toolsPeer() {
    std::lock_guard lock(mu_);
    for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
        if ((*it)->paired && (*it)->tools && !(*it)->conn->ended()) return *it;
    }
    return nullptr;
}

void Relay::broadcast(bool terminalsOnly, const protocol::Value& v) {
    for (auto& p : pairedPeers(terminalsOnly))
        (void)sendTo(*p, v);
}

size_t Relay::sendToTools(const protocol::Value& v) {
    size_t n = 0;
    for (auto& p : pairedPeers(false)) {
        if (!p->terminal) n += sendTo(*p, v) ? 1 : 0;
    }
    return n;
}

std::array<uint8_t, 12> sourceRequest(uint64_t size) {
    std::array<uint8_t, 12> req{'S', 'R', 'C', 'E'};
    for (int i = 0; i < 8; ++i)
        req[4 + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
    return req;
}

namespace {

// sourceByte repeats every 2^17 bytes (offset * 131 every 256, offset >> 9
// every 2^17): one period computed once is copied from, so that serving a
// source stream costs the transport under test no work per byte.
constexpr size_t kSourcePeriod = size_t{1} << 17;

const std::vector<uint8_t>& sourcePattern() {
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> p(kSourcePeriod);
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = sourceByte(i);
        return p;
    }();
    return pattern;
}

}  // namespace

void Relay::serveDataStream(StreamPtr stream) {
    stream->setReadDeadline(Clock::now() + std::chrono::seconds(30));
    std::array<uint8_t, 4> prefix{};
    if (!stream->readFull(prefix)) return stream->cancel(0x101);
    const bool header = std::equal(prefix.begin(), prefix.end(), protocol::kCVDSMagic.begin());
    if (header && options_.fileServe) {
        // The request id in the header tells whose stream it is.
        protocol::CVDSBytes raw{};
        std::copy(prefix.begin(), prefix.end(), raw.begin());
        if (!stream->readFull(std::span(raw).subspan(prefix.size()))) return stream->cancel(0x101);
        auto parsed = protocol::ParseCVDSHeader(raw);
        if (parsed && options_.fileServe->owns(crypto::formatUUID(parsed->RequestID))) {
            return options_.fileServe->incoming(std::move(stream), *parsed);
        }
        if (options_.files) return options_.files->incoming(std::move(stream), raw);
        return stream->cancel(0x101);
    }
    if (header && options_.files) return options_.files->incoming(std::move(stream), prefix);
    std::vector<uint8_t> buf(256 * 1024);
    if (std::memcmp(prefix.data(), "SINK", 4) == 0) {
        uint64_t total = 0;
        for (;;) {
            stream->setReadDeadline(Clock::now() + std::chrono::seconds(30));
            auto n = stream->read(buf);
            if (!n) {
                if (!n.error().is(kEOF)) return stream->cancel(0x101);
                break;
            }
            total += *n;
        }
        stream->setWriteDeadline(Clock::now() + std::chrono::seconds(10));
        (void)stream->write(std::to_string(total) + "\n");
        (void)stream->closeWrite();
        (void)stream->flush();
        return;
    }
    if (std::memcmp(prefix.data(), "SRCE", 4) == 0) {
        std::array<uint8_t, 8> len{};
        if (!stream->readFull(len)) return stream->cancel(0x101);
        uint64_t n = 0;
        for (uint8_t b : len)
            n = (n << 8) | b;
        const auto& pattern = sourcePattern();
        for (uint64_t sent = 0; sent < n;) {
            const size_t at = static_cast<size_t>(sent % kSourcePeriod);
            size_t take = static_cast<size_t>(std::min<uint64_t>(n - sent, kSourcePeriod - at));
            stream->setWriteDeadline(Clock::now() + std::chrono::seconds(30));
            if (!stream->write({pattern.data() + at, take})) return;
            sent += take;
        }
        (void)stream->closeWrite();
        stream->setWriteDeadline(Clock::now() + std::chrono::seconds(30));
        (void)stream->flush();
        return;
    }
    for (;;) {
        stream->setReadDeadline(Clock::now() + std::chrono::seconds(30));
        if (!stream->read(buf)) return;
    }
}

Status Relay::waitPaired(size_t n, const async::Token& token) {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pairedCount_ >= n || token.done(); });
    if (pairedCount_ >= n) return {};
    return fail(async::tokenError(token));
}

Result<protocol::Message> Relay::waitMessage(std::string_view type, const async::Token& token) {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
        // Scanned from the front each time: old messages may have been dropped.
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if (it->type() == type) {
                auto m = *it;
                messages_.erase(it);
                return m;
            }
        }
        if (token.done()) return fail(async::tokenError(token));
        cv_.wait(lock);
    }
}

std::vector<std::string> Relay::serverNames() const {
    std::lock_guard lock(mu_);
    return serverNames_;
}

size_t Relay::connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

size_t Relay::sendAll(const protocol::Value& message) {
    size_t n = 0;
    for (auto& p : livePeers())
        n += sendTo(*p, message) ? 1 : 0;
    return n;
}

size_t Relay::sendLineAll(std::string_view line) {
    size_t n = 0;
    for (auto& p : livePeers())
        n += sendLineTo(*p, line) ? 1 : 0;
    return n;
}

size_t Relay::kickAll(const std::string& reason) {
    size_t n = 0;
    for (auto& p : livePeers()) {
        if (sendTo(*p, {{"type", "kicked"}, {"reason", reason}})) ++n;
        {
            std::lock_guard lock(p->writeMu);
            if (p->control) {
                p->control->setWriteDeadline(Clock::now() + std::chrono::seconds(2));
                (void)p->control->flush();
            }
        }
        p->conn->close(0, "kicked");
    }
    return n;
}

size_t Relay::dropAll(uint64_t code, const std::string& reason) {
    std::vector<std::shared_ptr<Peer>> peers = livePeers();
    for (auto& p : peers)
        p->conn->close(code, reason);
    return peers.size();
}

bool Relay::dropTools(uint64_t code, const std::string& reason) {
    auto peer = toolsPeer();
    if (!peer) return false;
    peer->conn->close(code, reason);
    return true;
}

size_t Relay::vanishAll() {
    std::vector<std::shared_ptr<Peer>> peers = livePeers();
    for (auto& p : peers)
        p->conn->abandon();
    return peers.size();
}

Result<transport::StreamPtr> Relay::openStream(const async::Token& token) {
    auto peers = livePeers();
    if (peers.empty()) return fail("no controller is connected");
    auto stream = peers.back()->conn->openStream(token);
    if (!stream) return fail(stream.error());
    return transport::StreamPtr(std::move(*stream));
}

Result<StreamReport> Relay::probeStream(std::span<const uint8_t> bytes, const async::Token& token) {
    if (bytes.empty()) return fail("a probe stream needs at least one byte to reach the client");
    auto stream = openStream(token);
    if (!stream) return fail(stream.error());
    auto& s = *stream;
    s->setWriteDeadline(Clock::now() + std::chrono::seconds(10));
    if (auto st = s->write(bytes); !st) return fail(st.error());
    StreamReport report;
    auto reset = s->waitPeerReset(token);
    if (!reset) return fail(reset.error());
    if (*reset) {
        report.resetCode = **reset;
    } else {
        report.ended = true;
    }
    // STOP_SENDING travels with the reset; give it a moment to land.
    async::CancelSource brief(token, std::chrono::milliseconds(500));
    if (auto stop = s->waitStopSending(brief.token())) report.stopSendingCode = *stop;
    return report;
}

Result<std::unique_ptr<transport::Client>> pairedClient(const Relay& relay,
                                                        const async::Token& token) {
    auto c = transport::Client::Dial(token, relay.address(), false, "",
                                     relay.certificates().fingerprint, "123456");
    if (!c) return fail(c.error());
    if (auto st = (*c)->Send(protocol::Value{
            {"type", "pair"}, {"code", "123456"}, {"proto_ver", "2.3.0"}, {"client_id", "t"}});
        !st) {
        return fail(st.error());
    }
    auto paired = (*c)->Receive();
    if (!paired) return fail(paired.error());
    if (paired->type() != "paired") {
        return fail("pairing answered " + std::string(paired->type()));
    }
    return std::move(*c);
}

}  // namespace corv::testpeer
