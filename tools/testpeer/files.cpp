#include "files.hpp"

#include <algorithm>
#include <array>

#include "crypto/crypto.hpp"
#include "protocol/cvds.hpp"

namespace corv::testpeer {

using protocol::Message;
using protocol::Value;
using transport::Clock;

namespace {

// Answers and streams of one transfer that may wait to be read.
constexpr size_t kQueued = 16;
// How long a stream may stay silent before the transfer gives up on it.
constexpr auto kStreamSilence = std::chrono::seconds(30);
constexpr size_t kChunk = 256 * 1024;

std::string sha256Hex(std::string_view bytes) {
    return crypto::hexEncode(crypto::sha256(bytes));
}

}  // namespace

Result<protocol::CVDSBytes> fileHeader(const std::string& id, uint8_t direction, uint64_t length) {
    protocol::CVDSHeader h;
    h.Kind = protocol::kCVDSKindFile;
    h.Direction = direction;
    h.Flags = protocol::kCVDSFlags;
    auto uuid = crypto::parseUUID(id);
    if (!uuid) return fail(uuid.error());
    h.RequestID = *uuid;
    h.Length = length;
    return h.MarshalBinary();
}

Files::Files(std::string sourceID) : sourceID_(std::move(sourceID)) {}

void Files::attach(ToolsLink* link) {
    std::unique_lock lock(linkMu_);
    link_ = link;
}

bool Files::wants(std::string_view type) {
    return type == "file_accept" || type == "file_complete" || type == "file_error" ||
           type == "file_cancel";
}

std::shared_ptr<Files::Queue> Files::open(const std::string& id) {
    auto q = std::make_shared<Queue>(kQueued);
    std::lock_guard lock(mu_);
    waiting_[id] = q;
    return q;
}

void Files::close(const std::string& id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
}

std::shared_ptr<Files::Queue> Files::queueFor(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    return it == waiting_.end() ? nullptr : it->second;
}

void Files::handle(const Message& m) {
    if (auto q = queueFor(m.getString("request_id"))) (void)q->trySend({m, std::nullopt, ""});
}

Status Files::send(const Value& message) {
    std::shared_lock lock(linkMu_);
    if (link_ == nullptr) return fail("the file side is not reached through a Relay");
    return link_->sendToTools(message);
}

void Files::incoming(transport::StreamPtr stream, std::span<const uint8_t> prefix) {
    stream->setReadDeadline(Clock::now() + kStreamSilence);
    protocol::CVDSBytes raw{};
    const size_t have = std::min(prefix.size(), raw.size());
    std::copy_n(prefix.begin(), have, raw.begin());
    auto refuse = [&] { stream->cancel(transport::kCodeStreamRefused); };
    if (!stream->readFull(std::span(raw).subspan(have))) return refuse();
    auto header = protocol::ParseCVDSHeader(raw);
    if (!header) return refuse();
    auto q = queueFor(crypto::formatUUID(header->RequestID));
    if (!q) return refuse();

    event got;
    std::string bytes;
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
        stream->setReadDeadline(Clock::now() + kStreamSilence);
        auto n = stream->read(buf);
        if (!n) {
            if (!n.error().is(kEOF)) got.streamError = n.error().text();
            break;
        }
        if (bytes.size() + *n > header->Length) {
            got.streamError = "the stream is longer than its header says";
            break;
        }
        bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (got.streamError.empty() && bytes.size() != header->Length) {
        got.streamError = "the stream ended after " + std::to_string(bytes.size()) + " of " +
                          std::to_string(header->Length) + " bytes";
    }
    if (got.streamError.empty()) {
        (void)stream->closeWrite();
    } else {
        refuse();
    }
    got.bytes = std::move(bytes);
    (void)q->trySend(std::move(got));
}

Status Files::sendStream(const std::string& id, const std::string& content,
                         const async::Token& token) {
    auto header = pushHeader(id, content.size());
    if (!header) return fail(header.error());
    Result<transport::StreamPtr> stream = fail("the file side is not reached through a Relay");
    {
        std::shared_lock lock(linkMu_);
        if (link_ != nullptr) stream = link_->openToolsStream(token);
    }
    if (!stream) return fail(stream.error());
    auto& s = *stream;
    s->setWriteDeadline(Clock::now() + kStreamSilence);
    if (auto st = s->write(*header); !st) return st;
    for (size_t at = 0; at < content.size(); at += kChunk) {
        s->setWriteDeadline(Clock::now() + kStreamSilence);
        if (auto st = s->write(std::string_view(content).substr(at, kChunk)); !st) return st;
    }
    if (auto st = s->closeWrite(); !st) return st;
    s->setWriteDeadline(Clock::now() + kStreamSilence);
    return s->flush();
}

Result<FileOutcome> Files::push(const std::string& path, const std::string& content,
                                const PushOptions& options, const async::Token& token) {
    FileOutcome out;
    out.requestID = options.requestID.empty() ? crypto::newUUID() : options.requestID;
    auto q = open(out.requestID);
    Value offer = {{"type", "file_offer"},
                   {"request_id", out.requestID},
                   {"source_id", options.sourceID.empty() ? sourceID_ : options.sourceID},
                   {"direction", "push"},
                   {"path", path},
                   {"size", static_cast<int64_t>(content.size())},
                   {"sha256", sha256Hex(content)},
                   {"overwrite", options.overwrite}};
    if (options.mode) offer["mode"] = *options.mode;
    if (options.mtimeMs) offer["mtime_ms"] = *options.mtimeMs;
    Result<FileOutcome> result = out;
    if (auto st = send(offer); !st) {
        close(out.requestID);
        return fail(st.error());
    }
    for (;;) {
        auto e = q->receive(token);
        if (!e) {
            result = fail(e.error());
            break;
        }
        if (!e->reply) continue;  // a stream for a push is not ours to take
        const Message& reply = *e->reply;
        out.replies.push_back(reply);
        if (reply.type() == "file_accept") {
            if (auto st = sendStream(out.requestID, content, token); !st) {
                result = fail(st.error());
                break;
            }
            continue;
        }
        if (reply.type() == "file_error") {
            out.code = reply.getString("code");
            out.message = reply.getString("message");
        }
        if (reply.type() == "file_error" || reply.type() == "file_complete") {
            result = out;
            break;
        }
    }
    close(out.requestID);
    return result;
}

Result<FileOutcome> Files::pull(const std::string& path, const std::string& sourceID,
                                const async::Token& token) {
    FileOutcome out;
    out.requestID = crypto::newUUID();
    auto q = open(out.requestID);
    Value offer = {{"type", "file_offer"},
                   {"request_id", out.requestID},
                   {"source_id", sourceID.empty() ? sourceID_ : sourceID},
                   {"direction", "pull"},
                   {"path", path}};
    if (auto st = send(offer); !st) {
        close(out.requestID);
        return fail(st.error());
    }
    // The accept comes on the control stream and the bytes on a stream of
    // their own: either may be handed in first.
    std::optional<Message> accepted;
    std::optional<std::string> bytes;
    Result<FileOutcome> result = out;
    for (;;) {
        auto e = q->receive(token);
        if (!e) {
            result = fail(e.error());
            break;
        }
        if (e->reply) {
            out.replies.push_back(*e->reply);
            if (e->reply->type() == "file_accept") accepted = *e->reply;
            if (e->reply->type() == "file_error") {
                out.code = e->reply->getString("code");
                out.message = e->reply->getString("message");
                result = out;
                break;
            }
        } else if (!e->streamError.empty()) {
            result = fail("pulled stream: " + e->streamError);
            break;
        } else {
            bytes = std::move(e->bytes);
        }
        if (!accepted || !bytes) continue;
        out.bytes = std::move(*bytes);
        const std::string digest = sha256Hex(out.bytes);
        if (static_cast<int64_t>(out.bytes.size()) != accepted->getInt("size") ||
            digest != accepted->getString("sha256")) {
            result = fail("the pulled bytes differ from what \"file_accept\" announced");
            break;
        }
        (void)send({{"type", "file_complete"},
                    {"request_id", out.requestID},
                    {"size", static_cast<int64_t>(out.bytes.size())},
                    {"sha256", digest}});
        result = out;
        break;
    }
    close(out.requestID);
    return result;
}

}  // namespace corv::testpeer
