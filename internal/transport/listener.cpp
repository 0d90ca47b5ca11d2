// The server side of the engine, which only the test peer uses: a bound
// socket whose datagrams are routed to their connection by connection id,
// new connections made from a client's first packet, and the queue of
// connections whose handshake completed.

#include "transport/engine.hpp"

namespace corv::transport::detail {

Result<std::shared_ptr<Endpoint>> Endpoint::server(const platform::SocketAddress& local,
                                                   TlsHooks tls, const Limits& limits,
                                                   const Timeouts& timeouts) {
    auto ep = open(platform::UdpSocket::bind(local));
    if (!ep) return ep;
    (*ep)->isServer_ = true;
    (*ep)->serverTls_ = std::move(tls);
    (*ep)->serverLimits_ = limits;
    (*ep)->serverTimeouts_ = timeouts;
    (*ep)->listening_ = true;
    return ep;
}

std::shared_ptr<Conn> Endpoint::routeDatagram(std::span<const uint8_t> data,
                                              const platform::SocketAddress& from) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
    if (rv != 0) return nullptr;
    std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = byCid_.find(key); it != byCid_.end()) {
        return it->second->conn != nullptr ? it->second : nullptr;
    }
    {
        std::lock_guard lock(acceptMu_);
        if (!listening_) return nullptr;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
    auto c = newConn({serverTls_, serverLimits_, serverTimeouts_, from, &hd});
    return c ? *c : nullptr;
}

void Endpoint::routeCid(Conn& c, std::string key) {
    c.cids.push_back(key);
    byCid_[std::move(key)] = c.self.lock();
}

void Endpoint::unrouteCid(Conn& c, const std::string& key) {
    byCid_.erase(key);
    std::erase(c.cids, key);
}

void Endpoint::handOut(Conn& c) {
    c.handedOut = true;
    std::lock_guard lock(acceptMu_);
    if (listening_) {
        ready_.push_back(c.self.lock());
        acceptCv_.notify_all();
    } else {
        std::lock_guard clock(c.mu);
        c.closeRequest = std::make_pair(uint64_t{0}, std::string());
    }
}

Result<std::shared_ptr<Conn>> Endpoint::accept(const async::Token& token) {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(acceptMu_);
        acceptCv_.notify_all();
    });
    std::unique_lock lock(acceptMu_);
    for (;;) {
        while (!ready_.empty()) {
            auto c = ready_.front();
            ready_.pop_front();
            std::lock_guard clock(c->mu);
            if (!c->ended) return c;
        }
        if (!listening_) return fail(kClosed);
        if (token.done()) return fail(async::tokenError(token));
        acceptCv_.wait(lock);
    }
}

void Endpoint::stopListening() {
    std::deque<std::shared_ptr<Conn>> left;
    {
        std::lock_guard lock(acceptMu_);
        listening_ = false;
        left.swap(ready_);
        acceptCv_.notify_all();
    }
    for (auto& c : left) {
        std::lock_guard lock(c->mu);
        if (c->ended) continue;
        c->closeRequest = std::make_pair(uint64_t{0}, std::string());
        c->wakeLocked();
    }
}

}  // namespace corv::transport::detail

namespace corv::transport {

Listener::Listener(std::shared_ptr<detail::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

Result<std::unique_ptr<Listener>> Listener::listen(const platform::SocketAddress& local,
                                                   TlsHooks tls, const Limits& limits,
                                                   const Timeouts& timeouts) {
    auto ep = detail::Endpoint::server(local, std::move(tls), limits, timeouts);
    if (!ep) return fail(ep.error());
    (*ep)->start();
    return std::unique_ptr<Listener>(new Listener(*ep));
}

Listener::~Listener() {
    close();
    endpoint_.reset();
}

platform::SocketAddress Listener::localAddress() const {
    return endpoint_->localAddress();
}

Result<std::unique_ptr<Connection>> Listener::accept(const async::Token& token) {
    auto c = endpoint_->accept(token);
    if (!c) return fail(c.error());
    return std::unique_ptr<Connection>(new Connection(endpoint_, *c));
}

void Listener::close() {
    endpoint_->stopListening();
}

}  // namespace corv::transport
