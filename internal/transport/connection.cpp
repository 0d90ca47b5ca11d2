// Connection: the blocking face of a connection, and the client's dial.

#include "transport/engine.hpp"

namespace corv::transport {

using detail::Conn;

Connection::Connection(std::shared_ptr<detail::Endpoint> endpoint, std::shared_ptr<Conn> conn)
    : endpoint_(std::move(endpoint)), conn_(std::move(conn)) {}

Connection::~Connection() {
    close(0, "");
    // Dropping the endpoint reference joins its I/O thread when this was the
    // last user (always so for a dialled connection).
    conn_.reset();
    endpoint_.reset();
}

Result<std::shared_ptr<Stream>> Connection::openStream(const async::Token& token) {
    Conn& c = *conn_;
    auto req = std::make_shared<detail::OpenRequest>();
    auto reg = token.onCancel([&c] {
        std::lock_guard lock(c.mu);
        c.openCv.notify_all();
    });
    std::unique_lock lock(c.mu);
    if (c.ended) return fail(*c.err);
    c.opens.push_back(req);
    // Opened on this thread, after the engine's holder if it is busy: a
    // thread hand-over to the I/O thread and back would cost more than
    // that short wait.
    detail::sendNowUnlocked(c, lock, true);
    lock.lock();
    c.openCv.wait(lock, [&] { return req->done || c.ended || token.done(); });
    if (req->stream) {
        return std::shared_ptr<Stream>(new Stream(conn_, req->stream));
    }
    if (req->error) return fail(*req->error);
    req->abandoned = true;
    if (c.ended) return fail(*c.err);
    return fail(async::tokenError(token));
}

Result<std::shared_ptr<Stream>> Connection::acceptStream(const async::Token& token) {
    Conn& c = *conn_;
    auto reg = token.onCancel([&c] {
        std::lock_guard lock(c.mu);
        c.acceptCv.notify_all();
    });
    std::unique_lock lock(c.mu);
    c.acceptCv.wait(lock, [&] { return !c.acceptq.empty() || c.ended || token.done(); });
    if (!c.acceptq.empty()) {
        auto s = c.acceptq.front();
        c.acceptq.pop_front();
        return std::shared_ptr<Stream>(new Stream(conn_, std::move(s)));
    }
    if (c.ended) return fail(*c.err);
    return fail(async::tokenError(token));
}

void Connection::close(uint64_t code, std::string_view reason) {
    Conn& c = *conn_;
    {
        std::unique_lock lock(c.mu);
        if (!c.ended) {
            if (!c.closeRequest) c.closeRequest = std::make_pair(code, std::string(reason));
            c.wakeLocked();
            // The I/O thread takes requests at once; the bound only guards
            // against a thread that was stopped underneath us.
            c.stateCv.wait_for(lock, std::chrono::seconds(10), [&] { return c.ended; });
        }
    }
    // A dialled connection has its own I/O thread, which ends with it.
    if (!endpoint_->isServer()) endpoint_->join();
}

void Connection::abandon() {
    Conn& c = *conn_;
    std::unique_lock lock(c.mu);
    if (c.ended) return;
    c.abandonRequest = true;
    c.wakeLocked();
    c.stateCv.wait_for(lock, std::chrono::seconds(10), [&] { return c.ended; });
}

bool Connection::waitEnded(const async::Token& token) const {
    Conn& c = *conn_;
    auto reg = token.onCancel([&c] {
        std::lock_guard lock(c.mu);
        c.stateCv.notify_all();
    });
    std::unique_lock lock(c.mu);
    c.stateCv.wait(lock, [&] { return c.ended || token.done(); });
    return c.ended;
}

bool Connection::ended() const {
    std::lock_guard lock(conn_->mu);
    return conn_->ended;
}

std::optional<Error> Connection::error() const {
    std::lock_guard lock(conn_->mu);
    return conn_->err;
}

std::string Connection::serverName() const {
    std::lock_guard lock(conn_->mu);
    return conn_->serverName;
}

std::string Connection::alpn() const {
    std::lock_guard lock(conn_->mu);
    return conn_->alpn;
}

platform::SocketAddress Connection::remoteAddress() const {
    return conn_->remote;
}

Result<std::unique_ptr<Connection>> dialQuic(const async::Token& token,
                                             const platform::SocketAddress& remote, TlsHooks tls,
                                             const Limits& limits, const Timeouts& timeouts) {
    auto ep = detail::Endpoint::client(remote);
    if (!ep) return fail(ep.error());
    auto conn = (*ep)->newConn({std::move(tls), limits, timeouts, remote, nullptr});
    if (!conn) return fail(conn.error());
    (*ep)->start();
    std::unique_ptr<Connection> result(new Connection(*ep, *conn));
    Conn& c = **conn;
    {
        auto reg = token.onCancel([&c] {
            std::lock_guard lock(c.mu);
            c.stateCv.notify_all();
        });
        std::unique_lock lock(c.mu);
        c.stateCv.wait(lock, [&] { return c.handshakeCompleted || c.ended || token.done(); });
        if (c.ended) return fail(*c.err);
        if (!c.handshakeCompleted) {
            lock.unlock();
            result->close(0, "");
            return fail(async::tokenError(token));
        }
    }
    return result;
}

}  // namespace corv::transport
