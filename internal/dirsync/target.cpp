// The target side of a sync: one session per accepted sync_start, from the
// walk and the manifest to the directories and removals the initiator asks
// for, ending in exactly one "sync_complete" or "sync_error".

#include <unordered_map>

#include "dirsync/service.hpp"

namespace corv::dirsync {

struct Service::session {
    std::string id;
    std::string root;                                      // the sync_start's "path" as sent
    std::unordered_map<std::string, std::string> emitted;  // path -> "file" or "dir"
    int64_t scanned = 0;
    int64_t deleted = 0;
    // Ends the walk at the session's deadline, or sooner when the session
    // ends: a cancelled or abandoned walk gives its slot back at once and
    // holds nobody's Close.
    std::unique_ptr<async::CancelSource> walk;
    bool finished = false;
};

namespace {

protocol::Message syncError(const std::string& id, std::string_view code,
                            std::string_view message) {
    protocol::Message m("sync_error", {{"request_id", id}, {"code", std::string(code)}});
    if (!message.empty()) m.set("message", std::string(message));
    return m;
}

// Absent and null read as false; anything but a bool is refused.
std::optional<bool> optionalBool(const protocol::Message& m, std::string_view key) {
    const auto* v = m.find(key);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

}  // namespace

void Service::dropSessionsLocked() {
    for (auto& [id, s] : sessions_)
        s->walk->cancel();
    sessions_.clear();
}

std::shared_ptr<Service::session> Service::find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

void Service::refuse(const std::string& id, std::string_view code, std::string_view message) {
    (void)emit(syncError(id, code, message));
}

void Service::failSession(const std::string& id, std::string_view code, std::string_view message) {
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() || it->second->finished) return;
        it->second->finished = true;
        it->second->walk->cancel();
        sessions_.erase(it);
    }
    (void)emit(syncError(id, code, message));
}

void Service::cancelSession(const std::string& id) {
    {
        std::lock_guard lock(mu_);
        // Handled at once, a cancel can overtake its own queued start.
        if (!sessions_.contains(id) && startsQueued_.contains(id)) {
            cancelledEarly_.insert(id);
            return;
        }
    }
    failSession(id, "cancelled", "");
}

void Service::startRan(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = startsQueued_.find(id);
    if (it == startsQueued_.end() || --it->second > 0) return;
    startsQueued_.erase(it);
    cancelledEarly_.erase(id);
}

void Service::onStart(const protocol::Message& m) {
    const std::string id = m.getText("request_id");
    struct ran {
        Service* s;
        const std::string& id;
        ~ran() { s->startRan(id); }
    } ranGuard{this, id};
    if (!lowercaseUUID(id))
        return refuse(id, "invalid_request", "request_id must be a lowercase UUID");
    const std::string direction = m.getText("direction");
    if (direction != "push" && direction != "pull")
        return refuse(id, "invalid_request", "direction must be push or pull");
    const std::string root = m.getText("path");
    if (root.empty()) return refuse(id, "invalid_request", "path is required");
    auto del = optionalBool(m, "delete");
    if (!del) return refuse(id, "invalid_request", "delete must be a boolean");
    if (*del && !allowDelete_) return refuse(id, "unsupported", "delete is disabled by policy");
    auto checksum = optionalBool(m, "checksum");
    if (!checksum) return refuse(id, "invalid_request", "checksum must be a boolean");
    auto patterns = stringList(m.find("exclude"));
    if (!patterns) return refuse(id, "invalid_request", patterns.error().text());
    auto matcher = NewMatcher(*patterns);
    if (!matcher) return refuse(id, "invalid_request", "invalid exclude pattern");
    auto timeout = timeoutOf(m.find("timeout_ms"));
    if (!timeout) return refuse(id, "invalid_request", "timeout_ms out of range");

    auto s = std::make_shared<session>();
    s->id = id;
    s->root = root;
    s->walk = std::make_unique<async::CancelSource>(async::Token(), *timeout);
    {
        std::unique_lock lock(mu_);
        if (closed_) return;
        if (cancelledEarly_.erase(id) != 0) {
            lock.unlock();
            return refuse(id, "cancelled", "");
        }
        if (sessions_.contains(id)) {
            lock.unlock();
            return refuse(id, "invalid_request", "duplicate request_id");
        }
        if (sessions_.size() >= kMaxSessions) {
            lock.unlock();
            return refuse(id, "busy", "too many concurrent sync sessions");
        }
        sessions_[id] = s;
    }

    if (direction == "push") {
        if (auto ok = EnsureRoot(roots_, root, true); !ok)
            return failSession(id, walkCode(ok.error()), ok.error().text());
    }
    const auto walking = s->walk->token();
    auto manifest = Walk(roots_, root, &*matcher, *checksum, maxEntries_, true, walking);
    // The deadline bounds the walk only. A session that ended meanwhile has
    // said its last word, and failSession says nothing more.
    if (walking.done()) return failSession(id, "timeout", "");
    if (!manifest) return failSession(id, walkCode(manifest.error()), manifest.error().text());
    {
        std::lock_guard lock(mu_);
        // Cancelled or gone offline during the walk: nothing more to say.
        if (s->finished || !sessions_.contains(id)) return;
        for (const auto& e : manifest->Entries)
            s->emitted.emplace(e.Path, e.Type);
        s->scanned = static_cast<int64_t>(manifest->Entries.size());
    }
    if (auto sent = sendManifest(s, *manifest); !sent)
        failSession(id, "connection_lost", sent.error().text());
}

Status Service::sendManifest(const std::shared_ptr<session>& s, const Manifest& manifest) {
    int64_t seq = 0;
    protocol::Value block = protocol::Value::array();
    size_t estimate = 0;
    auto flush = [&](bool final) -> Status {
        {
            std::lock_guard lock(mu_);
            // A session that ended meanwhile sends nothing more.
            if (s->finished) return {};
        }
        protocol::Message m("sync_manifest", {{"request_id", s->id},
                                              {"seq", seq++},
                                              {"final", final},
                                              {"entries", std::move(block)}});
        if (final && !manifest.Skipped.empty()) {
            protocol::Value skipped = protocol::Value::array();
            for (const auto& k : manifest.Skipped)
                skipped.push_back({{"path", k.Path}, {"reason", k.Reason}});
            m.set("skipped", std::move(skipped));
        }
        block = protocol::Value::array();
        estimate = 0;
        return emit(m);
    };
    for (const auto& e : manifest.Entries) {
        const size_t cost = e.Path.size() + e.SHA256.size() + kBlockEntryOverhead;
        if (block.size() >= kBlockEntries || (!block.empty() && estimate + cost > kBlockBytes)) {
            if (auto ok = flush(false); !ok) return ok;
        }
        block.push_back(toValue(e));
        estimate += cost;
    }
    return flush(true);
}

void Service::onMkdir(const std::string& id, const protocol::Message& m) {
    auto s = find(id);
    if (!s) return;
    const auto* dirs = m.find("dirs");
    if (dirs == nullptr || !dirs->is_array())
        return failSession(id, "invalid_request", "dirs must be an array");
    if (dirs->size() > kBlockEntries)
        return failSession(id, "invalid_request", "too many dirs in one block");
    for (const auto& d : *dirs) {
        if (!d.is_object())
            return failSession(id, "invalid_request", "dir entry must be an object");
        const auto* p = protocol::field(d, "path");
        const std::string path = p != nullptr && p->is_string() ? p->get<std::string>() : "";
        if (!validRelative(path)) return failSession(id, "invalid_request", "invalid dir path");
        auto mode = integer(protocol::field(d, "mode"));
        const uint32_t bits =
            mode && *mode >= 0 && *mode <= 07777 ? static_cast<uint32_t>(*mode) : 0755;
        if (auto ok = MkdirUnder(roots_, s->root, path, bits, true); !ok)
            return failSession(id, walkCode(ok.error()), ok.error().text());
        std::lock_guard lock(mu_);
        s->emitted.emplace(path, "dir");
    }
}

void Service::onDelete(const std::string& id, const protocol::Message& m) {
    auto s = find(id);
    if (!s) return;
    if (!allowDelete_) return failSession(id, "unsupported", "delete is disabled by policy");
    const auto* paths = m.find("paths");
    if (paths == nullptr || !paths->is_array())
        return failSession(id, "invalid_request", "paths must be an array");
    if (paths->size() > kBlockEntries)
        return failSession(id, "invalid_request", "too many paths in one block");
    // Every path is checked before anything of the block is removed.
    std::vector<std::string> remove;
    for (const auto& p : *paths) {
        const std::string path = p.is_string() ? p.get<std::string>() : "";
        if (!validRelative(path))
            return failSession(id, "delete_refused", "invalid path in delete block");
        bool listed;
        {
            std::lock_guard lock(mu_);
            listed = s->emitted.contains(path);
        }
        if (!listed)
            return failSession(id, "delete_refused", "path was not in this endpoint's manifest");
        auto st = StatUnder(roots_, s->root, path, true);
        if (!st) return failSession(id, walkCode(st.error()), st.error().text());
        if (st->isLink) return failSession(id, "delete_refused", "refusing to delete a symlink");
        if (st->exists) remove.push_back(path);
    }
    for (const auto& path : remove) {
        auto ok = RemoveUnder(roots_, s->root, path, true);
        if (!ok) {
            if (ok.error().is(kNotExist)) continue;  // gone meanwhile
            if (isNotEmpty(ok.error()))
                return failSession(id, "delete_refused",
                                   "refusing to remove a non-empty directory");
            return failSession(id, "io_error", ok.error().text());
        }
        std::lock_guard lock(mu_);
        ++s->deleted;
    }
}

void Service::onFinish(const std::string& id) {
    int64_t scanned = 0, deleted = 0;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() || it->second->finished) return;
        it->second->finished = true;
        scanned = it->second->scanned;
        deleted = it->second->deleted;
        sessions_.erase(it);
    }
    (void)emit(protocol::Message(
        "sync_complete",
        {{"request_id", id}, {"entries_scanned", scanned}, {"files_deleted", deleted}}));
}

}  // namespace corv::dirsync
