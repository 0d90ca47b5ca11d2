#include "datastream/datastream.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "async/readahead.hpp"
#include "crypto/crypto.hpp"

namespace corv::datastream {
namespace {

// What the sender reads ahead of the stream: a few chunks, so that memory
// stays flat while the file, the hash and the stream each keep moving.
constexpr size_t kSendBuffer = 256 * 1024;
constexpr size_t kSendBuffers = 3;

// A deadline that passed becomes the transfer's own timeout error.
Error classifyTimeout(Error e) {
    if (e.is(kTimeout)) return Error(kStreamTimeout);
    return e;
}

}  // namespace

void reject(const transport::StreamPtr& stream) {
    stream->cancelRead(kRejectCode);
    stream->cancelWrite(kRejectCode);
}

// ---- ExactReader ------------------------------------------------------------

ExactReader::ExactReader(transport::StreamPtr stream, uint64_t length, Clock::duration idle)
    : source_(std::move(stream)), remaining_(length), idle_(idle) {}

Result<size_t> ExactReader::Read(std::span<uint8_t> buf) {
    if (remaining_ == 0) return fail(kEOF);
    if (buf.empty()) return 0;
    source_->setReadDeadline(Clock::now() + idle_);
    // The rest of the announced bytes will come, so a read waits for a
    // full buffer: one wake-up for it rather than one per few datagrams.
    const auto want = buf.first(std::min<uint64_t>(remaining_, buf.size()));
    auto n = source_->read(want, want.size());
    if (!n) {
        if (n.error().is(kEOF)) return fail(kTruncatedStream);
        return fail(classifyTimeout(std::move(n.error())));
    }
    remaining_ -= *n;
    return *n;
}

Status ExactReader::Verify() {
    if (verified_) return *verified_;
    if (remaining_ > 0) {
        verified_ = fail(kTruncatedStream);
        return *verified_;
    }
    source_->setReadDeadline(Clock::now() + idle_);
    std::array<uint8_t, 1> one;
    auto n = source_->read(one);
    if (n) {
        verified_ = fail(kLengthMismatch);
    } else if (n.error().is(kEOF)) {
        verified_ = Status{};
    } else {
        verified_ = fail(classifyTimeout(std::move(n.error())));
    }
    return *verified_;
}

// ---- Manager ----------------------------------------------------------------

Manager::Manager(Opener open, Receiver receive, Options options)
    : open_(std::move(open)), receive_(std::move(receive)), options_(options) {}

Manager::~Manager() {
    Close();
    // Every stream was refused, so each Incoming call returns soon.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inflight_.empty(); });
}

uint64_t Manager::pendingBytes() const {
    std::lock_guard lock(mu_);
    return pendingBytes_;
}

bool Manager::waitEarly(size_t count, const async::Token& token) const {
    auto wake = token.onCancel([this] {
        std::lock_guard lock(mu_);
        earlyChanged_.notify_all();
    });
    std::unique_lock lock(mu_);
    earlyChanged_.wait(lock, [&] { return pending_.size() >= count || token.done(); });
    return pending_.size() >= count;
}

Status Manager::Expect(const std::string& id, uint64_t length, uint8_t direction) {
    std::lock_guard lock(mu_);
    if (active_.contains(id) || expected_.contains(id)) return fail(kDuplicateStream);
    if (auto it = pending_.find(id); it != pending_.end()) {
        const bool match =
            it->second.header.Length == length && it->second.header.Direction == direction;
        pendingBytes_ -= it->second.header.Length;
        // One slot, and only the remover of the entry sends: never waits.
        it->second.ready->trySend(match);
        pending_.erase(it);
        if (!match) return fail(kAssociationMismatch);
        return {};
    }
    if (expected_.size() >= kMaxWaiting) return fail(kTooManyExpected);
    expected_[id] = {length, direction};
    return {};
}

void Manager::Cancel(const std::string& id) {
    transport::StreamPtr stream;
    {
        std::lock_guard lock(mu_);
        expected_.erase(id);
        if (auto it = pending_.find(id); it != pending_.end()) {
            pendingBytes_ -= it->second.header.Length;
            it->second.ready->trySend(false);
            pending_.erase(it);
        }
        if (auto it = active_.find(id); it != active_.end()) {
            stream = std::move(it->second);
            active_.erase(it);
        }
    }
    if (stream) reject(stream);
}

void Manager::Close() {
    closed_.cancel();
    std::vector<std::string> ids;
    std::vector<transport::StreamPtr> streams;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, _] : pending_)
            ids.push_back(id);
        for (const auto& [id, _] : active_)
            ids.push_back(id);
        // Streams still reading their header are in no table yet.
        streams.assign(inflight_.begin(), inflight_.end());
    }
    for (const auto& id : ids)
        Cancel(id);
    for (const auto& stream : streams)
        reject(stream);
}

bool Manager::associate(const transport::StreamPtr& stream, const protocol::CVDSHeader& header,
                        const std::string& id) {
    std::shared_ptr<async::Channel<bool>> ready;
    {
        std::lock_guard lock(mu_);
        if (active_.contains(id)) return false;
        if (auto it = expected_.find(id); it != expected_.end()) {
            const bool match =
                header.Length == it->second.length && header.Direction == it->second.direction;
            expected_.erase(it);
            if (match) active_[id] = stream;
            return match;
        }
        // pendingBytes_ never exceeds the limit, so the subtraction cannot wrap.
        if (closed_.token().done() || pending_.contains(id) || pending_.size() >= kMaxWaiting ||
            header.Length > options_.earlyByteLimit - pendingBytes_) {
            return false;
        }
        ready = std::make_shared<async::Channel<bool>>(1);
        pending_[id] = {header, ready};
        pendingBytes_ += header.Length;
        earlyChanged_.notify_all();
    }

    async::CancelSource wait(closed_.token(), options_.earlyTimeout);
    auto matched = ready->receive(wait.token());
    std::lock_guard lock(mu_);
    if (!matched) {
        // Closed or timed out: leave only if nobody took the entry meanwhile.
        if (auto it = pending_.find(id); it != pending_.end() && it->second.ready == ready) {
            pendingBytes_ -= header.Length;
            pending_.erase(it);
        } else if (auto late = ready->tryReceive(); late && *late && !active_.contains(id)) {
            // Expect matched it just as the wait ended: honour the match.
            active_[id] = stream;
            return true;
        }
        return false;
    }
    if (!*matched || active_.contains(id)) return false;
    active_[id] = stream;
    return true;
}

void Manager::Incoming(transport::StreamPtr stream, std::span<const uint8_t> prefix) {
    bool closed;
    {
        std::lock_guard lock(mu_);
        closed = closed_.token().done();
        if (!closed) inflight_.insert(stream);
    }
    if (closed) {
        reject(stream);
        return;
    }
    serve(stream, prefix);
    std::lock_guard lock(mu_);
    inflight_.erase(stream);
    if (inflight_.empty()) idle_.notify_all();
}

void Manager::serve(const transport::StreamPtr& stream, std::span<const uint8_t> prefix) {
    stream->setReadDeadline(Clock::now() + options_.headerTimeout);
    protocol::CVDSBytes bytes{};
    const size_t have = std::min(prefix.size(), bytes.size());
    std::copy_n(prefix.begin(), have, bytes.begin());
    if (have < bytes.size()) {
        if (auto st = stream->readFull(std::span(bytes).subspan(have)); !st) {
            reject(stream);
            return;
        }
    }
    auto header = protocol::ParseCVDSHeader(bytes);
    if (!header || header->Length > options_.max) {
        reject(stream);
        return;
    }
    const std::string id = crypto::formatUUID(header->RequestID);
    if (!associate(stream, *header, id)) {
        reject(stream);
        return;
    }
    receive(stream, *header);
    {
        std::lock_guard lock(mu_);
        if (auto it = active_.find(id); it != active_.end() && it->second == stream) {
            active_.erase(it);
        }
    }
    (void)stream->closeWrite();
}

void Manager::receive(const transport::StreamPtr& stream, const protocol::CVDSHeader& header) {
    if (!receive_) {
        reject(stream);
        return;
    }
    ExactReader reader(stream, header.Length, options_.idle);
    if (auto st = receive_(header, reader); !st) {
        // The receiver reports its own failure; the sender still sees a
        // normal end once the rest is read.
        std::vector<uint8_t> sink(kCopyBuffer);
        while (reader.Read(sink)) {
        }
        (void)reader.Verify();
        return;
    }
    if (!reader.Verify()) reject(stream);
}

Result<std::string> Manager::SendOpenFile(const async::Token& token, SourceFile& file,
                                          const protocol::CVDSHeader& fields, uint64_t length) {
    if (auto st = file.rewind(); !st) return fail(st.error());
    auto opened = open_(token);
    if (!opened) return fail(opened.error());
    transport::StreamPtr stream = std::move(*opened);

    // Each write renews the deadline, so the limit is on silence. The token
    // ends a write by moving its deadline: the sender never resets, and the
    // stream still ends normally below.
    auto stop = token.onCancel([&] { stream->setWriteDeadline(Clock::now()); });
    auto write = [&](std::span<const uint8_t> data, bool last = false) -> Status {
        stream->setWriteDeadline(Clock::now() + options_.idle);
        if (token.done()) return fail(async::tokenError(token));
        if (auto st = last ? stream->writeLast(data) : stream->write(data); !st) {
            if (token.done()) return fail(async::tokenError(token));
            return fail(classifyTimeout(st.error()));
        }
        return {};
    };
    // A file smaller than one buffer goes out in one write with its header
    // and the stream's end: for a tree of small files that is one packet per
    // file where three would go.
    const bool whole = length < kSendBuffer;
    std::vector<uint8_t> gathered;
    auto put = [&](std::span<const uint8_t> data) -> Status {
        if (!whole) return write(data);
        gathered.insert(gathered.end(), data.begin(), data.end());
        return {};
    };
    auto sent = [&]() -> Result<std::string> {
        protocol::CVDSHeader header = fields;
        header.Offset = 0;
        header.Length = length;
        auto encoded = header.MarshalBinary();
        if (!encoded) return fail(encoded.error());
        if (auto st = put(*encoded); !st) return fail(st.error());

        // Reads and hashes; one byte past the length at most, enough to
        // tell that the file grew.
        crypto::Sha256 digest;
        uint64_t read = 0;
        auto readChunk = [&](std::span<uint8_t> buf) -> Result<size_t> {
            const uint64_t want = std::min<uint64_t>(buf.size(), length + 1 - read);
            if (want == 0) return 0;
            auto n = file.read(buf.first(static_cast<size_t>(want)));
            if (!n) return n;
            digest.update(std::span<const uint8_t>(
                buf.data(), std::min<uint64_t>(*n, length - std::min(read, length))));
            read += *n;
            return n;
        };
        // A file larger than one buffer is read and hashed on a thread of
        // its own while this one writes, so the stream never waits for the
        // file or the hash. A smaller one gains nothing from a second thread
        // and would pay for starting it and for buffers it cannot fill: a
        // sync of many small files sends many of them.
        std::optional<async::ReadAhead> ahead;
        std::vector<uint8_t> small;
        if (whole) {
            small.resize(static_cast<size_t>(length) + 1);
            gathered.reserve(encoded->size() + static_cast<size_t>(length));
        } else {
            ahead.emplace(readChunk, token, kSendBuffer, kSendBuffers);
        }
        auto next = [&]() -> Result<std::span<const uint8_t>> {
            if (ahead) return ahead->next();
            if (token.done()) return fail(async::tokenError(token));
            auto n = readChunk(small);
            if (!n) return fail(n.error());
            return std::span<const uint8_t>(small.data(), *n);
        };
        uint64_t copied = 0;
        for (;;) {
            auto chunk = next();
            if (!chunk) return fail(chunk.error());
            if (chunk->empty()) break;
            const auto part = chunk->first(
                static_cast<size_t>(std::min<uint64_t>(chunk->size(), length - copied)));
            if (!part.empty()) {
                if (auto st = put(part); !st) return fail(st.error());
                copied += part.size();
            }
            if (part.size() < chunk->size()) return fail(kSourceChanged);
        }
        if (copied < length) return fail(kTruncatedStream);
        if (whole) {
            auto st = write(gathered, true);
            gathered.clear();
            if (!st) return fail(st.error());
        }
        // The reader ended before the end came out of it: the digest is final.
        return crypto::hexEncode(digest.finish());
    }();
    // What a failed small file had gathered goes out as a larger one's would
    // have, so the receiver sees the same short stream.
    if (!gathered.empty()) (void)write(gathered);
    // The sender never resets: the receiver sees a normal end either way.
    auto closed = stream->closeWrite();
    if (!sent) return sent;
    if (!closed) return fail(classifyTimeout(closed.error()));
    return sent;
}

}  // namespace corv::datastream
