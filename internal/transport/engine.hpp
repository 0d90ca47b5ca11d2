#pragma once
// The QUIC engine's shared internals: the state of streams and connections,
// and the endpoint that drives them. The files of the engine by role:
//   callbacks.cpp   ngtcp2's callbacks, each a trampoline into a Conn method
//   conn.cpp        a connection's engine side: construction, the requests
//                   other threads queue, and the events ngtcp2 reports
//   endpoint.cpp    the I/O thread's loop, wake-ups, timers, the socket's
//                   reader and writers that send on their own thread
//   packets.cpp     writing and reading packets, and mapping errors
//   stream.cpp      Stream, the blocking face of a stream
//   connection.cpp  Connection and dialQuic
//   listener.cpp    the server side, used by the test peer only
//
// Locks, always taken in this order:
//   1. Endpoint::engineMu_ (the engine): every ngtcp2 call and every field
//      marked "Engine only". Held by the I/O thread for all its work but the
//      wait, by a thread sending what it queued itself (Endpoint::sendNow:
//      a write, a stream's end or cut, returned credit, an open, which alone
//      waits for a busy engine), and by the reader that watches the socket
//      while it takes in what arrived. It is never held across a wait. A
//      sender that finds it held leaves what it queued to the holder, which
//      sends it as it lets go (Endpoint::letGo). The thread holding it is
//      marked by HoldingEngine, and never takes it a second time: what it
//      would send is handed to the I/O thread.
//   2. Endpoint::acceptMu_: the listener's queue of finished handshakes.
//   3. Conn::mu: everything "Guarded by mu", including every stream's state;
//      stream waits (readCv, writeCv) and connection waits (stateCv,
//      openCv, acceptCv) are on it. Held only briefly; a thread holding it
//      never takes the engine (a writer lets it go before it sends), and the
//      last handle of an Endpoint is never dropped under it (dropping it
//      joins the I/O thread, which needs this lock).
// Endpoint::joinMu_ stands alone: only join() takes it, with no other lock.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transport/quic.hpp"

namespace corv::transport::detail {

constexpr size_t kCidLen = 18;
constexpr size_t kChunkSize = 64 * 1024;
// Received stream data is gathered into blocks of at least this size: one
// allocation per block rather than one per frame of a packet's size or less.
constexpr size_t kRecvBlock = 16 * 1024;
// Used blocks and chunks a stream keeps for reuse.
constexpr size_t kSpares = 4;
constexpr size_t kMaxGsoBytes = 65000;
constexpr size_t kMaxBatch = 64;
// Batches one write of a connection sends at most before other work.
constexpr int kMaxBatches = 16;
// Consumed bytes are handed back to the peer as credit once a connection has
// this many; smaller amounts wait for the I/O thread's next round, so that a
// reader does not wake the I/O thread for every read.
constexpr uint64_t kCreditStep = 32 * 1024;
// The library announces returned credit only once it amounts to half the
// window, so the peer may be left with half a window, less what is unread
// and what was read below a credit step. Readers that wait for more data
// keep less than this much of a window unread between them, so that the
// peer can always send them the rest.
inline uint64_t waitableBytes(uint64_t window) {
    return window / 2 > kCreditStep ? window / 2 - kCreditStep : 0;
}
// How long a connection with nothing to send holds back a timer that is due
// (the pacing library itself counts a millisecond as on time).
constexpr uint64_t kTimerHold = 1'000'000;  // ns
// How long the reader that watches the socket may be away (with its data)
// before the I/O thread watches it again.
constexpr uint64_t kSocketLease = 1'000'000;  // ns

inline uint64_t toNs(Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline uint64_t nowNs() {
    return toNs(Clock::now());
}

void randomFill(uint8_t* p, size_t n);
// "0x1f", for the texts of errors that carry a code.
std::string hexCode(uint64_t v);
Error closedError(ConnectionClosed info);

// Where the outgoing side of a stream stands. Canceled and Stopped are final:
// whichever came first says why the side ended.
enum class SendState {
    Open,       // a writer may queue data
    Finishing,  // the FIN is queued behind the data and not yet handed to ngtcp2
    Finished,   // the FIN is handed to ngtcp2
    Canceled,   // this side reset it (RESET_STREAM) with sendCode
    Stopped,    // the peer asked it to stop (STOP_SENDING); sendCode once known
};

// Where the incoming side of a stream stands. Reset and Canceled are final,
// and leave nothing buffered.
enum class RecvState {
    Open,      // the peer's data may still come
    Finished,  // the peer's FIN arrived; buffered data may remain
    Reset,     // the peer reset it (RESET_STREAM) with recvCode
    Canceled,  // this side stopped reading (STOP_SENDING) with recvCode
};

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
    // Blocks and chunks used up, kept for the next ones: memory the
    // allocator would hand back to the system and take again, a page fault
    // per 4 KiB of the stream.
    std::vector<std::vector<uint8_t>> spareBlocks;
    std::vector<Chunk> spareChunks;
    size_t recvHead = 0;  // consumed bytes of recv.front()
    size_t recvBuffered = 0;
    RecvState recvState = RecvState::Open;
    uint64_t recvCode = 0;
    uint64_t unreportedConsumed = 0;
    // What the waiting reader waits for: woken before that many bytes are
    // at hand, it would only wait again.
    size_t readWant = 1;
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
    SendState sendState = SendState::Open;
    // The peer learns of STOP_SENDING before the library reports its code.
    std::optional<uint64_t> sendCode;
    bool queued = false;   // in the connection's send list
    bool blocked = false;  // waiting for stream flow-control credit
    bool writerWaiting = false;
    std::optional<Clock::time_point> writeDeadline;

    bool closed = false;  // ngtcp2 is done with it

    // May a writer still queue data?
    bool writable() const { return sendState == SendState::Open && !closed; }
    // Is the FIN queued, whether or not handed to ngtcp2?
    bool finQueued() const {
        return sendState == SendState::Finishing || sendState == SendState::Finished;
    }
    // Was the send side cut short, by either side?
    bool sendCut() const {
        return sendState == SendState::Canceled || sendState == SendState::Stopped;
    }
    // Is there data or a FIN that ngtcp2 has not been given yet?
    bool hasUnsent() const { return sent < end || sendState == SendState::Finishing; }
    // Has everything written reached the peer (or will the library, done
    // with a stream that was not cut, send nothing more)?
    bool delivered() const { return acked >= end || (closed && !sendCut()); }
    // May the peer's data still arrive?
    bool readOpen() const { return recvState == RecvState::Open; }
    // Is what arrives thrown away, the incoming side cut by either side?
    bool recvCut() const {
        return recvState == RecvState::Reset || recvState == RecvState::Canceled;
    }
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

class Endpoint;

// One connection's state. Other threads queue requests under mu; the engine
// takes them in and makes the ngtcp2 calls. The methods named after ngtcp2's
// callbacks run under the engine, called by the trampolines of callbacks.cpp.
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
    // The peer's bidirectional streams: closed ones not yet given back as
    // credit, how many it has opened (from the highest id seen), and how
    // many it may open in all.
    uint64_t extendRemoteStreams = 0;
    uint64_t remoteStreamsOpened = 0;
    uint64_t remoteStreamsAllowed = 0;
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
    bool handedOut = false;
    bool refused = false;  // a send found the server's port closed during the handshake

    // Set once with `endpoint`: lets a writer keep the endpoint alive while
    // it sends on its own thread.
    std::weak_ptr<Endpoint> owner;
    // Set once: the handle that owns this state, for the tables of the
    // engine that hold connections.
    std::weak_ptr<Conn> self;

    // Guarded by mu.
    mutable std::mutex mu;
    // Each wait has its own signal, so that a stream opened or accepted
    // wakes only the threads waiting for that: with a transfer per stream,
    // every spurious wake-up is a thread switch per stream.
    std::condition_variable stateCv;   // handshake, end
    std::condition_variable openCv;    // an OpenRequest is done
    std::condition_variable acceptCv;  // acceptq has grown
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
    // Bytes buffered on all streams and not yet read. Past unreadWake(),
    // every reader takes what it has: readers waiting for more must not
    // hold the connection's window between them.
    uint64_t recvUnread = 0;
    uint64_t unreadWake() const { return waitableBytes(limits.initialConnectionWindow); }
    uint64_t connCredit = 0;
    uint64_t creditPending = 0;  // bytes read and not yet handed to the I/O thread
    std::string serverName;
    std::string alpn;

    // Under mu: asks the I/O thread to look at this connection.
    void wakeLocked();
    // Under mu: queue a stream with unsent data for the I/O thread; without
    // `wake` the caller sends it itself or wakes the thread later.
    void queueSendLocked(const std::shared_ptr<StreamState>& s, bool wake = true);
    void queueShutdownLocked(int64_t id, ShutdownHow how, uint64_t code, bool wake = true);
    // Under mu: drop unread data of a stream, returning its credit to the
    // connection so the peer's other streams do not starve. That includes
    // what was read but not yet reported: nobody will read further to
    // report it. Returns whether credit went back; with `wake` the I/O
    // thread is asked to send it.
    bool dropReceivedLocked(StreamState& s, bool wake = true);

    // ngtcp2's events, under the engine. `streamData` is the stream's user
    // data, if ngtcp2 has it.
    void recvStreamData(uint32_t flags, int64_t id, std::span<const uint8_t> data,
                        void* streamData);
    void ackedStreamDataOffset(int64_t id, uint64_t offset, uint64_t datalen, void* streamData);
    void streamOpen(int64_t id);
    void streamClose(uint32_t flags, int64_t id, uint64_t appErrorCode, void* streamData);
    void streamReset(int64_t id, uint64_t appErrorCode, void* streamData);
    void extendMaxLocalStreamsBidi() { retryOpens = true; }
    void extendMaxStreamData(int64_t id, void* streamData);
    int completeHandshake();
    // Brings the keep-alive within the idle timeout that the peer announced.
    void fitKeepAlive();
    int verifyPeer();
    void newConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
    void removeConnectionId(const ngtcp2_cid* cid);

  private:
    StreamState* streamFor(int64_t id, void* streamData);
};

// What a new connection is made of: a client's for its dial, a server's for
// the first packet a client sent (`hd`).
struct ConnSetup {
    TlsHooks tls;
    Limits limits;
    Timeouts timeouts;
    platform::SocketAddress remote;
    const ngtcp2_pkt_hd* hd = nullptr;  // server side only
};

// ngtcp2's callbacks for one side, and the GnuTLS verification hook that
// leads to Conn::verifyPeer.
ngtcp2_callbacks makeCallbacks(bool server);
int verifyPeerCallback(gnutls_session_t session);

// One UDP socket and the connections on it, with the I/O thread that drives
// them. A client endpoint carries one connection and ends with it; a server
// endpoint (listener.cpp) routes datagrams by connection id.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
  public:
    static Result<std::shared_ptr<Endpoint>> client(const platform::SocketAddress& remote);
    static Result<std::shared_ptr<Endpoint>> server(const platform::SocketAddress& local,
                                                    TlsHooks tls, const Limits& limits,
                                                    const Timeouts& timeouts);
    ~Endpoint();

    // A new connection on this endpoint. Before start() for a client, under
    // the engine for a server.
    Result<std::shared_ptr<Conn>> newConn(ConnSetup setup);
    void start();
    void wake() {
        if (!wakeRequested_.exchange(true)) wakeup_.notify();
    }
    // Data arrived for the stream; its reader is woken when the datagrams
    // at hand have been taken in and the engine is let go.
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
    // leaves it to the engine's holder, or with `waitForEngine` waits for
    // that holder to let go (for a caller that waits for the outcome anyway).
    void sendNow(Conn& c, bool waitForEngine = false);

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
    // Under the engine: a server connection's ids lead its datagrams to it.
    void routeCid(Conn& c, std::string key);
    void unrouteCid(Conn& c, const std::string& key);

  private:
    Endpoint() = default;
    // An endpoint on the socket, or the socket's error.
    static Result<std::shared_ptr<Endpoint>> open(Result<platform::UdpSocket> socket);
    bool signalsValid() const { return wakeup_.valid() && readerWake_.valid() && timer_.valid(); }
    void run();
    void processRequests(Conn& c);
    void openStreams(Conn& c);
    void writeConn(Conn& c);
    // One batch of packets; whether it was full, so that more may follow.
    bool writePackets(Conn& c);
    bool wantsWrite(const Conn& c) const;
    // When the connection's timers are next handled.
    uint64_t timerOf(Conn& c, uint64_t now);
    // Sets the timer to the earliest connection's; whether the socket's
    // room is awaited.
    bool setTimer();
    bool flushPendingTx(Conn& c);
    bool sendBatch(Conn& c, const uint8_t* data, size_t len, size_t segment);
    // Takes in the datagrams at hand; their streams' readers are woken by
    // notifyReadable.
    void readDatagrams();
    // Lets go of the engine, then wakes the readers of the streams that got
    // data. A reader woken under the engine would, on a busy machine, take
    // over the CPU of the thread that holds it, and then wait for it to take
    // its credit or the socket.
    void notifyReadable(std::unique_lock<std::mutex>& engine);
    // Lets go of the engine, having first sent (on this thread) what senders
    // that found it held left behind, unless another thread took it.
    void letGo(std::unique_lock<std::mutex>& engine);
    // Just after letting go: did a sender leave work behind meanwhile?
    bool pendingAfterLettingGo();
    // Under the engine: what the connection has queued goes out; whether
    // the connection ended meanwhile.
    bool sendQueuedLocked(Conn& c);
    // Under the engine: what the connections have queued goes out.
    void sendPendingLocked();
    void handleDatagram(std::span<const uint8_t> data, const platform::SocketAddress& from);
    // Server side: the connection a datagram belongs to, a new one for a
    // client's first packet, or none.
    std::shared_ptr<Conn> routeDatagram(std::span<const uint8_t> data,
                                        const platform::SocketAddress& from);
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
    // Server side: a connection whose handshake completed goes to accept.
    void handOut(Conn& c);
    Result<ngtcp2_conn*> createNgtcp2(Conn& c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                      const ngtcp2_pkt_hd* hd);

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
    // A sender found the engine held and left what it queued to the holder.
    std::atomic<bool> sendPending_{false};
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
extern thread_local const Endpoint* engineHolder;

// Marks the calling thread, which has just taken the engine of `endpoint`
// for a round of work, as its holder until the round ends (the I/O thread
// stays marked after it).
class HoldingEngine {
  public:
    explicit HoldingEngine(const Endpoint* endpoint) : before_(engineHolder) {
        engineHolder = endpoint;
    }
    ~HoldingEngine() { engineHolder = before_; }
    HoldingEngine(const HoldingEngine&) = delete;
    HoldingEngine& operator=(const HoldingEngine&) = delete;

  private:
    const Endpoint* before_;
};

// Tells the stream's reader that its state changed, wherever it waits: on
// readCv, or on the endpoint's socket.
void notifyReader(Endpoint* endpoint, StreamState& s);
// Under the connection's lock or the engine.
void notifyReader(Conn& c, StreamState& s);

// Has what the connection queued (data, ends, cuts, opens, credit) taken in
// from the calling thread when the engine is free, or with `waitForEngine`
// once its holder lets go, else by that holder as it lets go. The
// connection's lock, held by `lock`, is let go first: the engine is always
// taken before it, and the last handle of the endpoint is never dropped
// under it.
void sendNowUnlocked(Conn& c, std::unique_lock<std::mutex>& lock, bool waitForEngine = false);

}  // namespace corv::transport::detail
