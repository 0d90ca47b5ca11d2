#include "resourcesideband/client.hpp"

#include "async/select.hpp"

namespace corv::resourcesideband {

namespace {

using namespace std::chrono;

constexpr auto kHandshakeLimit = seconds(5);
// The Agent answers the keep-alive every 2 seconds, so 8 seconds without a
// frame means the session is gone.
constexpr auto kReadLimit = seconds(8);
constexpr auto kWriteLimit = seconds(5);
constexpr auto kRequestTime = seconds(5);
constexpr auto kKeepAliveEvery = seconds(2);
constexpr auto kKeepAliveLimit = seconds(3);
constexpr std::string_view kPTYRoute = "pty-route.v1";

bool ordered(const std::string& op) {
    return op == "output" || op == "grid" || op == "exit";
}

// Milliseconds since 1970 of the sooner of 5 seconds from now and the
// token's deadline.
std::string requestDeadline(const async::Token& token) {
    auto at = system_clock::now() + kRequestTime;
    if (auto d = token.deadline()) {
        auto tokenAt =
            system_clock::now() + duration_cast<system_clock::duration>(*d - async::Clock::now());
        at = std::min(at, tokenAt);
    }
    return std::to_string(duration_cast<milliseconds>(at.time_since_epoch()).count());
}

}  // namespace

Client::Client(std::shared_ptr<controller::Conn> conn, std::string sid)
    : conn_(std::move(conn)),
      tunnel_(std::move(sid), [c = conn_.get()](const protocol::Message& m) -> Status {
          if (c->AgentOffline().first) return corv::fail(kAgentOffline);
          return c->Send(m);
      }) {}

Client::~Client() {
    Close();
}

Result<std::shared_ptr<Client>> Client::Dial(const async::Token& token, controller::Options options,
                                             const Credential& credential,
                                             const controller::Dialer& dialer) {
    auto config = credential.tlsConfig();
    if (!config) return fail(config.error());
    if (options.Identity.Seat.empty())
        options.Identity = controller::Identity{credential.Resource, credential.Seat()};
    options.Capabilities = {std::string(kALPN), std::string(kPTYRoute)};
    auto conn = controller::Conn::Dial(token, dialer, options);
    if (!conn) return fail(conn.error());
    if ((*conn)->Paired().MachineID != credential.Agent) {
        (*conn)->Close();
        return fail(kAgentIdentityMismatch);
    }

    auto client = std::make_shared<Client>(*conn, randomID());
    Client& c = *client;
    if (auto st = c.tasks_.start([&c](const async::Token& t) { c.serve(t); }); !st)
        return fail(st.error());

    // Handshake and welcome: the token's end or 5 seconds, whichever is first.
    auto handshakeDone = [&]() -> Status {
        async::CancelSource bounded(token, kHandshakeLimit);
        auto stop = bounded.token().onCancel(
            [&c, t = bounded.token()] { c.failWith(async::tokenError(t)); });
        const auto until = Tunnel::Clock::now() + kHandshakeLimit;
        c.tunnel_.setReadDeadline(until);
        c.tunnel_.setWriteDeadline(until);
        auto tls = crypto::TlsStream::make(
            std::move(*config),
            crypto::TlsCarrier{[&c](std::span<uint8_t> b) { return c.tunnel_.read(b); },
                               [&c](std::span<const uint8_t> b) { return c.tunnel_.write(b); }});
        if (!tls) return fail(tls.error());
        c.tls_ = std::move(*tls);
        if (auto st = c.tls_->handshake(); !st) return st;
        c.reader_ =
            std::make_unique<FrameReader>([&c](std::span<uint8_t> b) { return c.tls_->read(b); });
        auto welcome = c.reader_->next();
        if (!welcome) return fail(welcome.error());
        if (welcome->Op != "welcome" || welcome->Capability != kALPN ||
            welcome->Agent != credential.Agent || welcome->Group != credential.Group ||
            welcome->Resource != credential.Resource) {
            return fail(kIdentityMismatch);
        }
        c.welcome_ = std::move(*welcome);
        return {};
    }();
    if (!handshakeDone) {
        // What ended the client first (the token, the carrier, the Agent
        // going away) says more than the handshake's broken read.
        c.failWith(handshakeDone.error());
        return fail(*c.Err());
    }
    c.tunnel_.setReadDeadline(std::nullopt);
    c.tunnel_.setWriteDeadline(std::nullopt);
    if (auto st = c.tasks_.go([&c] { c.readLoop(); }); !st) return fail(st.error());
    if (!credential.Invitation) {
        if (auto st = c.tasks_.start([&c](const async::Token& t) { c.keepAlive(t); }); !st)
            return fail(st.error());
    }
    return client;
}

void Client::serve(const async::Token& token) {
    auto why = conn_->Serve(token, [this](const protocol::Message& m) {
        const auto type = m.type();
        if (type == "cr1_tls") {
            const auto* sid = m.find("sid");
            if (sid == nullptr || !sid->is_string() || sid->get<std::string>() != tunnel_.sid())
                return;
            if (!tunnel_.feed(m.getText("data"))) failWith(Error(kCarrierBacklog));
        } else if (type == "agent_offline") {
            failWith(Error(kAgentOffline));
        }
    });
    failWith(std::move(why));
}

void Client::readLoop() {
    for (;;) {
        tunnel_.setReadDeadline(Tunnel::Clock::now() + kReadLimit);
        auto f = reader_->next();
        if (!f) return failWith(f.error());
        if (f->Op == "result") {
            handleResult(std::move(*f));
            continue;
        }
        if (ordered(f->Op) && !acceptOrdered(*f)) {
            if (ended()) return;
            continue;
        }
        if (f->Op == "gap") {
            std::lock_guard lock(mu_);
            streams_.erase(f->Incarnation);
        }
        const std::string op = f->Op;
        if (ended()) return;
        if (!events_.trySend(std::move(*f))) return failWith(Error(kConsumerBacklog));
        if (op == "replaced") return failWith(Error(kReplaced));
        if (op == "revoked") return failWith(Error(kRevoked));
    }
}

void Client::handleResult(Frame f) {
    std::shared_ptr<async::Channel<Frame>> waiting;
    {
        std::lock_guard lock(mu_);
        if (f.Error.empty()) {
            if (f.Action == "join") {
                streams_[f.Incarnation] = parseCounter(f.Cursor).value_or(0);
            } else if (f.Action == "leave") {
                streams_.erase(f.Incarnation);
            }
        }
        if (auto it = pending_.find(f.ID); it != pending_.end()) waiting = it->second;
    }
    // A second result for the same id finds the slot full and is dropped.
    if (waiting) waiting->trySend(std::move(f));
}

bool Client::acceptOrdered(const Frame& f) {
    {
        std::lock_guard lock(mu_);
        auto it = streams_.find(f.Incarnation);
        if (it == streams_.end()) return false;
        const uint64_t last = it->second;
        auto seq = parseCounter(f.Seq);
        if (seq && *seq <= last) return false;  // seen already
        if (seq && last != UINT64_MAX && *seq == last + 1) {
            it->second = *seq;
            return true;
        }
    }
    failWith(Error(kOutputGap));
    return false;
}

void Client::keepAlive(const async::Token& token) {
    while (!done_.waitUntil(async::Clock::now() + kKeepAliveEvery)) {
        async::CancelSource bounded(token, kKeepAliveLimit);
        Frame ping;
        ping.Op = "ping";
        if (auto r = Request(bounded.token(), std::move(ping)); !r) return failWith(r.error());
    }
}

Result<Frame> Client::Request(const async::Token& token, Frame frame) {
    if (token.done()) return fail(async::tokenError(token));
    if (frame.ID.empty()) frame.ID = randomID();
    frame.Generation = welcome_.Generation;
    if (frame.Deadline.empty()) frame.Deadline = requestDeadline(token);

    auto slot = std::make_shared<async::Channel<Frame>>(1);
    {
        std::lock_guard lock(mu_);
        if (pending_.size() >= kMaxPending) return fail(kRequestLimit);
        if (pending_.contains(frame.ID)) return fail(kRequestInFlight);
        pending_.emplace(frame.ID, slot);
    }
    struct Unregister {
        Client& c;
        const std::string& id;
        ~Unregister() {
            std::lock_guard lock(c.mu_);
            c.pending_.erase(id);
        }
    } unregister{*this, frame.ID};

    {
        std::lock_guard writing(writeMu_);
        if (ended()) return fail(*Err());
        tunnel_.setWriteDeadline(Tunnel::Clock::now() + kWriteLimit);
        auto line = frameLine(frame);
        Status written = line ? tls_->write(crypto::asBytes(*line)) : Status(fail(line.error()));
        if (!written) {
            failWith(written.error());
            return fail(written.error());
        }
    }

    std::optional<Result<Frame>> outcome;
    async::Select select;
    select.receive<Frame>(*slot, [&](Result<Frame> r) { outcome = std::move(r); });
    select.event(done_, [] {});
    auto which = select.wait(token);
    if (!which) return fail(which.error());
    if (!outcome || !*outcome) return fail(*Err());
    Frame& result = **outcome;
    if (!result.Error.empty()) {
        std::string text = result.Error;
        return fail(Error::with(kResultError, std::move(result), std::move(text)));
    }
    return std::move(result);
}

std::optional<Error> Client::Err() const {
    std::lock_guard lock(mu_);
    return err_;
}

void Client::failWith(Error e) {
    std::call_once(once_, [&] {
        {
            std::lock_guard lock(mu_);
            err_ = std::move(e);
        }
        done_.set();
        tunnel_.close();
        conn_->Close();
    });
}

void Client::Close() {
    failWith(Error(kConnectionClosed));
    tasks_.close();
}

}  // namespace corv::resourcesideband
