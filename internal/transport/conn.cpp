// A connection's engine side: how it is built, the requests other threads
// queue on it, and the events ngtcp2 reports about it.

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include "transport/engine.hpp"

namespace corv::transport::detail {

void randomFill(uint8_t* p, size_t n) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) {
        // The random source of GnuTLS does not fail once the library is up;
        // a zero fill would still be a valid (if guessable) identifier.
        std::memset(p, 0, n);
    }
}

void notifyReader(Endpoint* endpoint, StreamState& s) {
    s.readCv.notify_all();
    if (s.pollingReader.load() && endpoint != nullptr) endpoint->wakeReaderPoll();
}

void notifyReader(Conn& c, StreamState& s) {
    notifyReader(c.endpoint, s);
}

void Conn::wakeLocked() {
    if (endpoint != nullptr) endpoint->wake();
}

void Conn::queueSendLocked(const std::shared_ptr<StreamState>& s, bool wake) {
    if (s->queued || s->blocked || s->closed || !s->hasUnsent()) return;
    s->queued = true;
    pendingSend.push_back(s);
    if (wake) wakeLocked();
}

void Conn::queueShutdownLocked(int64_t id, ShutdownHow how, uint64_t code, bool wake) {
    shutdowns.push_back({id, how, code});
    if (wake) wakeLocked();
}

bool Conn::dropReceivedLocked(StreamState& s, bool wake) {
    const uint64_t credit = s.recvBuffered + s.unreportedConsumed;
    if (credit > 0) {
        connCredit += credit;
        s.unreportedConsumed = 0;
        if (wake) wakeLocked();
    }
    s.recv.clear();
    s.spareBlocks.clear();
    s.recvHead = 0;
    recvUnread -= s.recvBuffered;
    s.recvBuffered = 0;
    return credit > 0;
}

// Construction ---------------------------------------------------------------

Result<std::shared_ptr<Conn>> Endpoint::newConn(ConnSetup setup) {
    const bool server = setup.hd != nullptr;
    auto c = std::make_shared<Conn>();
    c->server = server;
    c->tls = std::move(setup.tls);
    c->limits = setup.limits;
    c->timeouts = setup.timeouts;
    c->local = local_;
    c->remote = setup.remote;
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Conn*>(ref->user_data)->conn;
    };
    c->ref.user_data = c.get();
    c->endpoint = this;
    c->owner = weak_from_this();
    c->self = c;
    conns_.push_back(c);

    // A client picks both ids; a server answers to the client's.
    ngtcp2_cid dcid, scid;
    uint8_t buf[kCidLen];
    if (server) {
        dcid = setup.hd->scid;
    } else {
        randomFill(buf, kCidLen);
        ngtcp2_cid_init(&dcid, buf, kCidLen);
    }
    randomFill(buf, kCidLen);
    ngtcp2_cid_init(&scid, buf, kCidLen);
    auto conn = createNgtcp2(*c, &dcid, &scid, setup.hd);
    if (!conn) {
        conns_.pop_back();
        return fail(conn.error());
    }
    c->conn = *conn;
    auto session = c->tls.makeSession(&c->ref);
    if (!session) {
        ngtcp2_conn_del(c->conn);
        c->conn = nullptr;
        conns_.pop_back();
        return fail(session.error());
    }
    c->session = *session;
    if (c->tls.verifyPeer) gnutls_session_set_verify_function(c->session, verifyPeerCallback);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                       static_cast<uint64_t>(c->timeouts.keepAlive.count()));
    if (server) {
        routeCid(*c, std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
        routeCid(*c, std::string(reinterpret_cast<const char*>(setup.hd->dcid.data),
                                 setup.hd->dcid.datalen));
    }
    return c;
}

Result<ngtcp2_conn*> Endpoint::createNgtcp2(Conn& c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                            const ngtcp2_pkt_hd* hd) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowNs();
    settings.handshake_timeout = static_cast<uint64_t>(c.timeouts.handshake.count());
    settings.max_window = c.limits.maxConnectionWindow;
    settings.max_stream_window = c.limits.maxStreamWindow;
    if (hd != nullptr) settings.token = hd->token;
    // Packet size, path-MTU probing and congestion control are the
    // library's on every path: a standard server reads Initials into
    // buffers sized for the common path, and BBR carried 30-60% less than
    // Cubic across a 1500-byte one.

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = c.limits.initialStreamWindow;
    params.initial_max_stream_data_bidi_remote = c.limits.initialStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = c.limits.initialConnectionWindow;
    params.initial_max_streams_bidi = c.limits.maxIncomingStreams;
    c.remoteStreamsAllowed = c.limits.maxIncomingStreams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<uint64_t>(c.timeouts.idle.count());
    params.active_connection_id_limit = 4;

    ngtcp2_path path{};
    path.local.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(c.local.data()));
    path.local.addrlen = c.local.size();
    path.remote.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(c.remote.data()));
    path.remote.addrlen = c.remote.size();

    ngtcp2_callbacks cb = makeCallbacks(c.server);
    ngtcp2_conn* conn = nullptr;
    int rv;
    if (c.server) {
        params.original_dcid = hd->dcid;
        params.stateless_reset_token_present = 1;
        randomFill(params.stateless_reset_token, sizeof params.stateless_reset_token);
        rv = ngtcp2_conn_server_new(&conn, dcid, scid, &path, hd->version, &cb, &settings, &params,
                                    nullptr, &c);
    } else {
        rv = ngtcp2_conn_client_new(&conn, dcid, scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                    &params, nullptr, &c);
    }
    if (rv != 0) return fail(std::string("QUIC connection setup: ") + ngtcp2_strerror(rv));
    return conn;
}

// Requests of other threads --------------------------------------------------

void Endpoint::processRequests(Conn& c) {
    std::vector<std::shared_ptr<StreamState>> credit;
    std::vector<ShutdownRequest> shutdowns;
    std::optional<std::pair<uint64_t, std::string>> closeReq;
    bool abandon = false;
    uint64_t connCredit = 0;
    std::vector<std::pair<std::shared_ptr<StreamState>, uint64_t>> creditAmounts;
    {
        std::lock_guard lock(c.mu);
        for (auto& s : c.pendingSend)
            c.sendq.push_back(std::move(s));
        c.pendingSend.clear();
        credit.swap(c.pendingCredit);
        c.creditPending = 0;
        for (auto& s : credit) {
            creditAmounts.emplace_back(s, s->unreportedConsumed);
            s->unreportedConsumed = 0;
            s->creditQueued = false;
        }
        shutdowns.swap(c.shutdowns);
        closeReq = std::move(c.closeRequest);
        c.closeRequest.reset();
        abandon = c.abandonRequest;
        connCredit = c.connCredit;
        c.connCredit = 0;
    }
    if (abandon) {
        endConn(c, Error(kClosed));
        return;
    }
    if (closeReq) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, closeReq->first, reinterpret_cast<const uint8_t*>(closeReq->second.data()),
            closeReq->second.size());
        sendClose(c, ccerr);
        endConn(c, closedError({false, true, closeReq->first, closeReq->second}));
        return;
    }
    for (auto& [s, n] : creditAmounts) {
        if (n == 0) continue;
        // A stream the library has closed takes no more credit; the
        // connection does.
        if (!s->closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s->id, n);
        ngtcp2_conn_extend_max_offset(c.conn, n);
    }
    if (connCredit > 0) ngtcp2_conn_extend_max_offset(c.conn, connCredit);
    for (auto& r : shutdowns) {
        switch (r.how) {
            case ShutdownHow::Read:
                ngtcp2_conn_shutdown_stream_read(c.conn, r.id, r.code);
                break;
            case ShutdownHow::Write:
                ngtcp2_conn_shutdown_stream_write(c.conn, r.id, r.code);
                break;
            case ShutdownHow::Both:
                ngtcp2_conn_shutdown_stream(c.conn, r.id, r.code);
                break;
        }
    }
    afterCall(c);
    openStreams(c);
}

// Opens the streams that were asked for, as far as the peer's limit goes.
void Endpoint::openStreams(Conn& c) {
    for (;;) {
        std::shared_ptr<OpenRequest> req;
        {
            std::lock_guard lock(c.mu);
            while (!c.opens.empty() && c.opens.front()->abandoned)
                c.opens.pop_front();
            if (c.opens.empty()) break;
            req = c.opens.front();
        }
        int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
        std::lock_guard lock(c.mu);
        c.opens.pop_front();
        req->done = true;
        if (rv != 0) {
            req->error = Error(std::string("open stream: ") + ngtcp2_strerror(rv));
        } else {
            auto s = std::make_shared<StreamState>();
            s->id = id;
            ngtcp2_conn_set_stream_user_data(c.conn, id, s.get());
            c.streams.emplace(id, s);
            if (req->abandoned) {
                // The caller gave up meanwhile; nobody will use the stream.
                c.shutdowns.push_back({id, ShutdownHow::Both, 0});
            } else {
                req->stream = s;
            }
        }
        c.openCv.notify_all();
    }
    c.retryOpens = false;
}

// After every call into ngtcp2 that may have reported events: what they ask
// of the engine.
void Endpoint::afterCall(Conn& c) {
    if (c.conn == nullptr) return;
    // Closed streams go back to the peer once it has less than half of its
    // limit left: one frame then serves many streams, where one per stream
    // cost a packet, and its wake-up on the other side, for every stream of
    // a run of short ones. The peer always keeps half its limit, so streams
    // that stay open cannot keep it from opening more.
    if (c.extendRemoteStreams > 0 &&
        c.remoteStreamsAllowed - c.remoteStreamsOpened < c.limits.maxIncomingStreams / 2 + 1) {
        // Closing streams can follow a bare ACK, which asks for no answer:
        // the new limit goes out at once.
        ngtcp2_conn_extend_max_streams_bidi(c.conn, c.extendRemoteStreams);
        c.remoteStreamsAllowed += c.extendRemoteStreams;
        c.extendRemoteStreams = 0;
        c.writeDue = true;
    }
    if (c.justCompleted) {
        c.justCompleted = false;
        c.writeDue = true;
        if (c.server && !c.handedOut) handOut(c);
    }
}

void Endpoint::endConn(Conn& c, Error err) {
    std::vector<std::shared_ptr<StreamState>> streams;
    {
        std::lock_guard lock(c.mu);
        if (!c.ended) {
            c.ended = true;
            c.err = std::move(err);
        }
        c.endpoint = nullptr;
        wakeReaderPoll();  // a reader waiting on the socket learns of the end too
        for (auto& [id, s] : c.streams)
            streams.push_back(s);
        for (auto& s : c.acceptq)
            streams.push_back(s);
        for (auto& s : streams) {
            notifyReader(c, *s);
            s->writeCv.notify_all();
        }
        c.stateCv.notify_all();
        c.openCv.notify_all();
        c.acceptCv.notify_all();
    }
    for (auto& s : c.sendq) {
        std::lock_guard lock(c.mu);
        notifyReader(c, *s);
        s->writeCv.notify_all();
    }
    c.sendq.clear();
    if (c.conn != nullptr) {
        ngtcp2_conn_del(c.conn);
        c.conn = nullptr;
    }
    if (c.session != nullptr) {
        gnutls_deinit(c.session);
        c.session = nullptr;
    }
    for (auto& key : c.cids)
        byCid_.erase(key);
    c.cids.clear();
    {
        // Streams keep their state for late readers but no longer reach the
        // connection.
        std::lock_guard lock(c.mu);
        for (auto& s : streams) {
            s->chunks.clear();
            s->spareChunks.clear();
        }
    }
    std::lock_guard lock(acceptMu_);
    acceptCv_.notify_all();
}

// ngtcp2's events -------------------------------------------------------------

StreamState* Conn::streamFor(int64_t id, void* streamData) {
    if (streamData != nullptr) return static_cast<StreamState*>(streamData);
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
}

void Conn::recvStreamData(uint32_t flags, int64_t id, std::span<const uint8_t> data,
                          void* streamData) {
    StreamState* s = streamFor(id, streamData);
    std::lock_guard lock(mu);
    if (s == nullptr || s->recvCut()) {
        // Nobody will read it: give the connection credit straight back.
        connCredit += data.size();
        return;
    }
    if (!data.empty()) {
        if (s->recv.empty() || s->recv.back().capacity() - s->recv.back().size() < data.size()) {
            auto& block = s->recv.emplace_back();
            if (!s->spareBlocks.empty() && s->spareBlocks.back().capacity() >= data.size()) {
                block = std::move(s->spareBlocks.back());
                s->spareBlocks.pop_back();
            } else {
                block.reserve(std::max(data.size(), kRecvBlock));
            }
        }
        auto& block = s->recv.back();
        block.insert(block.end(), data.begin(), data.end());
        s->recvBuffered += data.size();
    }
    const bool filling = recvUnread < unreadWake() && recvUnread + data.size() >= unreadWake();
    recvUnread += data.size();
    rxData = true;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recvState = RecvState::Finished;
    // The readers are told once the datagrams at hand are done: woken now,
    // they would only wait for the lock that the rest of them still take.
    if (endpoint == nullptr) return;
    if (filling) {
        // Readers waiting for more than they have take what they have.
        for (auto& [sid, other] : streams) {
            if (other->recvBuffered > 0) endpoint->markReadable(other);
        }
    } else if (s->recvBuffered >= s->readWant || !s->readOpen()) {
        if (auto it = streams.find(id); it != streams.end()) endpoint->markReadable(it->second);
    }
}

void Conn::ackedStreamDataOffset(int64_t id, uint64_t offset, uint64_t datalen, void* streamData) {
    StreamState* s = streamFor(id, streamData);
    if (s == nullptr) return;
    std::lock_guard lock(mu);
    s->acked = std::max(s->acked, offset + datalen);
    // Free whole chunks below the acknowledged offset; the last chunk stays
    // while the writer may still fill it.
    while (!s->chunks.empty()) {
        Chunk& front = s->chunks.front();
        bool last = s->chunks.size() == 1;
        if (s->chunksBase + front.len > s->acked) break;
        if (last && front.len < front.cap && s->writable()) break;
        s->chunksBase += front.len;
        if (s->spareChunks.size() < kSpares) {
            front.len = 0;
            s->spareChunks.push_back(std::move(front));
        }
        s->chunks.pop_front();
    }
    if (s->acked >= s->end) s->writeCv.notify_all();
}

void Conn::streamOpen(int64_t id) {
    if (ngtcp2_conn_is_local_stream(conn, id)) return;
    if (ngtcp2_is_bidi_stream(id)) {
        remoteStreamsOpened = std::max(remoteStreamsOpened, static_cast<uint64_t>(id >> 2) + 1);
    }
    auto s = std::make_shared<StreamState>();
    s->id = id;
    ngtcp2_conn_set_stream_user_data(conn, id, s.get());
    std::lock_guard lock(mu);
    streams.emplace(id, s);
    if (!ngtcp2_is_bidi_stream(id)) {
        // Nothing here reads unidirectional streams; the peer is not allowed
        // to open any, so this is not reached.
        return;
    }
    acceptq.push_back(std::move(s));
    acceptCv.notify_one();
}

void Conn::streamClose(uint32_t flags, int64_t id, uint64_t appErrorCode, void* streamData) {
    StreamState* s = streamFor(id, streamData);
    bool remote = !ngtcp2_conn_is_local_stream(conn, id);
    std::shared_ptr<StreamState> keep;
    {
        std::lock_guard lock(mu);
        auto it = streams.find(id);
        if (it != streams.end()) {
            keep = it->second;
            streams.erase(it);
        }
        if (s != nullptr) {
            // The library answers the peer's STOP_SENDING by itself and
            // reports the code only here: a write side that neither ended
            // nor was cancelled by us was stopped by the peer.
            bool writeDone = s->sendState == SendState::Canceled ||
                             (s->sendState == SendState::Finished && s->acked >= s->end);
            bool codeKnown = s->sendState == SendState::Stopped && s->sendCode;
            if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !writeDone && !codeKnown) {
                s->sendState = SendState::Stopped;
                s->sendCode = appErrorCode;
            }
            s->closed = true;
            s->chunks.clear();
            s->spareChunks.clear();
            notifyReader(*this, *s);
            s->writeCv.notify_all();
        }
    }
    if (remote && ngtcp2_is_bidi_stream(id)) ++extendRemoteStreams;
}

void Conn::streamReset(int64_t id, uint64_t appErrorCode, void* streamData) {
    StreamState* s = streamFor(id, streamData);
    if (s == nullptr) return;
    std::lock_guard lock(mu);
    if (!s->recvCut()) {
        s->recvState = RecvState::Reset;
        s->recvCode = appErrorCode;
    }
    dropReceivedLocked(*s);
    notifyReader(*this, *s);
}

void Conn::extendMaxStreamData(int64_t id, void* streamData) {
    StreamState* s = streamFor(id, streamData);
    if (s == nullptr) return;
    std::lock_guard lock(mu);
    s->blocked = false;
    auto it = streams.find(id);
    if (it != streams.end() && !s->queued && s->hasUnsent() && !s->closed) {
        s->queued = true;
        sendq.push_back(it->second);
    }
}

int Conn::completeHandshake() {
    gnutls_datum_t proto{};
    std::string selected;
    if (gnutls_alpn_get_selected_protocol(session, &proto) == 0) {
        selected.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    std::string name;
    if (server) {
        char buf[256];
        size_t len = sizeof buf;
        unsigned int type = 0;
        if (gnutls_server_name_get(session, buf, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
            name.assign(buf, strnlen(buf, len));
        }
    }
    {
        std::lock_guard lock(mu);
        alpn = selected;
        if (server) serverName = name;
    }
    if (tls.onHandshake) {
        if (auto st = tls.onHandshake(session); !st) {
            hookError = st.error();
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    fitKeepAlive();
    {
        std::lock_guard lock(mu);
        handshakeCompleted = true;
        stateCv.notify_all();
    }
    justCompleted = true;
    return 0;
}

void Conn::fitKeepAlive() {
    // The idle timeout that applies is the shorter of the two announced
    // (zero: none). A peer that announced less than twice our keep-alive
    // period would drop a quiet connection before the keep-alive went out,
    // so then it goes out at half the peer's timeout, as the peer expects.
    auto keepAlive = static_cast<uint64_t>(timeouts.keepAlive.count());
    if (keepAlive == 0) return;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
    if (remote == nullptr || remote->max_idle_timeout == 0) return;
    uint64_t idle = static_cast<uint64_t>(timeouts.idle.count());
    idle = idle == 0 ? remote->max_idle_timeout : std::min(idle, remote->max_idle_timeout);
    if (keepAlive > idle / 2) ngtcp2_conn_set_keep_alive_timeout(conn, idle / 2);
}

int Conn::verifyPeer() {
    if (!tls.verifyPeer) return 0;
    if (auto st = tls.verifyPeer(session); !st) {
        tlsError = st.error();
        return -1;
    }
    return 0;
}

void Conn::newConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
    uint8_t buf[NGTCP2_MAX_CIDLEN];
    randomFill(buf, cidlen);
    ngtcp2_cid_init(cid, buf, cidlen);
    randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (server && endpoint != nullptr) {
        endpoint->routeCid(*this, std::string(reinterpret_cast<const char*>(buf), cidlen));
    }
}

void Conn::removeConnectionId(const ngtcp2_cid* cid) {
    if (server && endpoint != nullptr) {
        endpoint->unrouteCid(*this,
                             std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
    }
}

}  // namespace corv::transport::detail
