#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "crypto/crypto.hpp"
#include "file/digest.hpp"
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
// Large enough that a read or write call costs little beside its bytes,
// small enough to keep memory flat.
constexpr size_t kChunk = 1024 * 1024;

Error sysError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

// ---- sources and sinks ------------------------------------------------------

class PushSource {
  public:
    virtual ~PushSource() = default;
    virtual uint64_t size() const = 0;
    virtual Status rewind() = 0;
    // Up to buf.size() bytes; 0 at the end.
    virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

namespace {

class StringSource : public PushSource {
  public:
    explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    Status rewind() override {
        at_ = 0;
        return {};
    }
    Result<size_t> read(std::span<uint8_t> buf) override {
        const size_t n = std::min(buf.size(), bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, n, reinterpret_cast<char*>(buf.data()));
        at_ += n;
        return n;
    }

  private:
    std::string_view bytes_;
    size_t at_ = 0;
};

class FileSource : public PushSource {
  public:
    static Result<std::unique_ptr<FileSource>> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(sysError("open", path));
        std::unique_ptr<FileSource> f(new FileSource(fd, path));
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(sysError("stat", path));
        if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
        f->size_ = static_cast<uint64_t>(st.st_size);
        return f;
    }
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
    Status rewind() override {
        if (::lseek(fd_, 0, SEEK_SET) != 0) return fail(sysError("seek", path_));
        return {};
    }
    Result<size_t> read(std::span<uint8_t> buf) override {
        for (;;) {
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return fail(sysError("read", path_));
        }
    }

  private:
    FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    uint64_t size_ = 0;
};

Result<std::string> digestOf(PushSource& source, const async::Token& token) {
    if (auto st = source.rewind(); !st) return fail(st.error());
    return file::Sha256Of([&source](std::span<uint8_t> buf) { return source.read(buf); },
                          static_cast<int64_t>(source.size()), token);
}

}  // namespace

class PullSink {
  public:
    virtual ~PullSink() = default;
    virtual Status write(std::span<const uint8_t> data) = 0;
    // The bytes were all there and matched "file_accept": keep them.
    virtual Status finish(const Message& accept) = 0;
};

namespace {

class MemorySink : public PullSink {
  public:
    Status write(std::span<const uint8_t> data) override {
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }
    Status finish(const Message&) override { return {}; }
    std::string bytes;
};

// Counts nothing and keeps nothing: the digest is checked on the way.
class DiscardSink : public PullSink {
  public:
    Status write(std::span<const uint8_t>) override { return {}; }
    Status finish(const Message&) override { return {}; }
};

// A temporary file beside the destination, renamed onto it by finish and
// removed on every other way out.
class FileSink : public PullSink {
  public:
    static Result<std::shared_ptr<FileSink>> create(const std::string& path) {
        namespace fs = std::filesystem;
        const fs::path dest(path);
        std::string tmp =
            (dest.parent_path() / ("." + dest.filename().string() + ".pull-XXXXXX")).string();
        const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) return fail(sysError("create", tmp));
        return std::shared_ptr<FileSink>(new FileSink(fd, tmp, path));
    }
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(tmp_.c_str());
    }
    Status write(std::span<const uint8_t> data) override {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(sysError("write", tmp_));
            data = data.subspan(static_cast<size_t>(n));
        }
        return {};
    }
    Status finish(const Message& accept) override {
        const int64_t ms = accept.getInt("mtime_ms");
        const struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000},
                                          {ms / 1000, (ms % 1000) * 1000000}};
        if (::fchmod(fd_, static_cast<mode_t>(accept.getInt("mode") & 07777)) != 0) {
            return fail(sysError("chmod", tmp_));
        }
        if (::futimens(fd_, times) != 0) return fail(sysError("set the times of", tmp_));
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(sysError("close", tmp_));
        if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return fail(sysError("rename", dest_));
        kept_ = true;
        return {};
    }

  private:
    FileSink(int fd, std::string tmp, std::string dest)
        : fd_(fd), tmp_(std::move(tmp)), dest_(std::move(dest)) {}
    int fd_;
    std::string tmp_, dest_;
    bool kept_ = false;
};

}  // namespace

// ---- Files ------------------------------------------------------------------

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

std::shared_ptr<Files::Queue> Files::open(const std::string& id, std::shared_ptr<PullSink> sink) {
    auto q = std::make_shared<Queue>(kQueued);
    std::lock_guard lock(mu_);
    waiting_[id] = {q, std::move(sink), false};
    return q;
}

void Files::close(const std::string& id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
}

std::shared_ptr<Files::Queue> Files::queueFor(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    return it == waiting_.end() ? nullptr : it->second.queue;
}

std::pair<std::shared_ptr<Files::Queue>, std::shared_ptr<PullSink>> Files::claimSink(
    const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end() || !it->second.sink || it->second.streamTaken) return {};
    it->second.streamTaken = true;
    return {it->second.queue, it->second.sink};
}

void Files::handle(const Message& m) {
    event e;
    e.reply = m;
    if (auto q = queueFor(m.getString("request_id"))) (void)q->trySend(std::move(e));
}

Status Files::send(const Value& message) {
    std::shared_lock lock(linkMu_);
    if (link_ == nullptr) return fail("the file side is not reached through a Relay");
    return link_->sendToTools(message);
}

bool Files::dropTools() {
    std::shared_lock lock(linkMu_);
    return link_ != nullptr && link_->dropTools(0x101, "tools connection dropped by the test peer");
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
    // Only a pull takes a stream, and only one.
    auto [q, sink] = claimSink(crypto::formatUUID(header->RequestID));
    if (!q) return refuse();

    event got;
    crypto::Sha256 digest;
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
        stream->setReadDeadline(Clock::now() + kStreamSilence);
        auto n = stream->read(buf);
        if (!n) {
            if (!n.error().is(kEOF)) got.streamError = n.error().text();
            break;
        }
        if (got.length + *n > header->Length) {
            got.streamError = "the stream is longer than its header says";
            break;
        }
        const auto chunk = std::span<const uint8_t>(buf).first(*n);
        if (auto st = sink->write(chunk); !st) {
            got.streamError = st.error().text();
            break;
        }
        digest.update(chunk);
        got.length += *n;
    }
    if (got.streamError.empty() && got.length != header->Length) {
        got.streamError = "the stream ended after " + std::to_string(got.length) + " of " +
                          std::to_string(header->Length) + " bytes";
    }
    if (got.streamError.empty()) {
        (void)stream->closeWrite();
    } else {
        refuse();
    }
    got.digest = crypto::hexEncode(digest.finish());
    (void)q->trySend(std::move(got));
}

Status Files::sendStream(const std::string& id, PushSource& source, const PushOptions& options,
                         const async::Token& token) {
    auto header = pushHeader(id, source.size());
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
    if (auto st = source.rewind(); !st) return st;
    std::vector<uint8_t> buf(kChunk);
    uint64_t sent = 0;
    while (sent < source.size()) {
        auto n =
            source.read(std::span(buf).first(std::min<uint64_t>(buf.size(), source.size() - sent)));
        if (!n) return fail(n.error());
        if (*n == 0) return fail("the file to push shrank while it was sent");
        s->setWriteDeadline(Clock::now() + kStreamSilence);
        if (auto st = s->write(std::span(buf).first(*n)); !st) return st;
        sent += *n;
        if (options.dropToolsAfter && sent >= *options.dropToolsAfter) {
            // What was written has reached the client before the line goes.
            s->setWriteDeadline(Clock::now() + kStreamSilence);
            if (auto st = s->flush(); !st) return st;
            if (!dropTools()) return fail("no tools connection to drop");
            return fail("the tools connection was dropped after " + std::to_string(sent) +
                        " bytes");
        }
    }
    if (auto st = s->closeWrite(); !st) return st;
    s->setWriteDeadline(Clock::now() + kStreamSilence);
    return s->flush();
}

Result<FileOutcome> Files::push(const std::string& path, const std::string& content,
                                const PushOptions& options, const async::Token& token) {
    StringSource source(content);
    return pushFrom(path, source, options, token);
}

Result<FileOutcome> Files::pushFile(const std::string& path, const std::string& source,
                                    const PushOptions& options, const async::Token& token) {
    auto file = FileSource::open(source);
    if (!file) return fail(file.error());
    return pushFrom(path, **file, options, token);
}

Result<FileOutcome> Files::pushFrom(const std::string& path, PushSource& source,
                                    const PushOptions& options, const async::Token& token) {
    auto sha = digestOf(source, token);
    if (!sha) return fail(sha.error());
    FileOutcome out;
    out.requestID = options.requestID.empty() ? crypto::newUUID() : options.requestID;
    auto q = open(out.requestID);
    Value offer = {{"type", "file_offer"},
                   {"request_id", out.requestID},
                   {"source_id", options.sourceID.empty() ? sourceID_ : options.sourceID},
                   {"direction", "push"},
                   {"path", path},
                   {"size", static_cast<int64_t>(source.size())},
                   {"sha256", *sha},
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
        if (!e->reply) continue;
        const Message& reply = *e->reply;
        out.replies.push_back(reply);
        if (reply.type() == "file_accept") {
            if (auto st = sendStream(out.requestID, source, options, token); !st) {
                result = fail(st.error());
                break;
            }
            continue;
        }
        if (reply.type() == "file_error") {
            out.code = reply.getString("code");
            out.message = reply.getString("message");
        }
        if (reply.type() == "file_complete") {
            out.size = static_cast<uint64_t>(reply.getInt("size"));
            out.sha256 = reply.getString("sha256");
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
    auto sink = std::make_shared<MemorySink>();
    auto out = pullInto(path, sink, sourceID, token);
    if (out && out->ok()) out->bytes = std::move(sink->bytes);
    return out;
}

Result<FileOutcome> Files::pullFile(const std::string& path, const std::string& saveTo,
                                    const std::string& sourceID, const async::Token& token) {
    if (saveTo.empty()) return pullInto(path, std::make_shared<DiscardSink>(), sourceID, token);
    auto sink = FileSink::create(saveTo);
    if (!sink) return fail(sink.error());
    return pullInto(path, *sink, sourceID, token);
}

Result<FileOutcome> Files::pullInto(const std::string& path, const std::shared_ptr<PullSink>& sink,
                                    const std::string& sourceID, const async::Token& token) {
    FileOutcome out;
    out.requestID = crypto::newUUID();
    auto q = open(out.requestID, sink);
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
    std::optional<event> streamed;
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
            streamed = std::move(*e);
        }
        if (!accepted || !streamed) continue;
        if (static_cast<int64_t>(streamed->length) != accepted->getInt("size") ||
            streamed->digest != accepted->getString("sha256")) {
            result = fail("the pulled bytes differ from what \"file_accept\" announced");
            break;
        }
        if (auto st = sink->finish(*accepted); !st) {
            result = fail(st.error());
            break;
        }
        out.size = streamed->length;
        out.sha256 = streamed->digest;
        (void)send({{"type", "file_complete"},
                    {"request_id", out.requestID},
                    {"size", static_cast<int64_t>(out.size)},
                    {"sha256", out.sha256}});
        result = out;
        break;
    }
    close(out.requestID);
    return result;
}

}  // namespace corv::testpeer
