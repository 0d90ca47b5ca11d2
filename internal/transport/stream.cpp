// Stream: the blocking face of a stream. Reads and writes work on the
// stream's state under its connection's lock; a writer sends its data from
// its own thread when the engine is free, and a waiting reader may watch the
// socket in the I/O thread's place.

#include <algorithm>
#include <cstring>

#include "transport/engine.hpp"

namespace corv::transport {

using detail::Conn;
using detail::hexCode;
using detail::RecvState;
using detail::SendState;
using detail::ShutdownHow;
using detail::StreamState;

namespace {

Error streamCanceledError(uint64_t code, bool remote) {
    std::string text = remote ? "stream reset by peer with code " + hexCode(code)
                              : "stream canceled with code " + hexCode(code);
    return Error::with(kStreamCanceled, StreamCanceled{code, remote}, std::move(text));
}

Error stopSendingError(uint64_t code) {
    return Error::with(kStreamCanceled, StreamCanceled{code, true},
                       "peer stopped reading the stream with code " + hexCode(code));
}

// Why the stream's send side takes no more data, or nullopt while it does.
std::optional<Error> sendError(const Conn& c, const StreamState& s) {
    if (c.ended) return *c.err;
    switch (s.sendState) {
        case SendState::Canceled:
            return streamCanceledError(s.sendCode.value_or(0), false);
        case SendState::Stopped:
            return stopSendingError(s.sendCode.value_or(0));
        case SendState::Finishing:
        case SendState::Finished:
            return Error("write on a closed stream");
        case SendState::Open:
            break;
    }
    if (s.closed) return Error("write on a closed stream");
    return std::nullopt;
}

// Why nothing more will be read once the buffered data is, or nullopt while
// the peer's data may still come.
std::optional<Error> recvEnd(const StreamState& s) {
    switch (s.recvState) {
        case RecvState::Open:
            return std::nullopt;
        case RecvState::Finished:
            return Error(kEOF);
        case RecvState::Reset:
            return streamCanceledError(s.recvCode, true);
        case RecvState::Canceled:
            return streamCanceledError(s.recvCode, false);
    }
    return std::nullopt;
}

// Under the connection's lock: this side cuts whichever of the chosen sides
// is not cut yet. Returns whether the engine has something to tell the peer;
// the caller then sends it (`sendNowUnlocked`), from its own thread when the
// engine is free, so closing a stream costs the I/O thread no wake-up.
[[nodiscard]] bool cutLocked(Conn& c, StreamState& s, bool read, bool write, uint64_t code) {
    read = read && !s.recvCut();
    write = write && !s.sendCut();
    bool due = false;
    if (read) {
        s.recvState = RecvState::Canceled;
        s.recvCode = code;
        due = c.dropReceivedLocked(s, false);
        notifyReader(c, s);
    }
    if (write) {
        s.sendState = SendState::Canceled;
        s.sendCode = code;
        s.writeCv.notify_all();
    }
    if (c.ended || s.closed || (!read && !write)) return due;
    c.queueShutdownLocked(s.id,
                          read && write ? ShutdownHow::Both
                          : read        ? ShutdownHow::Read
                                        : ShutdownHow::Write,
                          code, false);
    return true;
}

// Cuts as `cutLocked` does and sends what that asks of the engine.
void cut(Conn& c, StreamState& s, bool read, bool write, uint64_t code) {
    std::unique_lock lock(c.mu);
    if (cutLocked(c, s, read, write, code)) detail::sendNowUnlocked(c, lock);
}

}  // namespace

Stream::Stream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)), id_(state_->id) {}

Stream::~Stream() {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::unique_lock lock(c.mu);
    if (c.ended) return;
    // What nobody will read gives its credit back to the connection, also
    // when the library is done with the stream or its end has arrived:
    // otherwise each such stream shrinks the connection's window for good.
    bool due = c.dropReceivedLocked(s, false);
    if (!s.closed) due = cutLocked(c, s, s.readOpen(), s.writable(), 0) || due;
    if (due) detail::sendNowUnlocked(c, lock);
}

Result<size_t> Stream::read(std::span<uint8_t> buf, size_t atLeast) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    // Within the stream's smallest window: the peer must keep room to send
    // the rest.
    const size_t want = std::max<size_t>(
        1, std::min({atLeast, buf.size(),
                     static_cast<size_t>(detail::waitableBytes(c.limits.initialStreamWindow))}));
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
        if (s.recvBuffered > 0 &&
            (s.recvBuffered >= want || !s.readOpen() || c.ended || c.recvUnread >= c.unreadWake() ||
             (s.readDeadline && Clock::now() >= *s.readDeadline))) {
            if (buf.empty()) return size_t{0};
            size_t n = 0;
            while (n < buf.size() && !s.recv.empty()) {
                auto& front = s.recv.front();
                size_t take = std::min(buf.size() - n, front.size() - s.recvHead);
                std::memcpy(buf.data() + n, front.data() + s.recvHead, take);
                n += take;
                s.recvHead += take;
                if (s.recvHead == front.size()) {
                    if (s.spareBlocks.size() < detail::kSpares) {
                        front.clear();
                        s.spareBlocks.push_back(std::move(front));
                    }
                    s.recv.pop_front();
                    s.recvHead = 0;
                }
            }
            s.recvBuffered -= n;
            c.recvUnread -= n;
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
            if (c.creditPending >= detail::kCreditStep) detail::sendNowUnlocked(c, lock);
            return n;
        }
        // Nothing is buffered once the incoming side is cut.
        if (auto end = recvEnd(s)) return fail(*end);
        if (c.ended) return fail(*c.err);
        if (s.readDeadline && Clock::now() >= *s.readDeadline) return fail(Error(kTimeout));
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
        s.readWant = want;
        if (socket) {
            s.pollingReader = true;
            const auto deadline = s.readDeadline;
            lock.unlock();
            socket->pollForReader(deadline);
            lock.lock();
            s.pollingReader = false;
        } else if (s.readDeadline) {
            s.readCv.wait_until(lock, *s.readDeadline);
        } else {
            s.readCv.wait(lock);
        }
        s.readWant = 1;
    }
}

Status Stream::readFull(std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = read(buf.subspan(got), buf.size() - got);
        if (!n) {
            if (got > 0 && n.error().is(kEOF)) return fail(kUnexpectedEOF);
            return fail(n.error());
        }
        got += *n;
    }
    return {};
}

Status Stream::write(std::span<const uint8_t> data) {
    return send(data, false);
}

Status Stream::writeLast(std::span<const uint8_t> data) {
    return send(data, true);
}

Status Stream::send(std::span<const uint8_t> data, bool last) {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::unique_lock lock(c.mu);
    bool triedSend = false;  // since the last wait for room
    while (!data.empty()) {
        if (auto e = sendError(c, s)) return fail(*e);
        uint64_t unsent = s.end - s.sent;
        if (unsent < c.limits.streamSendBuffer) {
            size_t room = static_cast<size_t>(c.limits.streamSendBuffer - unsent);
            size_t n = std::min(room, data.size());
            size_t done = 0;
            while (done < n) {
                if (s.chunks.empty() || s.chunks.back().len == s.chunks.back().cap) {
                    detail::Chunk ch;
                    if (!s.spareChunks.empty()) {
                        ch = std::move(s.spareChunks.back());
                        s.spareChunks.pop_back();
                    } else {
                        ch.cap = detail::kChunkSize;
                        ch.data = std::make_unique_for_overwrite<uint8_t[]>(ch.cap);
                    }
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
        // What is queued goes out from this thread, or from the engine's
        // holder, and so makes room; data that waits for the peer's credit
        // goes out when the credit comes.
        if (!triedSend) {
            triedSend = true;
            if (!s.blocked) {
                detail::sendNowUnlocked(c, lock);
                lock.lock();
            }
            continue;
        }
        triedSend = false;
        if (s.writeDeadline && Clock::now() >= *s.writeDeadline) {
            return fail(Error(kTimeout));
        }
        s.writerWaiting = true;
        if (s.writeDeadline) {
            s.writeCv.wait_until(lock, *s.writeDeadline);
        } else {
            s.writeCv.wait(lock);
        }
        s.writerWaiting = false;
    }
    if (last) {
        if (auto e = sendError(c, s)) return fail(*e);
        s.sendState = SendState::Finishing;
        c.queueSendLocked(state_, false);
    }
    detail::sendNowUnlocked(c, lock);
    return {};
}

Status Stream::closeWrite() {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::unique_lock lock(c.mu);
    if (s.finQueued()) return {};
    if (auto e = sendError(c, s)) return fail(*e);
    s.sendState = SendState::Finishing;
    // The end goes out as a write's data does, from this thread when the
    // engine is free.
    c.queueSendLocked(state_, false);
    detail::sendNowUnlocked(c, lock);
    return {};
}

Status Stream::flush() {
    Conn& c = *conn_;
    StreamState& s = *state_;
    std::unique_lock lock(c.mu);
    for (;;) {
        if (s.delivered()) return {};
        if (c.ended || s.sendCut()) return fail(*sendError(c, s));
        if (s.writeDeadline) {
            if (Clock::now() >= *s.writeDeadline) return fail(Error(kTimeout));
            s.writeCv.wait_until(lock, *s.writeDeadline);
        } else {
            s.writeCv.wait(lock);
        }
    }
}

void Stream::cancelRead(uint64_t code) {
    cut(*conn_, *state_, true, false, code);
}

void Stream::cancelWrite(uint64_t code) {
    cut(*conn_, *state_, false, true, code);
}

void Stream::cancel(uint64_t code) {
    cut(*conn_, *state_, true, true, code);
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
        switch (s.recvState) {
            case RecvState::Reset:
                return std::optional<uint64_t>(s.recvCode);
            case RecvState::Finished:
                return std::optional<uint64_t>();
            case RecvState::Canceled:
                return fail(*recvEnd(s));  // no reset of the peer's is recorded after ours
            case RecvState::Open:
                break;
        }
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
        if (s.sendState == SendState::Stopped && s.sendCode) return *s.sendCode;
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

}  // namespace corv::transport
