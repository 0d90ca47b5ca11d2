#include "file/file.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "crypto/crypto.hpp"
#include "file/secure.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace corv::file {

using namespace detail;

namespace {

constexpr size_t kCopyBuffer = 65536;

// The file error code for a failure to create, open or commit a file.
std::string_view placeCode(const Error& e) {
    if (e.is(kUnsafePath) || e.is(platform::kOutsideDirectory)) return "path_outside_root";
    if (e.is(platform::kAlreadyExists)) return "already_exists";
    return "io_error";
}

int64_t msToNs(int64_t ms) {
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
    return std::clamp(ms, -kLimit, kLimit) * 1000000;
}

}  // namespace

Result<Rooted> RootedPath(const std::vector<std::string>& roots, std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos ||
        !platform::isAbsolutePath(path)) {
        return fail(unsafePath());
    }
    std::string clean = platform::cleanPath(path);
    for (const auto& root : roots) {
        std::string cleanRoot = platform::cleanPath(root);
        auto rel = platform::relativePath(cleanRoot, clean);
        if (!rel) continue;
        if (platform::pathSeparator() != '/') std::replace(rel->begin(), rel->end(), '\\', '/');
        if (*rel == ".." || rel->starts_with("../")) continue;
        return Rooted{std::move(cleanRoot), std::move(clean), std::move(*rel)};
    }
    return fail(unsafePath());
}

struct Service::receiver {
    std::string id;
    std::string path;
    std::shared_ptr<platform::Dir> dir;
    std::string rel, tmp;
    std::string sha;
    int64_t size = 0;
    uint32_t mode = 0;
    int64_t mtimeMs = 0;
    bool overwrite = false;
    std::optional<platform::File> file;
    // Guarded by the service's lock.
    Stage stage = Stage::Waiting;
};

Service::Service(SendFunc send, std::vector<std::string> roots, int64_t max)
    : send_(std::move(send)), max_(max) {
    for (auto& root : roots) {
        auto abs = platform::absolutePath(root);
        if (abs) roots_.push_back(std::move(*abs));
    }
    if (roots_.empty()) {
        // Nothing usable was given: the user's home is the one place left.
        if (auto home = platform::homeDirectory()) roots_.push_back(platform::cleanPath(*home));
    }
}

Service::~Service() {
    Wait();
}

void Service::Wait() {
    Close();
    {
        // Close ended their time, so they return soon.
        std::unique_lock lock(mu_);
        localIdle_.wait(lock, [&] { return local_.empty(); });
    }
    tasks_.close();
}

void Service::SetData(datastream::Manager* data) {
    data_ = data;
}

void Service::SetDirectoryBarrier(DirectoryBarrier barrier) {
    std::lock_guard lock(mu_);
    dirBarrier_ = std::move(barrier);
}

void Service::SetCommitHook(CommitHook hook) {
    std::lock_guard lock(mu_);
    commitHook_ = std::move(hook);
}

bool Service::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

bool Service::Handle(const protocol::Message& message) {
    const std::string type = message.getText("type");
    const std::string id = message.getText("request_id");
    if (type == "file_accept" || type == "file_complete" || type == "file_error") {
        if (toLocal(id, message) && type != "file_accept") return true;
    }
    if (type == "file_offer") {
        bool slot = false;
        DirectoryBarrier barrier;
        {
            std::lock_guard lock(mu_);
            if (closed_) return true;
            if (offerSlots_ > 0) {
                --offerSlots_;
                slot = true;
                barrier = dirBarrier_;
            }
        }
        if (!slot) {
            failure(id, "busy", "file offer workers are busy");
            return true;
        }
        auto pending = barrier ? barrier() : nullptr;
        chains_.enqueue(id, [this, message, pending] {
            struct slot {
                Service* s;
                ~slot() {
                    std::lock_guard lock(s->mu_);
                    ++s->offerSlots_;
                }
            } held{this};
            if (pending) pending->wait(tasks_.token());
            if (!closed()) offer(message);
        });
        return true;
    }
    if (type == "file_cancel" || type == "file_error") {
        if (chains_.busy(id)) {
            chains_.enqueue(id, [this, id] { cancel(id); });
        } else {
            cancel(id);
        }
        return true;
    }
    return type == "file_accept" || type == "file_complete";
}

void Service::failure(const std::string& id, std::string_view code, std::string_view message) {
    if (data_) data_->Cancel(id);
    protocol::Message m("file_error", {{"request_id", id}, {"code", std::string(code)}});
    if (!message.empty()) m.set("message", std::string(message));
    (void)send_(m);
}

void Service::offer(const protocol::Message& message) {
    const std::string id = message.getText("request_id");
    if (!canonicalID(id)) {
        failure(id, "invalid_request", "");
        return;
    }
    const std::string direction = message.getText("direction");
    if (direction == "push") {
        prepare(id, message);
    } else if (direction == "pull") {
        pull(id, message);
    } else {
        failure(id, "invalid_request", "");
    }
}

void Service::prepare(const std::string& id, const protocol::Message& message) {
    auto size = message.getInteger("size");
    if (!size || *size < 0) {
        failure(id, "invalid_request", "");
        return;
    }
    if (*size > max_) {
        failure(id, "too_large", "");
        return;
    }
    const std::string sha = message.getText("sha256");
    if (sha.size() != 64 || !crypto::hexDecode(sha)) {
        failure(id, "invalid_request", "invalid sha256");
        return;
    }
    const auto stamp = readStamp(message);
    if (!stamp) {
        failure(id, "invalid_request", stamp.error().text());
        return;
    }
    const auto* overwriteValue = message.find("overwrite");
    const bool overwrite =
        overwriteValue && overwriteValue->is_boolean() && overwriteValue->get<bool>();

    auto target = createSecureTarget(roots_, message.getText("path"), overwrite);
    if (!target) {
        failure(id, placeCode(target.error()), target.error().text());
        return;
    }
    auto r =
        newReceiver(id, std::move(*target), sha, *size, stamp->mode, stamp->mtimeMs, overwrite);
    if (!enlist(r)) {
        failure(id, "already_exists", "concurrent target");
        return;
    }
    if (!data_) {
        abandon(r);
        failure(id, "invalid_request", "no data streams");
        return;
    }
    if (auto st = data_->Expect(id, static_cast<uint64_t>(*size), protocol::kCVDSDirectionPush);
        !st) {
        abandon(r);
        failure(id, "invalid_request", st.error().text());
        return;
    }
    (void)send_(protocol::Message("file_accept", {{"request_id", id}, {"offset", 0}}));
}

std::shared_ptr<Service::receiver> Service::newReceiver(const std::string& id,
                                                        secureTarget&& target, std::string sha,
                                                        int64_t size, int64_t mode, int64_t mtimeMs,
                                                        bool overwrite) {
    auto r = std::make_shared<receiver>();
    r->id = id;
    r->path = std::move(target.path);
    r->dir = std::move(target.dir);
    r->rel = std::move(target.rel);
    r->tmp = std::move(target.tmp);
    r->sha = std::move(sha);
    r->size = size;
    r->mode = static_cast<uint32_t>(mode) & kPeerModeMask;
    r->mtimeMs = mtimeMs;
    r->overwrite = overwrite;
    r->file.emplace(std::move(target.file));
    return r;
}

bool Service::enlist(const std::shared_ptr<receiver>& r) {
    bool taken;
    {
        std::lock_guard lock(mu_);
        taken = closed_ || targets_.contains(r->path) || recv_.contains(r->id);
        if (!taken) {
            targets_.insert(r->path);
            recv_[r->id] = r;
        }
    }
    if (taken) {
        (void)r->file->close();
        (void)r->dir->remove(r->tmp);
    }
    return !taken;
}

Status Service::Receive(const protocol::CVDSHeader& header, datastream::ExactReader& reader) {
    const std::string id = crypto::formatUUID(header.RequestID);
    std::shared_ptr<receiver> r;
    CommitHook hook;
    {
        std::lock_guard lock(mu_);
        if (auto it = recv_.find(id); it != recv_.end() && it->second->stage == Stage::Waiting) {
            r = it->second;
            r->stage = Stage::Receiving;
        }
        hook = commitHook_;
    }
    if (!r) return fail("unknown request");
    if (header.Length != static_cast<uint64_t>(r->size)) return failReceive(r, "size_mismatch");

    crypto::Sha256 digest;
    std::vector<uint8_t> buf(kCopyBuffer);
    int64_t copied = 0;
    while (copied < r->size) {
        auto n = reader.Read(std::span(buf).first(
            static_cast<size_t>(std::min<int64_t>(r->size - copied, kCopyBuffer))));
        if (!n) {
            if (n.error().is(kEOF)) break;
            return failReceive(r, "io_error");
        }
        std::span<const uint8_t> chunk(buf.data(), *n);
        if (!r->file->writeAll(chunk)) return failReceive(r, "io_error");
        digest.update(chunk);
        copied += static_cast<int64_t>(*n);
    }
    if (copied < r->size) return failReceive(r, "size_mismatch");
    if (auto v = reader.Verify(); !v) {
        if (v.error().is(datastream::kTruncatedStream) ||
            v.error().is(datastream::kLengthMismatch)) {
            return failReceive(r, "size_mismatch");
        }
        return failReceive(
            r, v.error().is(datastream::kStreamTimeout) ? "stream_timeout" : "io_error");
    }
    if (crypto::hexEncode(digest.finish()) != r->sha) return failReceive(r, "sha256_mismatch");

    if (!r->file->sync() || !r->file->setMode(r->mode) || !r->file->setTimes(msToNs(r->mtimeMs)) ||
        !r->file->sync() || !r->file->close()) {
        return failReceive(r, "io_error");
    }
    if (hook) hook(id);
    // A cancel that came before this point wins; from here on the commit
    // runs to its end.
    bool cancelled = false;
    {
        std::lock_guard lock(mu_);
        cancelled = r->stage == Stage::Cancelled;
        if (!cancelled) r->stage = Stage::Committing;
    }
    if (cancelled) return failReceive(r, "cancelled");
    // The final name is touched only here, by one rename or one link.
    Status placed = r->overwrite ? r->dir->rename(r->tmp, r->rel) : r->dir->link(r->tmp, r->rel);
    if (!placed) return failReceive(r, placeCode(placed.error()));
    if (!r->overwrite) (void)r->dir->remove(r->tmp);
    (void)release(r);
    const protocol::Message complete("file_complete",
                                     {{"request_id", id}, {"size", r->size}, {"sha256", r->sha}});
    (void)send_(complete);
    toLocal(id, complete);
    return {};
}

Status Service::failReceive(const std::shared_ptr<receiver>& r, std::string_view code) {
    // The temporary file goes before the final path is free for another.
    (void)r->file->close();
    (void)r->dir->remove(r->tmp);
    // A cancelled push is only cleaned up: the peer that cancelled it hears
    // nothing more of it.
    if (release(r) == Stage::Cancelled) return fail("cancelled");
    const protocol::Message error("file_error",
                                  {{"request_id", r->id}, {"code", std::string(code)}});
    (void)send_(error);
    toLocal(r->id, error);
    return fail(std::string(code));
}

Service::Stage Service::release(const std::shared_ptr<receiver>& r) {
    std::lock_guard lock(mu_);
    return forget(r);
}

Service::Stage Service::forget(const std::shared_ptr<receiver>& r) {
    const Stage was = r->stage;
    if (was == Stage::Ended) return was;
    if (auto it = recv_.find(r->id); it != recv_.end() && it->second == r) recv_.erase(it);
    targets_.erase(r->path);
    r->stage = Stage::Ended;
    return was;
}

void Service::abandon(const std::shared_ptr<receiver>& r) {
    {
        std::lock_guard lock(mu_);
        switch (r->stage) {
            case Stage::Waiting:
                // No Receive took the file, and none can once it has ended.
                (void)forget(r);
                break;
            case Stage::Receiving:
                // Its Receive removes the file, and holds the path until then.
                r->stage = Stage::Cancelled;
                return;
            case Stage::Cancelled:
            case Stage::Committing:
            case Stage::Ended:
                return;
        }
    }
    (void)r->file->close();
    (void)r->dir->remove(r->tmp);
}

void Service::pull(const std::string& id, const protocol::Message& message) {
    auto source = openSecureSource(roots_, message.getText("path"));
    if (!source) {
        failure(id, source.error().is(kUnsafePath) ? "path_outside_root" : "io_error",
                source.error().text());
        return;
    }
    auto info = source->file.info();
    if (!info) {
        failure(id, "io_error", info.error().text());
        return;
    }
    if (info->kind != platform::FileKind::Regular) {
        failure(id, "io_error", "");
        return;
    }
    if (info->size > max_) {
        failure(id, "too_large", "");
        return;
    }
    const std::string before = fingerprint(*info);
    auto sha = hashFile(source->file, info->size, tasks_.token());
    if (!sha) {
        failure(id, "io_error", sha.error().text());
        return;
    }
    auto again = source->file.info();
    if (!again || fingerprint(*again) != before) {
        failure(id, "io_error", "source_changed");
        return;
    }

    auto cancelSource = std::make_shared<async::CancelSource>(tasks_.token());
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        active_.insert_or_assign(id, cancelSource);
    }
    (void)send_(protocol::Message("file_accept", {{"request_id", id},
                                                  {"offset", 0},
                                                  {"size", info->size},
                                                  {"sha256", *sha},
                                                  {"mode", info->mode & 0777},
                                                  {"mtime_ms", info->mtimeNs / 1000000}}));
    auto file = std::make_shared<platform::File>(std::move(source->file));
    const int64_t size = info->size;
    auto sending = [this, id, file, cancelSource, size, before, sha = *sha] {
        protocol::CVDSHeader fields;
        fields.Kind = protocol::kCVDSKindFile;
        fields.Direction = protocol::kCVDSDirectionPull;
        fields.Flags = protocol::kCVDSFlags;
        fields.RequestID = *crypto::parseUUID(id);
        Source src(*file);
        const auto token = cancelSource->token();
        auto sent = data_ ? data_->SendOpenFile(token, src, fields, static_cast<uint64_t>(size))
                          : Result<std::string>(std::unexpected(Error("no data streams")));
        Status result;
        if (!sent) {
            result = fail(sent.error());
        } else if (auto after = file->info();
                   *sent != sha || !after || fingerprint(*after) != before) {
            result = fail(datastream::kSourceChanged);
        }
        if (!result) {
            failure(id, sendCode(result.error(), token), result.error().text());
        }
        {
            std::lock_guard lock(mu_);
            active_.erase(id);
        }
        (void)file->close();
    };
    if (!tasks_.go(std::move(sending))) {
        std::lock_guard lock(mu_);
        active_.erase(id);
    }
}

void Service::cancel(const std::string& id) {
    if (data_) data_->Cancel(id);
    std::shared_ptr<receiver> r;
    std::shared_ptr<async::CancelSource> sending;
    {
        std::lock_guard lock(mu_);
        if (auto it = recv_.find(id); it != recv_.end()) r = it->second;
        if (auto it = active_.find(id); it != active_.end()) sending = it->second;
    }
    if (sending) sending->cancel();
    if (r) abandon(r);
}

void Service::Close() {
    std::vector<std::shared_ptr<receiver>> receivers;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        for (auto& [id, r] : recv_)
            receivers.push_back(r);
        for (auto& [id, c] : active_)
            c->cancel();
        // Under the lock: a request that ends unregisters, and its limit
        // goes, only under it too.
        for (auto& [id, entry] : local_) {
            (void)entry.replies->trySend(
                protocol::Message("file_error", {{"request_id", id},
                                                 {"code", "connection_lost"},
                                                 {"message", "connection closed"}}));
            entry.limit->cancel();
        }
    }
    tasks_.cancel();
    for (auto& r : receivers)
        abandon(r);
}

}  // namespace corv::file
