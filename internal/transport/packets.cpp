// Packets: writing a connection's packets in segmented batches, reading
// datagrams and handing them to their connection, the timers' expiry, and
// how the library's errors become the connection's error.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "transport/engine.hpp"

namespace corv::transport::detail {

std::string hexCode(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
    return v == 0 ? "0x0" : buf;
}

Error closedError(ConnectionClosed info) {
    std::string text;
    if (info.remote) {
        text = info.application
                   ? "peer closed the connection with code " + hexCode(info.code)
                   : "peer closed the connection with transport error " + hexCode(info.code);
    } else {
        text = "connection closed with code " + hexCode(info.code);
    }
    if (!info.reason.empty()) text += ": " + info.reason;
    return Error::with(kConnectionClosed, std::move(info), std::move(text));
}

bool Endpoint::sendBatch(Conn& c, const uint8_t* data, size_t len, size_t segment) {
    const platform::SocketAddress* to = isServer_ ? &c.remote : nullptr;
    auto sent = socket_.send({data, len}, segment, to);
    size_t n = 0;
    if (sent) {
        n = *sent;
    } else if (!sent.error().is(platform::kWouldBlock)) {
        // A send error the socket will not recover from: treat the batch as
        // lost; QUIC's loss recovery and timers take it from here.
        if (sent.error().is(platform::kRefused)) noteRefused(c);
        return true;
    }
    if (n >= len) return true;
    c.pendingTx.assign(data + n, data + len);
    c.pendingTxSegment = segment;
    return false;
}

bool Endpoint::flushPendingTx(Conn& c) {
    if (c.pendingTx.empty()) return true;
    std::vector<uint8_t> pending;
    pending.swap(c.pendingTx);
    return sendBatch(c, pending.data(), pending.size(), c.pendingTxSegment);
}

void Endpoint::writeConn(Conn& c) {
    // A batch holds as many packets as the congestion controller's send
    // quantum, a single one when packets are large: while pacing allows,
    // the next batch follows at once rather than after a wait for a timer
    // already due.
    for (int batch = 1; writePackets(c) && batch < kMaxBatches && c.conn != nullptr; ++batch)
        ts_ = nowNs();
    endIfRefused(c);
    // With nothing of ours left to send, the pacing gap the write just
    // opened guards no further packet (ngtcp2 counts a gap under a
    // millisecond as over anyway). Handling it now spares a wake-up a
    // millisecond on; whatever else is found due goes out at once.
    if (c.conn == nullptr || !c.sendq.empty() || !c.pendingTx.empty()) return;
    if (ngtcp2_conn_get_expiry(c.conn) > ts_ + kTimerHold) return;
    handleExpiry(c);
    if (c.conn != nullptr) writePackets(c);
    endIfRefused(c);
}

bool Endpoint::writePackets(Conn& c) {
    c.writeDue = false;
    c.rxSinceWrite = 0;
    if (!flushPendingTx(c)) return false;

    // Packets are as large as the path is known to carry; each write gets
    // room for the library's largest, though, since a path-MTU probe is
    // larger than the path's size until it is acknowledged, and one that
    // does not fit is never sent.
    const size_t pktsize = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    const size_t room = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
    size_t maxPkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / pktsize);
    maxPkts = std::max<size_t>(1, std::min({maxPkts, kMaxBatch, kMaxGsoBytes / pktsize}));

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    uint8_t* buf = txbuf_.data();
    size_t used = 0;
    size_t npkts = 0;
    size_t segment = 0;

    auto finish = [&] { ngtcp2_conn_update_pkt_tx_time(c.conn, ts_); };

    for (;;) {
        std::shared_ptr<StreamState> s;
        ngtcp2_vec vec[16];
        size_t vcnt = 0;
        bool fin = false;
        while (!c.sendq.empty()) {
            s = c.sendq.front();
            std::lock_guard lock(c.mu);
            if (s->closed || s->sendCut() || !s->hasUnsent()) {
                s->queued = false;
                c.sendq.pop_front();
                s.reset();
                continue;
            }
            uint64_t off = s->chunksBase;
            for (auto& ch : s->chunks) {
                if (vcnt == std::size(vec)) break;
                uint64_t chEnd = off + ch.len;
                if (chEnd > s->sent) {
                    size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
                    vec[vcnt].base = ch.data.get() + skip;
                    vec[vcnt].len = ch.len - skip;
                    ++vcnt;
                }
                off = chEnd;
            }
            uint64_t covered = s->sent;
            for (size_t i = 0; i < vcnt; ++i)
                covered += vec[i].len;
            fin = s->sendState == SendState::Finishing && covered == s->end;
            break;
        }
        if (s && vcnt > 0 && ngtcp2_conn_get_max_data_left(c.conn) == 0) {
            // Connection-level credit is exhausted: only control frames now.
            s.reset();
            vcnt = 0;
            fin = false;
        }

        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize nwrite =
            ngtcp2_conn_writev_stream(c.conn, &ps.path, nullptr, buf + used, room, &ndatalen, flags,
                                      s ? s->id : -1, vec, vcnt, ts_);

        auto consumed = [&](ngtcp2_ssize n) {
            if (!s || n < 0) return;
            std::lock_guard lock(c.mu);
            s->sent += static_cast<uint64_t>(n);
            if (fin && s->sent == s->end && s->sendState == SendState::Finishing) {
                s->sendState = SendState::Finished;
            }
            // A waiting writer is woken once half its buffer is free, not
            // for every packet: one wake-up per megabyte rather than per
            // datagram.
            if (s->writerWaiting && s->end - s->sent <= c.limits.streamSendBuffer / 2) {
                s->writeCv.notify_all();
            }
            if (!s->hasUnsent()) {
                s->queued = false;
                if (!c.sendq.empty() && c.sendq.front() == s) c.sendq.pop_front();
            }
        };

        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                consumed(ndatalen);
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s) {
                    std::lock_guard lock(c.mu);
                    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
                    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && !s->sendCut()) {
                        s->sendState = SendState::Stopped;
                        s->writeCv.notify_all();
                    }
                    s->queued = false;
                    if (!c.sendq.empty() && c.sendq.front() == s) c.sendq.pop_front();
                }
                continue;
            }
            if (used > 0) sendBatch(c, buf, used, segment);
            failConn(c, static_cast<int>(nwrite));
            return false;
        }
        consumed(ndatalen);
        // Let several streams share the connection.
        if (s && c.sendq.size() > 1 && c.sendq.front() == s) {
            c.sendq.pop_front();
            c.sendq.push_back(s);
        }

        if (nwrite == 0) {
            if (used > 0) sendBatch(c, buf, used, segment);
            finish();
            return false;
        }
        if (npkts > 0 && static_cast<size_t>(nwrite) > segment) {
            // A segmented send cuts every datagram at the first one's size:
            // a larger packet starts a batch of its own.
            bool ok = sendBatch(c, buf, used, segment);
            std::memmove(buf, buf + used, static_cast<size_t>(nwrite));
            used = 0;
            npkts = 0;
            if (!ok) {
                // No room in the socket: this packet counts as lost, and
                // loss recovery sends its frames again.
                finish();
                return false;
            }
        }
        if (npkts == 0) segment = static_cast<size_t>(nwrite);
        used += static_cast<size_t>(nwrite);
        ++npkts;
        // A datagram shorter than the first one must end the batch.
        bool shortPkt = static_cast<size_t>(nwrite) < segment;
        if (shortPkt || npkts >= maxPkts || used + room > kMaxGsoBytes) {
            bool ok = sendBatch(c, buf, used, segment);
            used = 0;
            npkts = 0;
            if (!ok || !shortPkt) {
                finish();
                return ok;  // a full batch: ngtcp2 may have more
            }
        }
    }
}

void Endpoint::readDatagrams() {
    for (int i = 0; i < 64; ++i) {
        auto r = socket_.receive(rxbuf_);
        if (!r && r.error().is(platform::kRefused)) {
            // Only a client's socket is connected, and so told of refusals.
            if (!conns_.empty() && conns_.front()->conn != nullptr) {
                noteRefused(*conns_.front());
                endIfRefused(*conns_.front());
            }
            continue;
        }
        if (!r) return;
        size_t seg = r->segmentSize == 0 ? r->size : r->segmentSize;
        for (size_t off = 0; off < r->size; off += seg) {
            size_t n = std::min(seg, r->size - off);
            handleDatagram({rxbuf_.data() + off, n}, r->from);
        }
        if (stopRequested_) return;
    }
}

void Endpoint::notifyReadable(std::unique_lock<std::mutex>& engine) {
    std::vector<std::shared_ptr<StreamState>> readable;
    readable.swap(readable_);
    letGo(engine);
    for (auto& s : readable)
        notifyReader(this, *s);
}

void Endpoint::handleDatagram(std::span<const uint8_t> data, const platform::SocketAddress& from) {
    if (isServer_) {
        if (auto c = routeDatagram(data, from)) readPacket(*c, data, from);
        return;
    }
    if (!conns_.empty() && conns_.front()->conn != nullptr) {
        readPacket(*conns_.front(), data, from);
    }
}

void Endpoint::readPacket(Conn& c, std::span<const uint8_t> data,
                          const platform::SocketAddress& from) {
    ngtcp2_path path{};
    path.local.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(c.local.data()));
    path.local.addrlen = c.local.size();
    path.remote.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(from.data()));
    path.remote.addrlen = from.size();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data.data(), data.size(), ts_);
    if (rv != 0) {
        failConn(c, rv);
        return;
    }
    if (c.rxData) ++c.rxSinceWrite;
    c.rxData = false;
    afterCall(c);
}

void Endpoint::handleExpiry(Conn& c) {
    int rv = ngtcp2_conn_handle_expiry(c.conn, ts_);
    if (rv == 0) {
        afterCall(c);
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        endConn(c, Error(kIdleTimeout));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        endConn(c, Error(kHandshakeTimeout));
    } else {
        failConn(c, rv);
    }
}

void Endpoint::noteRefused(Conn& c) {
    if (!isServer_ && c.conn != nullptr && !ngtcp2_conn_get_handshake_completed(c.conn)) {
        c.refused = true;
    }
}

void Endpoint::endIfRefused(Conn& c) {
    if (!c.refused || c.conn == nullptr) return;
    c.refused = false;
    endConn(c,
            Error(kConnectionRefused, "connect " + c.remote.toString() + ": connection refused"));
}

void Endpoint::failConn(Conn& c, int liberr) {
    if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
        const ngtcp2_connection_close_error* cc = nullptr;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
        cc = &ccerr;
        ConnectionClosed info;
        info.remote = true;
        info.application = cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        info.code = cc->error_code;
        if (cc->reason != nullptr) {
            info.reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
        }
        if (cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
            endConn(c, Error(kIdleTimeout));
        } else {
            endConn(c, closedError(std::move(info)));
        }
        return;
    }
    if (liberr == NGTCP2_ERR_DROP_CONN) {
        endConn(c, Error("connection dropped"));
        return;
    }
    if (liberr == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
        endConn(c, Error("the server offers no QUIC version this client speaks"));
        return;
    }
    ngtcp2_connection_close_error ccerr;
    Error err("QUIC error: " + std::string(ngtcp2_strerror(liberr)));
    if (liberr == NGTCP2_ERR_CRYPTO) {
        uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        if (c.tlsError) {
            err = *c.tlsError;
        } else {
            const char* name =
                gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
            err = Error(std::string("TLS handshake failed: ") + (name ? name : "alert"));
        }
    } else if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && c.hookError) {
        ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED,
                                                          nullptr, 0);
        err = *c.hookError;
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    sendClose(c, ccerr);
    endConn(c, std::move(err));
}

void Endpoint::sendClose(Conn& c, const ngtcp2_connection_close_error& ccerr) {
    if (c.conn == nullptr || ngtcp2_conn_is_in_closing_period(c.conn) ||
        ngtcp2_conn_is_in_draining_period(c.conn)) {
        return;
    }
    flushPendingTx(c);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::vector<uint8_t> buf(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, nullptr, buf.data(),
                                                        buf.size(), &ccerr, ts_);
    if (n > 0) {
        const platform::SocketAddress* to = isServer_ ? &c.remote : nullptr;
        (void)socket_.send({buf.data(), static_cast<size_t>(n)}, static_cast<size_t>(n), to);
    }
}

}  // namespace corv::transport::detail
