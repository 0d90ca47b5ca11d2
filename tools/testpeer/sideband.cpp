#include "sideband.hpp"

#include <algorithm>

#include "crypto/tls_stream.hpp"
#include "crypto/x509.hpp"
#include "resourcesideband/tunnel.hpp"

namespace corv::testpeer {

namespace rs = resourcesideband;
using namespace std::chrono;

struct Sideband::Session {
    uint64_t controller = 0;
    std::unique_ptr<rs::Tunnel> tunnel;
    std::unique_ptr<crypto::TlsStream> tls;
    std::mutex writeMu;
    bool welcomed = false;  // under Sideband::mu_
};

namespace {

bool validSid(const std::string& sid) {
    return sid.size() == 32 && sid.find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr auto kHandshakeLimit = seconds(5);

}  // namespace

Sideband::Sideband(rs::Store store, SidebandOptions options)
    : options_(std::move(options)), store_(std::move(store)) {}

std::shared_ptr<Sideband> Sideband::Start(rs::Store store, SidebandOptions options) {
    return std::shared_ptr<Sideband>(new Sideband(std::move(store), std::move(options)));
}

Sideband::~Sideband() {
    {
        std::lock_guard lock(mu_);
        for (auto& [key, s] : sessions_)
            s->tunnel->close();
    }
    tasks_.close();
}

void Sideband::attach(AgentLink* link) {
    std::lock_guard lock(linkMu_);
    link_ = link;
}

void Sideband::detach() {
    std::lock_guard lock(linkMu_);
    link_ = nullptr;
}

void Sideband::handle(uint64_t controller, const protocol::Message& m) {
    const std::string sid = m.getText("sid");
    if (!validSid(sid)) return;
    std::shared_ptr<Session> s;
    bool fresh = false;
    {
        std::lock_guard lock(mu_);
        auto& slot = sessions_[{controller, sid}];
        if (!slot) {
            slot = std::make_shared<Session>();
            slot->controller = controller;
            slot->tunnel = std::make_unique<rs::Tunnel>(
                sid, [this, controller](const protocol::Message& out) -> Status {
                    std::lock_guard linkLock(linkMu_);
                    if (link_ == nullptr) return fail("no link to the controllers");
                    link_->send(controller, out.value());
                    return {};
                });
            fresh = true;
        }
        s = slot;
    }
    if (fresh) (void)tasks_.go([this, s] { serve(s); });
    if (!s->tunnel->feed(m.getText("data"))) s->tunnel->close();
}

void Sideband::controllerLeft(uint64_t controller) {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->first.first == controller) {
            it->second->tunnel->close();
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

Status Sideband::writeTo(Session& s, const std::string& line) {
    std::lock_guard lock(s.writeMu);
    return s.tls->write(crypto::asBytes(line));
}

void Sideband::serve(const std::shared_ptr<Session>& s) {
    auto stop = [&](const std::string& why) {
        events_.emit("sideband closed " + why);
        s->tunnel->close();
    };
    rs::Store store = this->store();
    auto ca = crypto::Certificate::fromDER(store.CA);
    auto cert = crypto::Certificate::fromDER(store.ServerCertificate);
    auto key = crypto::PrivateKey::fromPKCS8(store.ServerKey);
    if (!ca || !cert || !key) return stop("bad store");
    auto keyPEM = key->pkcs8PEM();
    if (!keyPEM) return stop("bad store");
    const auto until = rs::Tunnel::Clock::now() + kHandshakeLimit;
    s->tunnel->setReadDeadline(until);
    s->tunnel->setWriteDeadline(until);
    rs::Tunnel& t = *s->tunnel;
    auto tls = crypto::TlsStream::make(
        crypto::TlsStreamConfig{.server = true,
                                .certificatePEM = cert->pem(),
                                .keyPEM = *keyPEM,
                                .trustedCA = *ca,
                                .serverName = "",
                                .alpn = std::string(rs::kALPN)},
        crypto::TlsCarrier{[&t](std::span<uint8_t> b) { return t.read(b); },
                           [&t](std::span<const uint8_t> b) { return t.write(b); }});
    if (!tls) return stop(tls.error().text());
    s->tls = std::move(*tls);
    if (auto st = s->tls->handshake(); !st) return stop("handshake: " + st.error().text());

    const std::string fp = rs::fingerprint(s->tls->peerCertificate());
    std::optional<rs::Member> member;
    {
        std::lock_guard lock(mu_);
        if (auto it = store_.Members.find(fp); it != store_.Members.end()) member = it->second;
    }
    if (!member || member->Revoked || member->Expires < system_clock::now())
        return stop("not a member");

    rs::Frame welcome;
    welcome.Op = "welcome";
    welcome.Capability = rs::kALPN;
    welcome.Agent = store.Agent;
    welcome.Group = member->Group;
    welcome.Resource = member->Resource;
    welcome.Generation = options_.generation;
    {
        // Counted as welcomed before the welcome can arrive, so that a test
        // that saw it can send to this session at once.
        std::lock_guard writing(s->writeMu);
        {
            std::lock_guard lock(mu_);
            s->welcomed = true;
        }
        if (auto st = s->tls->write(crypto::asBytes(*rs::frameLine(welcome))); !st)
            return stop(st.error().text());
    }
    s->tunnel->setReadDeadline(std::nullopt);
    s->tunnel->setWriteDeadline(std::nullopt);
    events_.emit("sideband welcome " + member->Resource);

    rs::FrameReader reader([&](std::span<uint8_t> b) { return s->tls->read(b); });
    for (;;) {
        auto request = reader.next();
        if (!request) return stop(request.error().text());
        {
            std::lock_guard lock(mu_);
            requests_.push_back(*request);
            changed_.notify_all();
        }
        events_.emit("sideband request " + request->Op);
        if (request->Op == options_.unanswered) continue;
        auto result = answer(*request, *member);
        auto line = rs::frameLine(result);
        if (!line) return stop(line.error().text());
        if (auto st = writeTo(*s, *line); !st) return stop(st.error().text());
    }
}

rs::Frame Sideband::answer(const rs::Frame& request, const rs::Member& member) {
    rs::Frame result;
    result.Op = "result";
    result.ID = request.ID;
    result.Action = request.Op;
    const std::string& op = request.Op;
    if (op == "ping" || op == "list") return result;
    if (op == "join") {
        result.Incarnation = request.Incarnation.empty() ? "inc-1" : request.Incarnation;
        result.Cursor = options_.cursor;
        return result;
    }
    if (op == "invite" || op == "enroll") {
        if (!member.Admin) {
            result.Error = "forbidden";
            return result;
        }
        std::lock_guard lock(mu_);
        auto cred =
            store_.issue(request.Group.empty() ? member.Group : request.Group, request.Resource,
                         /*admin=*/false, op == "invite", system_clock::now() + hours(24));
        if (!cred) {
            result.Error = cred.error().text();
        } else {
            result.Credential = std::move(*cred);
        }
        return result;
    }
    result.Error = "unsupported_op";
    return result;
}

std::vector<std::shared_ptr<Sideband::Session>> Sideband::welcomed() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& [key, s] : sessions_)
        if (s->welcomed) out.push_back(s);
    return out;
}

size_t Sideband::sendLine(const std::string& line) {
    size_t n = 0;
    for (const auto& s : welcomed())
        n += writeTo(*s, line + "\n") ? 1 : 0;
    return n;
}

size_t Sideband::sendCarrier(const std::string& data) {
    size_t n = 0;
    for (const auto& s : welcomed()) {
        std::lock_guard lock(linkMu_);
        if (link_ == nullptr) break;
        link_->send(s->controller,
                    {{"type", "cr1_tls"}, {"sid", s->tunnel->sid()}, {"data", data}});
        ++n;
    }
    return n;
}

size_t Sideband::sendFrame(const rs::Frame& frame) {
    return sendLine(rs::encodeFrame(frame));
}

Result<rs::Frame> Sideband::waitRequest(std::string_view op, const async::Token& token) {
    auto wake = token.onCancel([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
        auto it = std::find_if(requests_.begin(), requests_.end(),
                               [&](const rs::Frame& f) { return f.Op == op; });
        if (it != requests_.end()) {
            rs::Frame f = std::move(*it);
            requests_.erase(it);
            return f;
        }
        if (token.done()) return fail(async::tokenError(token));
        changed_.wait(lock);
    }
}

rs::Store Sideband::store() const {
    std::lock_guard lock(mu_);
    return store_;
}

}  // namespace corv::testpeer
