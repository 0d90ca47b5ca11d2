// The endpoint's I/O thread: its loop, its wake-ups and its timer, and the
// two ways other threads do its work in its place (a writer sending its own
// data, the reader that watches the socket).

#include <algorithm>

#include "transport/engine.hpp"

namespace corv::transport::detail {

thread_local const Endpoint* engineHolder = nullptr;

Result<std::shared_ptr<Endpoint>> Endpoint::open(Result<platform::UdpSocket> socket) {
    if (!socket) return fail(socket.error());
    auto local = socket->localAddress();
    if (!local) return fail(local.error());
    std::shared_ptr<Endpoint> ep(new Endpoint);
    if (!ep->signalsValid()) return fail("cannot create a wake-up signal");
    ep->socket_ = std::move(*socket);
    ep->local_ = *local;
    return ep;
}

Result<std::shared_ptr<Endpoint>> Endpoint::client(const platform::SocketAddress& remote) {
    auto ep = open(platform::UdpSocket::connect(remote));
    if (ep) (*ep)->remote_ = remote;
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
        const bool pending = sendPending_.exchange(false);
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
            if (c.conn != nullptr && (woken || pending || wantsWrite(c))) writeConn(c);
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
        if (pendingAfterLettingGo()) {
            engine.lock();
            continue;
        }
        auto ready = platform::Poller::wait(socket_, watch, wantWritable, wakeup_, timer_);
        engine.lock();
        if (ready && ready->woken) wakeup_.clear();
        if (ready && ready->timer) timerSet_ = 0;  // set it again, even to the same time
        ts_ = nowNs();
        if (socketReader_ != std::thread::id() && readerAway_ && ts_ >= awaySince_ + kSocketLease) {
            socketReader_ = std::thread::id();  // away too long: the socket is watched here again
        }
        if (ready && ready->readable) {
            readDatagrams();
            notifyReadable(engine);
            engine.lock();
            ts_ = nowNs();
        }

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

void Endpoint::sendNow(Conn& c, bool waitForEngine) {
    if (engineHolder == this) {
        wake();  // called from a hook, under the engine: the I/O thread sends it
        return;
    }
    std::unique_lock engine(engineMu_, std::defer_lock);
    // The engine is held only while it works, never while it waits.
    if (waitForEngine) {
        engine.lock();
    } else if (!engine.try_lock()) {
        // Its holder sends what is queued as it lets go: either its look at
        // the flag after letting go or the second try here sees the other.
        sendPending_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!engine.try_lock()) return;
    }
    if (sendPending_.exchange(false)) {
        sendPendingLocked();
    } else if (c.conn != nullptr) {
        HoldingEngine holding(this);
        ts_ = nowNs();
        const bool ended = sendQueuedLocked(c);
        // A send that did not fit, or an end, needs the I/O thread's wait;
        // the timer it waits for is moved without waking it.
        if (setTimer() || ended) wake();
    }
    letGo(engine);
}

bool Endpoint::sendQueuedLocked(Conn& c) {
    processRequests(c);
    if (c.conn != nullptr) writeConn(c);
    return c.conn == nullptr;
}

void Endpoint::sendPendingLocked() {
    HoldingEngine holding(this);
    ts_ = nowNs();
    bool ended = false;
    for (size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i]->conn != nullptr) ended = sendQueuedLocked(*conns_[i]) || ended;
    }
    if (setTimer() || ended) wake();
}

bool Endpoint::pendingAfterLettingGo() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return sendPending_.load(std::memory_order_relaxed);
}

void Endpoint::letGo(std::unique_lock<std::mutex>& engine) {
    for (;;) {
        engine.unlock();
        // Another holder, which took the engine meanwhile, sends it itself.
        if (!pendingAfterLettingGo() || !engine.try_lock()) return;
        if (sendPending_.exchange(false)) sendPendingLocked();
    }
}

void sendNowUnlocked(Conn& c, std::unique_lock<std::mutex>& lock, bool waitForEngine) {
    std::shared_ptr<Endpoint> endpoint = c.endpoint != nullptr ? c.owner.lock() : nullptr;
    lock.unlock();
    if (endpoint) endpoint->sendNow(c, waitForEngine);
}

bool Endpoint::takeSocket() {
    std::unique_lock engine(engineMu_);
    const auto me = std::this_thread::get_id();
    bool taken = true;
    if (socketReader_ == std::thread::id()) {
        // The I/O thread may still be waiting on the socket too; it stops
        // at its next round.
        socketReader_ = me;
    } else if (socketReader_ != me) {
        taken = false;
    }
    if (taken && readerAway_) {
        readerAway_ = false;
        setTimer();
    }
    letGo(engine);
    return taken;
}

void Endpoint::leaveSocket() {
    std::unique_lock engine(engineMu_);
    if (socketReader_ == std::this_thread::get_id()) {
        readerAway_ = true;
        awaySince_ = nowNs();
        setTimer();
    }
    letGo(engine);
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
    std::unique_lock engine(engineMu_);
    {
        HoldingEngine holding(this);
        ts_ = nowNs();
        readDatagrams();
        bool ended = false;
        for (size_t i = 0; i < conns_.size(); ++i) {
            Conn& c = *conns_[i];
            if (c.conn != nullptr && wantsWrite(c)) writeConn(c);
            if (c.conn == nullptr) ended = true;
        }
        // The I/O thread forgets ended connections and waits for the
        // socket's room; the timer it waits for moves without waking it.
        if (setTimer() || ended) wake();
    }
    notifyReadable(engine);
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

}  // namespace corv::transport::detail
