#pragma once
// A QUIC engine on ngtcp2 and GnuTLS. Each endpoint (a UDP socket) has an
// I/O thread that reads datagrams, runs the timers and writes packets, and
// one lock under which every ngtcp2 call is made. Other threads see
// connections and streams as blocking objects with deadlines. To spare a
// hand-over between threads on every message, a writer sends its data
// itself when the lock is free (else it queues it and wakes the I/O thread),
// and a reader waiting for data watches the socket in the I/O thread's place
// and takes in what arrives. An idle endpoint sleeps in one wait bounded by
// the connections' next timer, which other threads can move without waking
// it.
//
// The same engine serves both roles: the client dials out, and a listener
// (used by the test peer) accepts connections on a bound socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "async/token.hpp"
#include "errors/error.hpp"
#include "platform/udp.hpp"

// The two library types that the session hooks below pass, declared as the
// libraries do: their headers bring the system's socket headers with them,
// which belong only in the files that call the libraries.
extern "C" {
typedef struct gnutls_session_int* gnutls_session_t;
struct ngtcp2_crypto_conn_ref;
}

namespace corv::transport {

using Clock = std::chrono::steady_clock;

// A stream that the peer reset (RESET_STREAM) or asked us to stop writing
// (STOP_SENDING), or that this side cancelled. Carried as a payload of the
// errors of kStreamCanceled.
struct StreamCanceled {
    uint64_t code = 0;
    bool remote = false;
};
inline const Kind kStreamCanceled{"stream canceled"};

// How a connection ended, carried as a payload of its error.
struct ConnectionClosed {
    bool remote = false;       // the peer closed it
    bool application = false;  // with an application code (else a transport code)
    uint64_t code = 0;
    std::string reason;
};
inline const Kind kConnectionClosed{"connection closed"};
// The connection saw no traffic for its idle timeout, or the handshake did
// not complete in time. Also counts as kTimeout.
inline const Kind kIdleTimeout{"timeout: no recent network activity"};
inline const Kind kHandshakeTimeout{"timeout: handshake did not complete in time"};
// The server's system answered during the handshake that nothing listens on
// its port. Such answers are not authenticated, so once the handshake is done
// they are ignored: a forged one must not cut a working connection.
inline const Kind kConnectionRefused{"connection refused"};

// Window sizes and limits of every connection of this engine. The windows
// start at the initial values and grow with the measured consumption rate up
// to the maxima, so that one stream can fill a fast path without every idle
// stream holding megabytes.
struct Limits {
    uint64_t initialStreamWindow = 1 << 20;
    uint64_t maxStreamWindow = 16 << 20;
    uint64_t initialConnectionWindow = 2 << 20;
    uint64_t maxConnectionWindow = 24 << 20;
    uint64_t maxIncomingStreams = 100;
    // Bytes a writer may queue on one stream before it waits for the I/O
    // thread to hand them to the connection.
    size_t streamSendBuffer = 2 << 20;
};

struct Timeouts {
    std::chrono::nanoseconds idle = std::chrono::seconds(90);
    std::chrono::nanoseconds keepAlive = std::chrono::seconds(30);
    std::chrono::nanoseconds handshake = std::chrono::seconds(10);
};

// What the engine asks of the layer that owns TLS. All three run while the
// engine makes its ngtcp2 calls, on whichever thread makes them.
struct TlsHooks {
    // A configured session for a new connection (ngtcp2's GnuTLS glue already
    // applied), whose session pointer is `ref`. The engine deinitialises it.
    std::function<Result<gnutls_session_t>(ngtcp2_crypto_conn_ref* ref)> makeSession;
    // Checks the peer's certificates during the handshake; an error aborts
    // the handshake and becomes the connection's error. May be empty.
    std::function<Status(gnutls_session_t)> verifyPeer;
    // Runs when the handshake has completed; an error closes the connection.
    std::function<Status(gnutls_session_t)> onHandshake;
};

namespace detail {
struct StreamState;
struct Conn;
class Endpoint;
}  // namespace detail

// One bidirectional stream. Reads and writes block, bounded by the stream's
// deadlines; any number of threads may hold the stream, one reading and one
// writing at a time. Dropping the last handle cancels whatever direction is
// still open with code 0.
class Stream {
  public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int64_t id() const { return id_; }

    // Up to buf.size() bytes, at least one; kEOF once the peer's data ended;
    // kTimeout after the read deadline; kStreamCanceled after a reset.
    // With `atLeast`, waits until that many bytes (at most buf.size()) are
    // at hand, unless the stream's data ends, the deadline passes, or the
    // connection holds much unread data: a bulk reader then wakes once for
    // a batch instead of for every few datagrams. The peer must be going to
    // send that many bytes without waiting for this side.
    Result<size_t> read(std::span<uint8_t> buf, size_t atLeast = 1);
    // Exactly buf.size() bytes unless it fails; kEOF at the end of the data.
    Status readFull(std::span<uint8_t> buf);
    // Queues all of `data` for sending; waits while the send buffer is full,
    // bounded by the write deadline. Part of the data may have been queued
    // when it fails.
    Status write(std::span<const uint8_t> data);
    Status write(std::string_view data) {
        return write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }
    // Ends this side's data after what is queued (FIN).
    Status closeWrite();
    // write(data) and then closeWrite(), sent together: a short message and
    // its end then go out in one packet.
    Status writeLast(std::span<const uint8_t> data);
    // Waits until everything written has been acknowledged by the peer, or
    // the write side was reset; bounded by the write deadline.
    Status flush();

    // STOP_SENDING: the peer should stop; reads fail from now on.
    void cancelRead(uint64_t code);
    // RESET_STREAM: abandons unsent data; writes fail from now on.
    void cancelWrite(uint64_t code);
    void cancel(uint64_t code);

    // Waits until the peer has reset this stream's incoming side or ended it
    // (after the data was read), or the token ends. Returns the peer's reset
    // code, or nullopt when it ended with FIN; kStreamCanceled when this side
    // stopped reading first.
    Result<std::optional<uint64_t>> waitPeerReset(const async::Token& token);
    // Waits until the peer asked this side to stop sending (STOP_SENDING) and
    // returns its code.
    Result<uint64_t> waitStopSending(const async::Token& token);

    // No deadline: wait without bound.
    void setReadDeadline(std::optional<Clock::time_point> when);
    void setWriteDeadline(std::optional<Clock::time_point> when);
    void setDeadline(std::optional<Clock::time_point> when) {
        setReadDeadline(when);
        setWriteDeadline(when);
    }

  private:
    friend class Connection;
    Stream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> state);
    Status send(std::span<const uint8_t> data, bool last);

    std::shared_ptr<detail::Conn> conn_;
    std::shared_ptr<detail::StreamState> state_;
    int64_t id_;
};

// One QUIC connection. Its operations are safe from any thread. Destroying
// the last handle of a client connection closes it and joins its I/O thread.
class Connection {
  public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A new bidirectional stream; waits while the peer's stream limit is
    // reached, until the token ends.
    Result<std::shared_ptr<Stream>> openStream(const async::Token& token);
    // The next stream the peer opened; waits until one arrives, the
    // connection ends, or the token ends.
    Result<std::shared_ptr<Stream>> acceptStream(const async::Token& token);

    // Closes with an application code and reason (CONNECTION_CLOSE) and waits
    // until the close has been sent. Harmless when repeated or already ended.
    void close(uint64_t code, std::string_view reason);
    // Ends the connection without telling the peer: for tests of a peer that
    // vanishes.
    void abandon();

    // Waits until the connection ended or the token ends; true when ended.
    bool waitEnded(const async::Token& token) const;
    bool ended() const;
    // Why the connection ended, nullopt while it is live.
    std::optional<Error> error() const;

    // The TLS server name the client asked for (server side), and the
    // negotiated application protocol; both empty before the handshake.
    std::string serverName() const;
    std::string alpn() const;
    platform::SocketAddress remoteAddress() const;

  private:
    friend class Listener;
    friend Result<std::unique_ptr<Connection>> dialQuic(const async::Token&,
                                                        const platform::SocketAddress&, TlsHooks,
                                                        const Limits&, const Timeouts&);
    Connection(std::shared_ptr<detail::Endpoint> endpoint, std::shared_ptr<detail::Conn> conn);

    std::shared_ptr<detail::Endpoint> endpoint_;
    std::shared_ptr<detail::Conn> conn_;
};

// Opens a connection to `remote` and waits for its handshake, bounded by the
// token and the handshake timeout. The connection has its own socket and I/O
// thread.
Result<std::unique_ptr<Connection>> dialQuic(const async::Token& token,
                                             const platform::SocketAddress& remote, TlsHooks tls,
                                             const Limits& limits = {},
                                             const Timeouts& timeouts = {});

// Accepts connections on a bound UDP socket. Connections are handed out after
// their handshake completed. Destroying the listener closes the connections
// it has not handed out; handed-out connections live on until their handles
// are dropped.
class Listener {
  public:
    static Result<std::unique_ptr<Listener>> listen(const platform::SocketAddress& local,
                                                    TlsHooks tls, const Limits& limits = {},
                                                    const Timeouts& timeouts = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    platform::SocketAddress localAddress() const;
    Result<std::unique_ptr<Connection>> accept(const async::Token& token);
    // Stops accepting; accept returns kClosed from now on.
    void close();

  private:
    explicit Listener(std::shared_ptr<detail::Endpoint> endpoint);
    std::shared_ptr<detail::Endpoint> endpoint_;
};

}  // namespace corv::transport
