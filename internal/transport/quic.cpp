#include "transport/quic.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corv::transport {
namespace detail {

namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kChunkSize = 64 * 1024;
// Received stream data is gathered into blocks of at least this size: one
// allocation per block rather than one per frame of a packet's size or less.
constexpr size_t kRecvBlock = 16 * 1024;
constexpr size_t kMaxGsoBytes = 65000;
constexpr size_t kMaxBatch = 64;
// Consumed bytes are handed back to the peer as credit once a connection has
// this many; smaller amounts wait for the I/O thread's next round, so that a
// reader does not wake the I/O thread for every read.
constexpr uint64_t kCreditStep = 32 * 1024;
// How long a connection with nothing to send holds back a timer that is due
// (the pacing library itself counts a millisecond as on time).
constexpr uint64_t kTimerHold = 1'000'000;  // ns
// How long the reader that watches the socket may be away (with its data)
// before the I/O thread watches it again.
constexpr uint64_t kSocketLease = 1'000'000;  // ns

uint64_t toNs(Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
uint64_t nowNs() {
    return toNs(Clock::now());
}

Error timeoutError() {
    return Error(kTimeout);
}

std::string hexCode(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
    return v == 0 ? "0x0" : buf;
}

Error streamCanceledError(uint64_t code, bool remote) {
    std::string text = remote ? "stream reset by peer with code " + hexCode(code)
                              : "stream canceled with code " + hexCode(code);
    return Error::with(kStreamCanceled, StreamCanceled{code, remote}, std::move(text));
}

Error stopSendingError(uint64_t code) {
    return Error::with(kStreamCanceled, StreamCanceled{code, true},
                       "peer stopped reading the stream with code " + hexCode(code));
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

void randomFill(uint8_t* p, size_t n) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) {
        // The random source of GnuTLS does not fail once the library is up;
        // a zero fill would still be a valid (if guessable) identifier.
        std::memset(p, 0, n);
    }
}

}  // namespace

struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0;
    size_t len = 0;
};

// Everything about one stream. All fields are guarded by the owning Conn's
// mutex; the send chunks' bytes below `end` are read by the I/O thread
// without the lock (they never move and are only appended to).
struct StreamState {
    int64_t id = -1;
    std::condition_variable readCv;
    std::condition_variable writeCv;

    // Incoming side.
    std::deque<std::vector<uint8_t>> recv;  // blocks, filled up to their capacity
    size_t recvHead = 0;                    // consumed bytes of recv.front()
    size_t recvBuffered = 0;
    bool recvFin = false;
    std::optional<uint64_t> recvReset;
    std::optional<uint64_t> readCanceled;
    uint64_t unreportedConsumed = 0;
    bool creditQueued = false;
    std::optional<Clock::time_point> readDeadline;
    // The reader waits on the socket itself rather than on readCv.
    std::atomic<bool> pollingReader{false};

    // Outgoing side: stream offsets of the chunk list.
    std::deque<Chunk> chunks;
    uint64_t chunksBase = 0;
    uint64_t sent = 0;   // handed to ngtcp2
    uint64_t end = 0;    // queued by the writer
    uint64_t acked = 0;  // acknowledged by the peer, contiguous
    bool finQueued = false;
    bool finSent = false;
    std::optional<uint64_t> stopSending;
    bool peerStopped = false;  // STOP_SENDING seen before its code is known
    std::optional<uint64_t> writeCanceled;
    bool queued = false;   // in the connection's send list
    bool blocked = false;  // waiting for stream flow-control credit
    bool writerWaiting = false;
    std::optional<Clock::time_point> writeDeadline;

    bool closed = false;  // ngtcp2 is done with it

    bool hasUnsent() const { return sent < end || (finQueued && !finSent); }
    bool writeEnded() const { return finQueued || writeCanceled || stopSending || closed; }
};

struct OpenRequest {
    bool done = false;
    bool abandoned = false;
    std::shared_ptr<StreamState> stream;
    std::optional<Error> error;
};

enum class ShutdownHow { Read, Write, Both };
struct ShutdownRequest {
    int64_t id;
    ShutdownHow how;
    uint64_t code;
};

struct Conn {
    // Fixed at creation.
    bool server = false;
    TlsHooks tls;
    Limits limits;
    Timeouts timeouts;
    ngtcp2_crypto_conn_ref ref{};
    platform::SocketAddress local;
    platform::SocketAddress remote;

    // Engine only.
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    std::deque<std::shared_ptr<StreamState>> sendq;
    std::vector<std::string> cids;
    std::vector<uint8_t> pendingTx;
    size_t pendingTxSegment = 0;
    std::optional<Error> tlsError;
    std::optional<Error> hookError;
    uint64_t extendRemoteStreams = 0;
    // Datagrams with stream data read since the last write (bare ACKs ask
    // for no answer and do not count), and whether a timer or a change of
    // limits asks for one.
    unsigned rxSinceWrite = 0;
    bool rxData = false;  // the datagram being read carried stream data
    bool writeDue = false;
    // When the timers are handled next, and since when a due one is held.
    uint64_t timerAt = 0;
    uint64_t heldSince = 0;
    bool retryOpens = false;
    bool justCompleted = false;
    bool refused = false;  // a send found the server's port closed during the handshake
    bool handedOut = false;

    // Set once with `endpoint`: lets a writer keep the endpoint alive while
    // it sends on its own thread.
    std::weak_ptr<Endpoint> owner;

    // Guarded by mu.
    mutable std::mutex mu;
    std::condition_variable stateCv;
    Endpoint* endpoint = nullptr;
    bool handshakeCompleted = false;
    bool ended = false;
    std::optional<Error> err;
    std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::shared_ptr<StreamState>> acceptq;
    std::deque<std::shared_ptr<OpenRequest>> opens;
    std::vector<std::shared_ptr<StreamState>> pendingSend;
    std::vector<std::shared_ptr<StreamState>> pendingCredit;
    std::vector<ShutdownRequest> shutdowns;
    std::optional<std::pair<uint64_t, std::string>> closeRequest;
    bool abandonRequest = false;
    uint64_t connCredit = 0;
    uint64_t creditPending = 0;  // bytes read and not yet handed to the I/O thread
    std::string serverName;
    std::string alpn;

    // Under mu: asks the I/O thread to look at this connection.
    void wakeLocked();
    // Under mu: queue a stream with unsent data for the I/O thread; without
    // `wake` the caller sends it itself or wakes the thread later.
    void queueSendLocked(const std::shared_ptr<StreamState>& s, bool wake = true) {
        if (s->queued || s->blocked || s->closed || !s->hasUnsent()) return;
        s->queued = true;
        pendingSend.push_back(s);
        if (wake) wakeLocked();
    }
    void queueShutdownLocked(int64_t id, ShutdownHow how, uint64_t code) {
        shutdowns.push_back({id, how, code});
        wakeLocked();
    }
    // Under mu: drop unread data of a stream, returning its credit to the
    // connection so the peer's other streams do not starve. That includes
    // what was read but not yet reported: nobody will read further to
    // report it.
    void dropReceivedLocked(StreamState& s) {
        if (const uint64_t credit = s.recvBuffered + s.unreportedConsumed; credit > 0) {
            connCredit += credit;
            s.unreportedConsumed = 0;
            wakeLocked();
        }
        s.recv.clear();
        s.recvHead = 0;
        s.recvBuffered = 0;
    }
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
  public:
    static Result<std::shared_ptr<Endpoint>> client(const platform::SocketAddress& remote);
    static Result<std::shared_ptr<Endpoint>> server(const platform::SocketAddress& local,
                                                    TlsHooks tls, const Limits& limits,
                                                    const Timeouts& timeouts);
    ~Endpoint();

    Result<std::shared_ptr<Conn>> newClientConn(TlsHooks tls, const Limits& limits,
                                                const Timeouts& timeouts);
    void start();
    void wake() {
        if (!wakeRequested_.exchange(true)) wakeup_.notify();
    }
    // Data arrived for the stream; its reader is woken when the datagrams
    // at hand have been taken in.
    void markReadable(std::shared_ptr<StreamState> s) {
        if (readable_.empty() || readable_.back() != s) readable_.push_back(std::move(s));
    }

    // One reader at a time may watch the socket in place of the I/O thread
    // and take in what arrives itself: data for its own stream then needs
    // no hand-over between threads. It keeps the socket while it is away
    // with its data for up to kSocketLease; after that the I/O thread
    // watches it again. takeSocket claims it, or takes it back from being
    // away; false when another reader has it.
    bool takeSocket();
    // The reader that has the socket leaves with its data.
    void leaveSocket();
    // The socket's reader waits until datagrams arrive, it is woken, or
    // the deadline passes, and takes in the datagrams.
    void pollForReader(std::optional<Clock::time_point> deadline);
    // Ends the socket reader's wait, unless the caller is that reader.
    void wakeReaderPoll() {
        if (pollingThread_.load() != std::this_thread::get_id()) readerWake_.notify();
    }

    // Sends what the connection has queued on the calling thread when the
    // engine is free, sparing the hand-over to the I/O thread; otherwise
    // wakes that thread.
    void sendNow(Conn& c);

    const platform::SocketAddress& localAddress() const { return local_; }
    bool isServer() const { return isServer_; }
    // Waits for the I/O thread to end; it ends by itself once a client
    // endpoint's connection has ended, or when stop was asked.
    void join() {
        std::lock_guard lock(joinMu_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    // Listener side.
    Result<std::shared_ptr<Conn>> accept(const async::Token& token);
    void stopListening();

  private:
    Endpoint() = default;
    bool signalsValid() const { return wakeup_.valid() && readerWake_.valid() && timer_.valid(); }
    void run();
    void processRequests(Conn& c);
    void writeConn(Conn& c);
    void writePackets(Conn& c);
    bool wantsWrite(const Conn& c) const;
    // When the connection's timers are next handled.
    uint64_t timerOf(Conn& c, uint64_t now);
    // Sets the timer to the earliest connection's; whether the socket's
    // room is awaited.
    bool setTimer();
    bool flushPendingTx(Conn& c);
    bool sendBatch(Conn& c, const uint8_t* data, size_t len, size_t segment);
    void readDatagrams();
    void handleDatagram(std::span<const uint8_t> data, const platform::SocketAddress& from);
    void readPacket(Conn& c, std::span<const uint8_t> data, const platform::SocketAddress& from);
    void handleExpiry(Conn& c);
    // The socket reported a refused datagram: during a client's handshake
    // that ends the dial at once (later, `refused` is left down).
    void noteRefused(Conn& c);
    void endIfRefused(Conn& c);
    void failConn(Conn& c, int liberr);
    void sendClose(Conn& c, const ngtcp2_connection_close_error& ccerr);
    void endConn(Conn& c, Error err);
    void afterCall(Conn& c);
    std::shared_ptr<Conn> acceptNew(const ngtcp2_pkt_hd& hd, const platform::SocketAddress& from,
                                    std::span<const uint8_t> data);
    Result<ngtcp2_conn*> createNgtcp2(Conn& c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                      const ngtcp2_pkt_hd* hd);

    friend int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid*, uint8_t*, size_t, void*);
    friend int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid*, void*);

    // Every ngtcp2 call and every field marked "Engine only" is made or
    // touched under engineMu_: by the I/O thread for all its work but the
    // wait, by a writer sending its data itself, or by the reader that
    // watches the socket taking in what arrived.
    std::mutex engineMu_;
    bool isServer_ = false;
    platform::UdpSocket socket_;
    platform::Wakeup wakeup_;
    platform::Wakeup readerWake_;
    // The reader inside its wait on the socket, or taking in what it found.
    std::atomic<std::thread::id> pollingThread_;
    // Under engineMu_: the reader that has the socket (none: the I/O
    // thread), and since when it is away with its data.
    std::thread::id socketReader_;
    bool readerAway_ = false;
    uint64_t awaySince_ = 0;
    platform::Timer timer_;
    uint64_t timerSet_ = UINT64_MAX;  // what timer_ is set to; UINT64_MAX: not set
    platform::SocketAddress local_;
    platform::SocketAddress remote_;
    std::thread thread_;
    std::mutex joinMu_;
    std::atomic<bool> wakeRequested_{false};
    std::atomic<bool> stopRequested_{false};

    // Server settings.
    TlsHooks serverTls_;
    Limits serverLimits_;
    Timeouts serverTimeouts_;

    // Engine only.
    std::vector<std::shared_ptr<Conn>> conns_;
    std::unordered_map<std::string, std::shared_ptr<Conn>> byCid_;
    std::vector<uint8_t> rxbuf_;
    std::vector<uint8_t> txbuf_;
    std::vector<std::shared_ptr<StreamState>> readable_;
    uint64_t ts_ = 0;

    // Listener queue.
    std::mutex acceptMu_;
    std::condition_variable acceptCv_;
    std::deque<std::shared_ptr<Conn>> ready_;
    bool listening_ = false;
};

// The endpoint whose engine this thread holds while it runs the TLS hooks
// and ngtcp2's callbacks, so that a stream write made there is handed over
// instead of taking the engine a second time.
thread_local const Endpoint* engineHolder = nullptr;

// Marks the calling thread, which has just taken the engine of `endpoint`
// for a round of work, as its holder until the round ends.
class HoldingEngine {
  public:
    explicit HoldingEngine(const Endpoint* endpoint) { engineHolder = endpoint; }
    ~HoldingEngine() { engineHolder = nullptr; }
    HoldingEngine(const HoldingEngine&) = delete;
    HoldingEngine& operator=(const HoldingEngine&) = delete;
};

void Conn::wakeLocked() {
    if (endpoint != nullptr) endpoint->wake();
}

// Tells the stream's reader that its state changed, wherever it waits: on
// readCv, or on the endpoint's socket.
void notifyReader(Endpoint* endpoint, StreamState& s) {
    s.readCv.notify_all();
    if (s.pollingReader.load() && endpoint != nullptr) endpoint->wakeReaderPoll();
}
// Under the connection's lock or the engine.
void notifyReader(Conn& c, StreamState& s) {
    notifyReader(c.endpoint, s);
}

// ngtcp2 callbacks. user_data is the Conn; they run under the engine.

namespace {

Conn& connOf(void* user_data) {
    return *static_cast<Conn*>(user_data);
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn;
}

StreamState* streamOf(Conn& c, int64_t id, void* stream_user_data) {
    if (stream_user_data != nullptr) return static_cast<StreamState*>(stream_user_data);
    std::lock_guard lock(c.mu);
    auto it = c.streams.find(id);
    return it == c.streams.end() ? nullptr : it->second.get();
}

int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                     size_t datalen, void* user_data, void* stream_user_data) {
    Conn& c = connOf(user_data);
    StreamState* s = streamOf(c, stream_id, stream_user_data);
    std::lock_guard lock(c.mu);
    if (s == nullptr || s->readCanceled || s->recvReset) {
        // Nobody will read it: give the connection credit straight back.
        c.connCredit += datalen;
        return 0;
    }
    if (datalen > 0) {
        if (s->recv.empty() || s->recv.back().capacity() - s->recv.back().size() < datalen) {
            s->recv.emplace_back().reserve(std::max(datalen, kRecvBlock));
        }
        auto& block = s->recv.back();
        block.insert(block.end(), data, data + datalen);
        s->recvBuffered += datalen;
    }
    c.rxData = true;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recvFin = true;
    // The reader is told once the datagrams at hand are done: woken now, it
    // would only wait for the lock that the rest of them still take.
    if (auto it = c.streams.find(stream_id); it != c.streams.end() && c.endpoint != nullptr) {
        c.endpoint->markReadable(it->second);
    }
    return 0;
}

int onAckedStreamDataOffset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                            void* user_data, void* stream_user_data) {
    Conn& c = connOf(user_data);
    StreamState* s = streamOf(c, stream_id, stream_user_data);
    if (s == nullptr) return 0;
    std::lock_guard lock(c.mu);
    s->acked = std::max(s->acked, offset + datalen);
    // Free whole chunks below the acknowledged offset; the last chunk stays
    // while the writer may still fill it.
    while (!s->chunks.empty()) {
        Chunk& front = s->chunks.front();
        bool last = s->chunks.size() == 1;
        if (s->chunksBase + front.len > s->acked) break;
        if (last && front.len < front.cap && !s->finQueued) break;
        s->chunksBase += front.len;
        s->chunks.pop_front();
    }
    if (s->acked >= s->end) s->writeCv.notify_all();
    return 0;
}

int onStreamOpen(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
    Conn& c = connOf(user_data);
    if (ngtcp2_conn_is_local_stream(conn, stream_id)) return 0;
    auto s = std::make_shared<StreamState>();
    s->id = stream_id;
    ngtcp2_conn_set_stream_user_data(conn, stream_id, s.get());
    std::lock_guard lock(c.mu);
    c.streams.emplace(stream_id, s);
    if (!ngtcp2_is_bidi_stream(stream_id)) {
        // Nothing here reads unidirectional streams; the peer is not allowed
        // to open any, so this is not reached.
        return 0;
    }
    c.acceptq.push_back(std::move(s));
    c.stateCv.notify_all();
    return 0;
}

int onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                  void* user_data, void* stream_user_data) {
    Conn& c = connOf(user_data);
    StreamState* s = streamOf(c, stream_id, stream_user_data);
    bool remote = !ngtcp2_conn_is_local_stream(conn, stream_id);
    std::shared_ptr<StreamState> keep;
    {
        std::lock_guard lock(c.mu);
        auto it = c.streams.find(stream_id);
        if (it != c.streams.end()) {
            keep = it->second;
            c.streams.erase(it);
        }
        if (s != nullptr) {
            // The library answers the peer's STOP_SENDING by itself and
            // reports the code only here: a write side that neither ended
            // nor was cancelled by us was stopped by the peer.
            bool writeDone = s->writeCanceled || (s->finSent && s->acked >= s->end);
            if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !writeDone &&
                !s->stopSending) {
                s->stopSending = app_error_code;
            }
            s->closed = true;
            s->chunks.clear();
            notifyReader(c, *s);
            s->writeCv.notify_all();
        }
    }
    if (remote && ngtcp2_is_bidi_stream(stream_id)) ++c.extendRemoteStreams;
    return 0;
}

int onStreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                  void* user_data, void* stream_user_data) {
    Conn& c = connOf(user_data);
    StreamState* s = streamOf(c, stream_id, stream_user_data);
    if (s == nullptr) return 0;
    std::lock_guard lock(c.mu);
    if (!s->recvReset) s->recvReset = app_error_code;
    c.dropReceivedLocked(*s);
    notifyReader(c, *s);
    return 0;
}

int onExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user_data) {
    connOf(user_data).retryOpens = true;
    return 0;
}

int onExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                          void* stream_user_data) {
    Conn& c = connOf(user_data);
    StreamState* s = streamOf(c, stream_id, stream_user_data);
    if (s == nullptr) return 0;
    std::lock_guard lock(c.mu);
    s->blocked = false;
    auto it = c.streams.find(stream_id);
    if (it != c.streams.end() && !s->queued && s->hasUnsent() && !s->closed) {
        s->queued = true;
        c.sendq.push_back(it->second);
    }
    return 0;
}

void onRand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
    randomFill(dest, destlen);
}

int onHandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Conn& c = connOf(user_data);
    gnutls_datum_t proto{};
    std::string alpn;
    if (gnutls_alpn_get_selected_protocol(c.session, &proto) == 0) {
        alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    std::string name;
    if (c.server) {
        char buf[256];
        size_t len = sizeof buf;
        unsigned int type = 0;
        if (gnutls_server_name_get(c.session, buf, &len, &type, 0) == 0 &&
            type == GNUTLS_NAME_DNS) {
            name.assign(buf, strnlen(buf, len));
        }
    }
    {
        std::lock_guard lock(c.mu);
        c.alpn = alpn;
        if (c.server) c.serverName = name;
    }
    if (c.tls.onHandshake) {
        if (auto st = c.tls.onHandshake(c.session); !st) {
            c.hookError = st.error();
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    {
        std::lock_guard lock(c.mu);
        c.handshakeCompleted = true;
        c.stateCv.notify_all();
    }
    c.justCompleted = true;
    return 0;
}

int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Conn& c = *static_cast<Conn*>(ref->user_data);
    if (!c.tls.verifyPeer) return 0;
    if (auto st = c.tls.verifyPeer(session); !st) {
        c.tlsError = st.error();
        return -1;
    }
    return 0;
}

}  // namespace

int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                       void* user_data) {
    Conn& c = connOf(user_data);
    uint8_t buf[NGTCP2_MAX_CIDLEN];
    randomFill(buf, cidlen);
    ngtcp2_cid_init(cid, buf, cidlen);
    randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (c.server && c.endpoint != nullptr) {
        std::string key(reinterpret_cast<const char*>(buf), cidlen);
        c.cids.push_back(key);
        // The endpoint's table holds the Conn; find the owning pointer.
        for (auto& owner : c.endpoint->conns_) {
            if (owner.get() == &c) {
                c.endpoint->byCid_[key] = owner;
                break;
            }
        }
    }
    return 0;
}

int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Conn& c = connOf(user_data);
    if (c.server && c.endpoint != nullptr) {
        std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
        c.endpoint->byCid_.erase(key);
        std::erase(c.cids, key);
    }
    return 0;
}

namespace {

ngtcp2_callbacks makeCallbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = onHandshakeCompleted;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = onRecvStreamData;
    cb.acked_stream_data_offset = onAckedStreamDataOffset;
    cb.stream_open = onStreamOpen;
    cb.stream_close = onStreamClose;
    cb.extend_max_local_streams_bidi = onExtendMaxLocalStreamsBidi;
    cb.rand = onRand;
    cb.get_new_connection_id = getNewConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = onStreamReset;
    cb.extend_max_stream_data = onExtendMaxStreamData;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
}

}  // namespace

// Endpoint ------------------------------------------------------------------

Result<std::shared_ptr<Endpoint>> Endpoint::client(const platform::SocketAddress& remote) {
    auto sock = platform::UdpSocket::connect(remote);
    if (!sock) return fail(sock.error());
    auto local = sock->localAddress();
    if (!local) return fail(local.error());
    std::shared_ptr<Endpoint> ep(new Endpoint);
    if (!ep->signalsValid()) return fail("cannot create a wake-up signal");
    ep->socket_ = std::move(*sock);
    ep->local_ = *local;
    ep->remote_ = remote;
    return ep;
}

Result<std::shared_ptr<Endpoint>> Endpoint::server(const platform::SocketAddress& local,
                                                   TlsHooks tls, const Limits& limits,
                                                   const Timeouts& timeouts) {
    auto sock = platform::UdpSocket::bind(local);
    if (!sock) return fail(sock.error());
    auto bound = sock->localAddress();
    if (!bound) return fail(bound.error());
    std::shared_ptr<Endpoint> ep(new Endpoint);
    if (!ep->signalsValid()) return fail("cannot create a wake-up signal");
    ep->isServer_ = true;
    ep->socket_ = std::move(*sock);
    ep->local_ = *bound;
    ep->serverTls_ = std::move(tls);
    ep->serverLimits_ = limits;
    ep->serverTimeouts_ = timeouts;
    ep->listening_ = true;
    return ep;
}

Endpoint::~Endpoint() {
    stopRequested_ = true;
    wake();
    join();
}

void Endpoint::start() {
    rxbuf_.resize(platform::UdpSocket::kMaxReceive);
    txbuf_.resize(kMaxGsoBytes + 2048);
    thread_ = std::thread([this] { run(); });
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

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = c.limits.initialStreamWindow;
    params.initial_max_stream_data_bidi_remote = c.limits.initialStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = c.limits.initialConnectionWindow;
    params.initial_max_streams_bidi = c.limits.maxIncomingStreams;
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

Result<std::shared_ptr<Conn>> Endpoint::newClientConn(TlsHooks tls, const Limits& limits,
                                                      const Timeouts& timeouts) {
    auto c = std::make_shared<Conn>();
    c->server = false;
    c->tls = std::move(tls);
    c->limits = limits;
    c->timeouts = timeouts;
    c->local = local_;
    c->remote = remote_;
    c->ref.get_conn = getConn;
    c->ref.user_data = c.get();
    c->endpoint = this;
    c->owner = weak_from_this();

    ngtcp2_cid dcid, scid;
    uint8_t buf[kCidLen];
    randomFill(buf, kCidLen);
    ngtcp2_cid_init(&dcid, buf, kCidLen);
    randomFill(buf, kCidLen);
    ngtcp2_cid_init(&scid, buf, kCidLen);
    auto conn = createNgtcp2(*c, &dcid, &scid, nullptr);
    if (!conn) return fail(conn.error());
    c->conn = *conn;
    auto session = c->tls.makeSession(&c->ref);
    if (!session) {
        ngtcp2_conn_del(c->conn);
        c->conn = nullptr;
        return fail(session.error());
    }
    c->session = *session;
    gnutls_session_set_verify_function(c->session, verifyPeer);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<uint64_t>(timeouts.keepAlive.count()));
    conns_.push_back(c);
    return c;
}

std::shared_ptr<Conn> Endpoint::acceptNew(const ngtcp2_pkt_hd& hd,
                                          const platform::SocketAddress& from,
                                          std::span<const uint8_t>) {
    auto c = std::make_shared<Conn>();
    c->server = true;
    c->tls = serverTls_;
    c->limits = serverLimits_;
    c->timeouts = serverTimeouts_;
    c->local = local_;
    c->remote = from;
    c->ref.get_conn = getConn;
    c->ref.user_data = c.get();
    c->endpoint = this;
    c->owner = weak_from_this();
    conns_.push_back(c);

    ngtcp2_cid scid;
    uint8_t buf[kCidLen];
    randomFill(buf, kCidLen);
    ngtcp2_cid_init(&scid, buf, kCidLen);
    auto conn = createNgtcp2(*c, &hd.scid, &scid, &hd);
    if (!conn) {
        conns_.pop_back();
        return nullptr;
    }
    c->conn = *conn;
    auto session = c->tls.makeSession(&c->ref);
    if (!session) {
        ngtcp2_conn_del(c->conn);
        c->conn = nullptr;
        conns_.pop_back();
        return nullptr;
    }
    c->session = *session;
    if (c->tls.verifyPeer) gnutls_session_set_verify_function(c->session, verifyPeer);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                       static_cast<uint64_t>(c->timeouts.keepAlive.count()));

    std::string skey(reinterpret_cast<const char*>(scid.data), scid.datalen);
    std::string okey(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
    byCid_[skey] = c;
    byCid_[okey] = c;
    c->cids.push_back(skey);
    c->cids.push_back(okey);
    return c;
}

void Endpoint::run() {
    engineHolder = this;  // this thread calls hooks only under the engine
    std::unique_lock engine(engineMu_);
    for (;;) {
        // Requests queued before this point are all handled below; a later
        // one finds the flag down and raises the wake-up. The wake-up itself
        // is cleared only after the wait saw it: clearing it here could
        // swallow the signal of a request made just after the flag went
        // down, and later requests would then find the flag up and raise
        // nothing, leaving this thread asleep until its next timer.
        const bool woken = wakeRequested_.exchange(false);
        ts_ = nowNs();

        if (stopRequested_) {
            for (auto& c : conns_) {
                if (c->conn == nullptr) continue;
                ngtcp2_connection_close_error ccerr;
                ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
                sendClose(*c, ccerr);
                endConn(*c, Error(kClosed));
            }
            conns_.clear();
            byCid_.clear();
            return;
        }

        for (size_t i = 0; i < conns_.size(); ++i) {
            Conn& c = *conns_[i];
            if (c.conn == nullptr) continue;
            processRequests(c);
            if (c.conn != nullptr && (woken || wantsWrite(c))) writeConn(c);
        }

        // Forget connections that ended.
        std::erase_if(conns_, [this](const std::shared_ptr<Conn>& c) {
            if (c->conn != nullptr) return false;
            for (auto& key : c->cids)
                byCid_.erase(key);
            c->cids.clear();
            return true;
        });
        if (!isServer_ && conns_.empty()) return;

        const bool wantWritable = setTimer();
        const bool watch = socketReader_ == std::thread::id();
        engine.unlock();
        auto ready = platform::Poller::wait(socket_, watch, wantWritable, wakeup_, timer_);
        engine.lock();
        if (ready && ready->woken) wakeup_.clear();
        if (ready && ready->timer) timerSet_ = 0;  // set it again, even to the same time
        ts_ = nowNs();
        if (socketReader_ != std::thread::id() && readerAway_ && ts_ >= awaySince_ + kSocketLease) {
            socketReader_ = std::thread::id();  // away too long: the socket is watched here again
        }
        if (ready && ready->readable) readDatagrams();

        for (size_t i = 0; i < conns_.size(); ++i) {
            Conn& c = *conns_[i];
            if (c.conn == nullptr) continue;
            if (c.timerAt > ts_) continue;
            c.heldSince = 0;
            c.writeDue = true;
            if (ngtcp2_conn_get_expiry(c.conn) <= ts_) handleExpiry(c);
        }
    }
}

void Endpoint::afterCall(Conn& c) {
    if (c.conn == nullptr) return;
    if (c.extendRemoteStreams > 0) {
        // Closing streams can follow a bare ACK, which asks for no answer:
        // the new limit goes out at once.
        ngtcp2_conn_extend_max_streams_bidi(c.conn, c.extendRemoteStreams);
        c.extendRemoteStreams = 0;
        c.writeDue = true;
    }
    if (c.justCompleted) {
        c.justCompleted = false;
        c.writeDue = true;
        if (c.server && !c.handedOut) {
            c.handedOut = true;
            std::lock_guard lock(acceptMu_);
            if (listening_) {
                for (auto& owner : conns_) {
                    if (owner.get() == &c) ready_.push_back(owner);
                }
                acceptCv_.notify_all();
            } else {
                std::lock_guard clock(c.mu);
                c.closeRequest = std::make_pair(uint64_t{0}, std::string());
            }
        }
    }
}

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

    // Open the streams that were asked for, as far as the peer's limit goes.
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
        c.stateCv.notify_all();
    }
    c.retryOpens = false;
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

bool Endpoint::setTimer() {
    uint64_t expiry = UINT64_MAX;
    bool wantWritable = false;
    const uint64_t now = nowNs();
    for (auto& c : conns_) {
        if (c->conn == nullptr) continue;
        c->timerAt = timerOf(*c, now);
        expiry = std::min(expiry, c->timerAt);
        if (!c->pendingTx.empty()) wantWritable = true;
    }
    if (socketReader_ != std::thread::id() && readerAway_) {
        expiry = std::min(expiry, awaySince_ + kSocketLease);
    }
    if (expiry != timerSet_) {
        timerSet_ = expiry;
        if (expiry == UINT64_MAX) {
            timer_.set(std::nullopt);
        } else {
            timer_.set(Clock::time_point(std::chrono::nanoseconds(expiry)));
        }
    }
    return wantWritable;
}

void Endpoint::sendNow(Conn& c) {
    if (engineHolder == this) {
        wake();  // called from a hook, under the engine: the I/O thread sends it
        return;
    }
    std::unique_lock engine(engineMu_, std::try_to_lock);
    if (!engine) {
        // The I/O thread is at work; it takes the data in its next round.
        wake();
        return;
    }
    if (c.conn == nullptr) return;
    HoldingEngine holding(this);
    ts_ = nowNs();
    processRequests(c);
    if (c.conn != nullptr) writeConn(c);
    // A send that did not fit, or an end, needs the I/O thread's wait; the
    // timer it waits for is moved without waking it.
    if (setTimer() || c.conn == nullptr) wake();
}

bool Endpoint::takeSocket() {
    std::lock_guard engine(engineMu_);
    const auto me = std::this_thread::get_id();
    if (socketReader_ == std::thread::id()) {
        // The I/O thread may still be waiting on the socket too; it stops
        // at its next round.
        socketReader_ = me;
    } else if (socketReader_ != me) {
        return false;
    }
    if (readerAway_) {
        readerAway_ = false;
        setTimer();
    }
    return true;
}

void Endpoint::leaveSocket() {
    std::lock_guard engine(engineMu_);
    if (socketReader_ != std::this_thread::get_id()) return;
    readerAway_ = true;
    awaySince_ = nowNs();
    setTimer();
}

void Endpoint::pollForReader(std::optional<Clock::time_point> deadline) {
    // Still the polling reader while it takes in what arrived: data for its
    // own stream then raises no wake-up that its next wait would only clear.
    // It looks at its stream again before that wait.
    pollingThread_.store(std::this_thread::get_id());
    struct Done {
        std::atomic<std::thread::id>& polling;
        ~Done() { polling.store(std::thread::id()); }
    } done{pollingThread_};
    auto ready = platform::Poller::wait(socket_, readerWake_, deadline);
    if (ready && ready->woken) readerWake_.clear();
    if (!ready || !ready->readable) return;
    std::lock_guard engine(engineMu_);
    HoldingEngine holding(this);
    ts_ = nowNs();
    readDatagrams();
    bool ended = false;
    for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = *conns_[i];
        if (c.conn != nullptr && wantsWrite(c)) writeConn(c);
        if (c.conn == nullptr) ended = true;
    }
    // The I/O thread forgets ended connections and waits for the socket's
    // room; the timer it waits for moves without waking it.
    if (setTimer() || ended) wake();
}

uint64_t Endpoint::timerOf(Conn& c, uint64_t now) {
    uint64_t e = ngtcp2_conn_get_expiry(c.conn);
    if (!c.pendingTx.empty() || !c.sendq.empty() || e >= now + kTimerHold) {
        c.heldSince = 0;
        return e;
    }
    // Nothing of ours waits to go out, so what is due is an acknowledgement,
    // the end of a pacing gap, or loss detection, and none of them suffers
    // from a millisecond's wait. ngtcp2 delays an ACK by an eighth of the
    // round trip, microseconds on a fast path: a lone ACK would leave just
    // before the answer that can carry it, and cost both sides a packet and
    // a wake-up. The hold starts when the timer is first seen due, so that
    // steady traffic cannot put it off for ever.
    if (c.heldSince == 0) c.heldSince = now;
    return std::max(e, c.heldSince + kTimerHold);
}

bool Endpoint::wantsWrite(const Conn& c) const {
    // A lone datagram is answered by the next write, or by the held
    // acknowledgement timer: a keystroke's echo, written a moment later,
    // carries the ACK. Every frame that calls for an answer also calls for
    // an ACK, so none waits longer than the hold. Two or more with data call
    // for the prompt ACK that keeps a sender's window open; counting bare
    // ACKs as well would have two quiet peers answer each other's ACKs.
    return c.writeDue || c.rxSinceWrite >= 2 || !c.sendq.empty() || !c.pendingTx.empty() ||
           !ngtcp2_conn_get_handshake_completed(c.conn);
}

void Endpoint::writeConn(Conn& c) {
    writePackets(c);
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

void Endpoint::writePackets(Conn& c) {
    c.writeDue = false;
    c.rxSinceWrite = 0;
    if (!flushPendingTx(c)) return;

    size_t pktsize = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    size_t maxPkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / pktsize);
    maxPkts = std::min({maxPkts, kMaxBatch, kMaxGsoBytes / pktsize});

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
            if (s->closed || s->writeCanceled || s->stopSending || !s->hasUnsent()) {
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
            fin = s->finQueued && covered == s->end;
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
            ngtcp2_conn_writev_stream(c.conn, &ps.path, nullptr, buf + used, pktsize, &ndatalen,
                                      flags, s ? s->id : -1, vec, vcnt, ts_);

        auto consumed = [&](ngtcp2_ssize n) {
            if (!s || n < 0) return;
            std::lock_guard lock(c.mu);
            s->sent += static_cast<uint64_t>(n);
            if (fin && s->sent == s->end) s->finSent = true;
            if (s->writerWaiting) s->writeCv.notify_all();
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
                    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && !s->writeCanceled) {
                        s->peerStopped = true;
                        s->writeCv.notify_all();
                    }
                    s->queued = false;
                    if (!c.sendq.empty() && c.sendq.front() == s) c.sendq.pop_front();
                }
                continue;
            }
            if (used > 0) sendBatch(c, buf, used, segment);
            failConn(c, static_cast<int>(nwrite));
            return;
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
            return;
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
                return;
            }
        }
        if (npkts == 0) segment = static_cast<size_t>(nwrite);
        used += static_cast<size_t>(nwrite);
        ++npkts;
        // A datagram shorter than the first one must end the batch.
        bool shortPkt = static_cast<size_t>(nwrite) < segment;
        if (shortPkt || npkts >= maxPkts || used + pktsize > kMaxGsoBytes) {
            bool ok = sendBatch(c, buf, used, segment);
            used = 0;
            npkts = 0;
            if (!ok || !shortPkt) {
                finish();
                return;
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
        // Once per batch of coalesced datagrams: a bulk reader wakes once
        // for all of them, a keystroke's reader right after its one.
        for (auto& s : readable_)
            notifyReader(this, *s);
        readable_.clear();
        if (stopRequested_) return;
    }
}

void Endpoint::handleDatagram(std::span<const uint8_t> data, const platform::SocketAddress& from) {
    if (!isServer_) {
        if (!conns_.empty() && conns_.front()->conn != nullptr) {
            readPacket(*conns_.front(), data, from);
        }
        return;
    }
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
    if (rv != 0) return;
    std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    auto it = byCid_.find(key);
    if (it != byCid_.end()) {
        auto c = it->second;
        if (c->conn != nullptr) readPacket(*c, data, from);
        return;
    }
    {
        std::lock_guard lock(acceptMu_);
        if (!listening_) return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    auto c = acceptNew(hd, from, data);
    if (c) readPacket(*c, data, from);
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
    std::vector<uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE + 300);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        c.conn, &ps.path, nullptr, buf.data(), ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn),
        &ccerr, ts_);
    if (n > 0) {
        const platform::SocketAddress* to = isServer_ ? &c.remote : nullptr;
        (void)socket_.send({buf.data(), static_cast<size_t>(n)}, static_cast<size_t>(n), to);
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
        for (auto& s : streams)
            s->chunks.clear();
    }
    std::lock_guard lock(acceptMu_);
    acceptCv_.notify_all();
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

}  // namespace detail

// Stream ---------------------------------------------------------------------

using detail::Conn;
using detail::ShutdownHow;
using detail::StreamState;

namespace {

// Sends what the connection has queued from the calling thread when the
// engine is free (else the I/O thread does). The connection's lock, held by
// `lock`, is let go first: the engine is always taken before it, and the
// last handle of the endpoint is never dropped under it.
void sendNowUnlocked(Conn& c, std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<detail::Endpoint> endpoint = c.endpoint != nullptr ? c.owner.lock() : nullptr;
    lock.unlock();
    if (endpoint) endpoint->sendNow(c);
}

}  // namespace

Stream::Stream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)), id_(state_->id) {}

Stream::~Stream() {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::lock_guard lock(c.mu);
    if (c.ended) return;
    // What nobody will read gives its credit back to the connection, also
    // when the library is done with the stream or its end has arrived:
    // otherwise each such stream shrinks the connection's window for good.
    c.dropReceivedLocked(s);
    if (s.closed) return;
    bool readOpen = !s.recvFin && !s.recvReset && !s.readCanceled;
    bool writeOpen = !s.finQueued && !s.writeCanceled && !s.stopSending;
    if (readOpen) s.readCanceled = 0;
    if (writeOpen) s.writeCanceled = 0;
    if (readOpen && writeOpen) {
        c.queueShutdownLocked(id_, ShutdownHow::Both, 0);
    } else if (readOpen) {
        c.queueShutdownLocked(id_, ShutdownHow::Read, 0);
    } else if (writeOpen) {
        c.queueShutdownLocked(id_, ShutdownHow::Write, 0);
    }
}

Result<size_t> Stream::read(std::span<uint8_t> buf) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    // Set while this reader has the endpoint's socket: it leaves it, with
    // whatever it returns, after the lock below is released.
    std::shared_ptr<detail::Endpoint> socket;
    struct Leave {
        std::shared_ptr<detail::Endpoint>& socket;
        ~Leave() {
            if (socket) socket->leaveSocket();
        }
    } leave{socket};
    bool askedForSocket = false;  // once a call: another reader may have it
    std::unique_lock lock(c.mu);
    for (;;) {
        if (s.readCanceled) return fail(detail::streamCanceledError(*s.readCanceled, false));
        if (s.recvBuffered > 0) {
            if (buf.empty()) return size_t{0};
            size_t n = 0;
            while (n < buf.size() && !s.recv.empty()) {
                auto& front = s.recv.front();
                size_t take = std::min(buf.size() - n, front.size() - s.recvHead);
                std::memcpy(buf.data() + n, front.data() + s.recvHead, take);
                n += take;
                s.recvHead += take;
                if (s.recvHead == front.size()) {
                    s.recv.pop_front();
                    s.recvHead = 0;
                }
            }
            s.recvBuffered -= n;
            s.unreportedConsumed += n;
            // Credit goes back even after FIN: the connection's window
            // counts these bytes too. Less than a step rides along with the
            // I/O thread's next round: with so little of its windows held
            // back the peer is never waiting for it, and a reader of small
            // messages does not wake the I/O thread for each.
            c.creditPending += n;
            if (!s.creditQueued) {
                s.creditQueued = true;
                c.pendingCredit.push_back(state_);
            }
            // A step goes back at once, from this thread when the engine is
            // free, as a write's data goes out: under a stream of output that
            // spares the I/O thread a wake-up per step.
            if (c.creditPending >= detail::kCreditStep) sendNowUnlocked(c, lock);
            return n;
        }
        if (s.recvReset) return fail(detail::streamCanceledError(*s.recvReset, true));
        if (s.recvFin) return fail(kEOF);
        if (c.ended) return fail(*c.err);
        if (s.readDeadline && Clock::now() >= *s.readDeadline) return fail(detail::timeoutError());
        if (!socket && !askedForSocket && c.endpoint != nullptr) {
            askedForSocket = true;
            if (auto endpoint = c.owner.lock()) {
                lock.unlock();
                if (endpoint->takeSocket()) socket = std::move(endpoint);
                // possibly the last handle of the endpoint: never under the lock
                endpoint.reset();
                lock.lock();
                continue;  // the state may have moved meanwhile
            }
        }
        if (socket) {
            s.pollingReader = true;
            const auto deadline = s.readDeadline;
            lock.unlock();
            socket->pollForReader(deadline);
            lock.lock();
            s.pollingReader = false;
            continue;
        }
        if (s.readDeadline) {
            s.readCv.wait_until(lock, *s.readDeadline);
        } else {
            s.readCv.wait(lock);
        }
    }
}

Status Stream::readFull(std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = read(buf.subspan(got));
        if (!n) {
            if (got > 0 && n.error().is(kEOF)) return fail(kUnexpectedEOF);
            return fail(n.error());
        }
        got += *n;
    }
    return {};
}

Status Stream::write(std::span<const uint8_t> data) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::unique_lock lock(c.mu);
    while (!data.empty()) {
        if (c.ended) return fail(*c.err);
        if (s.writeCanceled) return fail(detail::streamCanceledError(*s.writeCanceled, false));
        if (s.stopSending) return fail(detail::stopSendingError(*s.stopSending));
        if (s.peerStopped) return fail(detail::stopSendingError(0));
        if (s.finQueued || s.closed) return fail("write on a closed stream");
        uint64_t unsent = s.end - s.sent;
        if (unsent < c.limits.streamSendBuffer) {
            size_t room = static_cast<size_t>(c.limits.streamSendBuffer - unsent);
            size_t n = std::min(room, data.size());
            size_t done = 0;
            while (done < n) {
                if (s.chunks.empty() || s.chunks.back().len == s.chunks.back().cap) {
                    detail::Chunk ch;
                    ch.cap = detail::kChunkSize;
                    ch.data = std::make_unique_for_overwrite<uint8_t[]>(ch.cap);
                    if (s.chunks.empty()) s.chunksBase = s.end;
                    s.chunks.push_back(std::move(ch));
                }
                auto& back = s.chunks.back();
                size_t take = std::min(n - done, back.cap - back.len);
                std::memcpy(back.data.get() + back.len, data.data() + done, take);
                back.len += take;
                done += take;
                s.end += take;
            }
            data = data.subspan(n);
            c.queueSendLocked(state_, false);
            continue;
        }
        c.wakeLocked();  // the I/O thread sends what is queued and so makes room
        if (s.writeDeadline && Clock::now() >= *s.writeDeadline) {
            return fail(detail::timeoutError());
        }
        s.writerWaiting = true;
        if (s.writeDeadline) {
            s.writeCv.wait_until(lock, *s.writeDeadline);
        } else {
            s.writeCv.wait(lock);
        }
        s.writerWaiting = false;
    }
    sendNowUnlocked(c, lock);
    return {};
}

Status Stream::closeWrite() {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::lock_guard lock(c.mu);
    if (s.finQueued) return {};
    if (c.ended) return fail(*c.err);
    if (s.writeCanceled) return fail(detail::streamCanceledError(*s.writeCanceled, false));
    if (s.stopSending) return fail(detail::stopSendingError(*s.stopSending));
    if (s.closed) return fail("write on a closed stream");
    s.finQueued = true;
    c.queueSendLocked(state_);
    return {};
}

Status Stream::flush() {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::unique_lock lock(c.mu);
    for (;;) {
        if (s.acked >= s.end || (s.closed && !s.writeCanceled && !s.stopSending)) return {};
        if (c.ended) return fail(*c.err);
        if (s.writeCanceled) return fail(detail::streamCanceledError(*s.writeCanceled, false));
        if (s.stopSending) return fail(detail::stopSendingError(*s.stopSending));
        if (s.writeDeadline) {
            if (Clock::now() >= *s.writeDeadline) return fail(detail::timeoutError());
            s.writeCv.wait_until(lock, *s.writeDeadline);
        } else {
            s.writeCv.wait(lock);
        }
    }
}

void Stream::cancelRead(uint64_t code) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::lock_guard lock(c.mu);
    if (s.readCanceled) return;
    s.readCanceled = code;
    c.dropReceivedLocked(s);
    notifyReader(c, s);
    if (!c.ended && !s.closed) c.queueShutdownLocked(id_, ShutdownHow::Read, code);
}

void Stream::cancelWrite(uint64_t code) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::lock_guard lock(c.mu);
    if (s.writeCanceled) return;
    s.writeCanceled = code;
    s.writeCv.notify_all();
    if (!c.ended && !s.closed) c.queueShutdownLocked(id_, ShutdownHow::Write, code);
}

void Stream::cancel(uint64_t code) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::lock_guard lock(c.mu);
    bool read = !s.readCanceled;
    bool write = !s.writeCanceled;
    if (read) {
        s.readCanceled = code;
        c.dropReceivedLocked(s);
    }
    if (write) s.writeCanceled = code;
    notifyReader(c, s);
    s.writeCv.notify_all();
    if (c.ended || s.closed || (!read && !write)) return;
    c.queueShutdownLocked(id_,
                          read && write ? ShutdownHow::Both
                          : read        ? ShutdownHow::Read
                                        : ShutdownHow::Write,
                          code);
}

Result<std::optional<uint64_t>> Stream::waitPeerReset(const async::Token& token) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    auto reg = token.onCancel([&c, &s] {
        std::lock_guard lock(c.mu);
        notifyReader(c, s);
    });
    std::unique_lock lock(c.mu);
    for (;;) {
        if (s.recvReset) return std::optional<uint64_t>(*s.recvReset);
        if (s.recvFin) return std::optional<uint64_t>();
        if (c.ended) return fail(*c.err);
        if (token.done()) return fail(async::tokenError(token));
        s.readCv.wait(lock);
    }
}

Result<uint64_t> Stream::waitStopSending(const async::Token& token) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    auto reg = token.onCancel([&c, &s] {
        std::lock_guard lock(c.mu);
        s.writeCv.notify_all();
    });
    std::unique_lock lock(c.mu);
    for (;;) {
        if (s.stopSending) return *s.stopSending;
        if (c.ended) return fail(*c.err);
        if (token.done()) return fail(async::tokenError(token));
        s.writeCv.wait(lock);
    }
}

void Stream::setReadDeadline(std::optional<Clock::time_point> when) {
    std::lock_guard lock(conn_->mu);
    state_->readDeadline = when;
    detail::notifyReader(*conn_, *state_);
}

void Stream::setWriteDeadline(std::optional<Clock::time_point> when) {
    std::lock_guard lock(conn_->mu);
    state_->writeDeadline = when;
    state_->writeCv.notify_all();
}

// Connection -----------------------------------------------------------------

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
        c.stateCv.notify_all();
    });
    std::unique_lock lock(c.mu);
    if (c.ended) return fail(*c.err);
    c.opens.push_back(req);
    c.wakeLocked();
    c.stateCv.wait(lock, [&] { return req->done || c.ended || token.done(); });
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
        c.stateCv.notify_all();
    });
    std::unique_lock lock(c.mu);
    c.stateCv.wait(lock, [&] { return !c.acceptq.empty() || c.ended || token.done(); });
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
    auto conn = (*ep)->newClientConn(std::move(tls), limits, timeouts);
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

// Listener -------------------------------------------------------------------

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
