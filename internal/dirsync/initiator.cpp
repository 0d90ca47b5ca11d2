// The initiator side of a sync: this machine walks its own directory, asks
// the target for its manifest, and makes one side like the other: the
// directories first, then the files through the file transfer service (at
// most four at once), then the deletions, then the finish.

#include <atomic>
#include <limits>

#include "crypto/crypto.hpp"
#include "dirsync/service.hpp"

namespace corv::dirsync {

struct Service::run {
    std::string id;
    std::string direction, local, remote, target;
    bool dry = false, del = false, checksum = false;
    std::vector<std::string> patterns;
    Matcher matcher;
    std::chrono::milliseconds timeout{};
    std::unique_ptr<async::CancelSource> bound;  // the caller's token and the time-out
    const Progress* progress = nullptr;
    std::shared_ptr<Replies> replies;
    // The target holds a session for the run and has not said its last word.
    bool open = false;
    Manifest mine, theirs;
    Plan plan;
    std::mutex mu;  // guards totals only
    Totals totals;

    async::Token token() const { return bound->token(); }
    bool push() const { return direction == "push"; }
    void report(std::string_view phase, const Totals& t, std::string_view current,
                int64_t total) const {
        if (progress == nullptr) return;
        (*progress)(protocol::Message("sync_progress", {{"request_id", id},
                                                        {"phase", std::string(phase)},
                                                        {"files_total", total},
                                                        {"files_done", t.FilesSent + t.FilesFailed},
                                                        {"bytes_done", t.BytesSent},
                                                        {"current", std::string(current)}}));
    }
};

namespace {

protocol::Message syncError(const std::string& id, std::string_view code,
                            std::string_view message = {}) {
    protocol::Message m("sync_error", {{"request_id", id}, {"code", std::string(code)}});
    if (!message.empty()) m.set("message", std::string(message));
    return m;
}

bool flag(const protocol::Message& m, std::string_view key) {
    const auto* v = m.find(key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A "/"-separated path without ".", ".." or doubled separators, as the
// other machine's paths are given (they need not be this platform's).
std::string cleanSlashPath(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::vector<std::string> sortedPaths(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.Path);
    std::ranges::sort(out);
    return out;
}

}  // namespace

void Service::SetFiles(FileTransfer files) {
    std::lock_guard lock(mu_);
    files_ = std::move(files);
}

void Service::CancelLocal(const std::string& id) {
    (void)emit(protocol::Message("sync_cancel", {{"request_id", id}}));
}

protocol::Message Service::RunLocal(const async::Token& token, const std::string& id,
                                    const protocol::Message& request, const Progress& progress) {
    run r;
    r.id = id;
    r.direction = request.getText("direction");
    if (!r.push() && r.direction != "pull")
        return syncError(id, "invalid_request", "direction must be push or pull");
    r.local = request.getText("local_path");
    r.remote = request.getText("path");
    r.target = request.getText("target_id");
    if (r.local.empty() || r.remote.empty() || r.target.empty())
        return syncError(id, "invalid_request", "target_id, path and local_path are required");
    r.dry = flag(request, "dry_run");
    r.del = flag(request, "delete");
    r.checksum = flag(request, "checksum");
    auto patterns = stringList(request.find("exclude"));
    if (!patterns) return syncError(id, "invalid_request", patterns.error().text());
    r.patterns = std::move(*patterns);
    auto matcher = NewMatcher(r.patterns);
    if (!matcher) return syncError(id, "invalid_request", "invalid exclude pattern");
    r.matcher = std::move(*matcher);
    auto timeout = timeoutOf(request.find("timeout_ms"));
    if (!timeout) return syncError(id, "invalid_request", "timeout_ms out of range");
    r.timeout = *timeout;
    r.bound = std::make_unique<async::CancelSource>(token, r.timeout);
    r.progress = progress ? &progress : nullptr;
    return runLocal(r);
}

protocol::Message Service::runLocal(run& r) {
    r.report("manifest", {}, "", 0);

    if (!r.push()) {
        if (auto ok = EnsureRoot({}, r.local, false); !ok)
            return syncError(r.id, "io_error", ok.error().text());
    }
    auto mine = Walk({}, r.local, &r.matcher, r.checksum, maxEntries_, false, r.token());
    if (!mine) {
        if (r.token().done()) return syncError(r.id, "timeout");
        return syncError(r.id, walkCode(mine.error()), mine.error().text());
    }
    r.mine = std::move(*mine);

    r.replies = std::make_shared<Replies>(kLocalQueue);
    {
        std::lock_guard lock(mu_);
        if (local_.contains(r.id))
            return syncError(r.id, "invalid_request", "duplicate request_id");
        local_[r.id] = r.replies;
        localFailed_.erase(r.id);
    }
    struct unregister {
        Service* s;
        const std::string& id;
        ~unregister() {
            std::lock_guard lock(s->mu_);
            s->local_.erase(id);
            s->localFailed_.erase(id);
        }
    } guard{this, r.id};

    // A run that has ended starts nothing: the target would keep a slot for it.
    if (r.token().done()) return syncError(r.id, "timeout");
    protocol::Message start("sync_start", {{"request_id", r.id},
                                           {"target_id", r.target},
                                           {"direction", r.direction},
                                           {"path", r.remote},
                                           {"delete", r.del && !r.dry},
                                           {"checksum", r.checksum},
                                           {"timeout_ms", r.timeout.count()}});
    if (!r.patterns.empty()) start.set("exclude", r.patterns);
    if (auto sent = emit(start); !sent)
        return syncError(r.id, "connection_lost", sent.error().text());
    r.open = true;
    auto result = withTarget(r);
    // However the run ended, a target still waiting for it frees its slot.
    if (r.open) cancelTarget(r);
    return result;
}

protocol::Message Service::withTarget(run& r) {
    auto theirs = collectManifest(r);
    if (!theirs) {
        if (auto* reply = theirs.error().as<protocol::Message>()) return *reply;
        return syncError(r.id, "io_error", theirs.error().text());
    }
    r.theirs = std::move(*theirs);
    r.plan = r.push() ? Compare(r.mine, r.theirs, r.checksum, r.del)
                      : Compare(r.theirs, r.mine, r.checksum, r.del);

    if (r.dry) {
        cancelTarget(r);
        for (;;) {
            auto m = r.replies->receive(r.token());
            if (!m || m->type() == "sync_complete" || m->type() == "sync_error") break;
        }
        return protocol::Message("sync_complete",
                                 {{"request_id", r.id},
                                  {"dry_run", true},
                                  {"files_sent", 0},
                                  {"files_skipped", r.plan.Unchanged},
                                  {"files_failed", 0},
                                  {"files_deleted", 0},
                                  {"dirs_created", static_cast<int64_t>(r.plan.Dirs.size())},
                                  {"bytes_sent", 0},
                                  {"planned_transfers", sortedPaths(r.plan.Transfers)},
                                  {"planned_deletes", r.plan.Deletes},
                                  {"conflicts", r.plan.Conflicts}});
    }

    if (auto ok = createDirs(r); !ok) {
        abort(r);
        return syncError(r.id, "io_error", ok.error().text());
    }
    r.totals.DirsCreated = static_cast<int64_t>(r.plan.Dirs.size());
    const auto files = static_cast<int64_t>(r.plan.Transfers.size());
    r.report("transfer", {}, "", files);
    transfer(r);
    r.totals.FilesSkipped = r.plan.Unchanged;
    if (r.token().done()) {
        abort(r);
        return syncError(r.id, "timeout");
    }
    if (r.del && !r.plan.Deletes.empty()) {
        if (r.totals.FilesFailed == 0) {
            r.report("delete", r.totals, "", files);
            if (auto ok = applyDeletes(r); !ok) {
                abort(r);
                return syncError(r.id, "io_error", ok.error().text());
            }
        } else {
            r.report("delete", r.totals, "skipped: transfers failed", files);
        }
    }
    r.report("finish", r.totals, "", files);
    if (auto sent = emit(protocol::Message("sync_finish", {{"request_id", r.id}})); !sent)
        return syncError(r.id, "connection_lost", sent.error().text());
    for (;;) {
        auto m = r.replies->receive(r.token());
        if (!m) return syncError(r.id, "timeout", "no terminal from target");
        if (m->type() != "sync_complete" && m->type() != "sync_error") continue;
        r.open = false;
        if (m->type() == "sync_error") return *m;
        protocol::Message done("sync_complete", {{"request_id", r.id},
                                                 {"files_sent", r.totals.FilesSent},
                                                 {"files_skipped", r.totals.FilesSkipped},
                                                 {"files_failed", r.totals.FilesFailed},
                                                 {"files_deleted", r.totals.FilesDeleted},
                                                 {"dirs_created", r.totals.DirsCreated},
                                                 {"bytes_sent", r.totals.BytesSent}});
        if (auto n = m->getInteger("entries_scanned")) done.set("target_entries_scanned", *n);
        if (auto n = m->getInteger("files_deleted")) done.set("target_files_deleted", *n);
        return done;
    }
}

Result<Manifest> Service::collectManifest(run& r) {
    // A failure that is the run's result travels as the reply itself.
    auto reply = [](protocol::Message m) { return Error::with(std::move(m), "sync failed"); };
    auto refuse = [&](std::string_view code, std::string_view message) {
        cancelTarget(r);
        return reply(syncError(r.id, code, message));
    };
    Manifest out;
    int64_t expected = 0;
    for (;;) {
        auto m = r.replies->receive(r.token());
        if (!m) return fail(reply(syncError(r.id, "timeout", "waiting for manifest")));
        const auto type = m->type();
        if (type == "sync_error" || type == "sync_complete") r.open = false;
        if (type == "sync_error") return fail(reply(*m));
        if (type == "sync_complete") {
            return fail(reply(syncError(r.id, "manifest_protocol_error",
                                        "target completed before sending a manifest")));
        }
        if (type != "sync_manifest") continue;
        auto seq = m->getInteger("seq");
        if (!seq || *seq != expected)
            return fail(refuse("manifest_protocol_error", "manifest seq is not contiguous"));
        auto entries = parseEntries(m->find("entries"));
        if (!entries) return fail(refuse("manifest_protocol_error", entries.error().text()));
        if (out.Entries.size() + entries->size() > maxEntries_)
            return fail(refuse("too_many_entries", ""));
        out.Entries.insert(out.Entries.end(), std::make_move_iterator(entries->begin()),
                           std::make_move_iterator(entries->end()));
        const auto* final = m->find("final");
        if (final != nullptr && final->is_boolean() && final->get<bool>()) return out;
        ++expected;
    }
}

Status Service::sendBlocks(run& r, std::string_view type, std::string_view key,
                           const std::vector<protocol::Value>& items) {
    int64_t seq = 0;
    for (size_t at = 0; at < items.size(); at += kBlockEntries) {
        const size_t end = std::min(items.size(), at + kBlockEntries);
        protocol::Message block(
            type, {{"request_id", r.id},
                   {"seq", seq++},
                   {"final", end == items.size()},
                   {std::string(key), protocol::Value(std::vector<protocol::Value>(
                                          items.begin() + at, items.begin() + end))}});
        if (auto sent = emit(block); !sent) return sent;
    }
    return {};
}

Status Service::createDirs(run& r) {
    if (r.plan.Dirs.empty()) return {};
    if (r.push()) {
        std::vector<protocol::Value> dirs;
        for (const auto& d : r.plan.Dirs)
            dirs.push_back({{"path", d.Path}, {"mode", d.Mode}});
        return sendBlocks(r, "sync_mkdir", "dirs", dirs);
    }
    for (const auto& d : r.plan.Dirs) {
        if (r.token().done()) return corv::fail(async::tokenError(r.token()));
        if (auto ok = MkdirUnder({}, r.local, d.Path, d.Mode == 0 ? 0755 : d.Mode, false); !ok)
            return ok;
    }
    return {};
}

void Service::transfer(run& r) {
    const auto& items = r.plan.Transfers;
    if (items.empty()) return;
    FileTransfer files;
    {
        std::lock_guard lock(mu_);
        files = files_;
    }
    if (!files) {
        r.totals.FilesFailed += static_cast<int64_t>(items.size());
        return;
    }
    const auto total = static_cast<int64_t>(items.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (;;) {
            // Nothing more is handed out once the run's time is up.
            if (r.token().done()) return;
            const size_t i = next++;
            if (i >= items.size()) return;
            const Entry& e = items[i];
            protocol::Message request("file_offer",
                                      {{"target_id", r.target},
                                       {"direction", r.direction},
                                       {"path", cleanSlashPath(r.remote + "/" + e.Path)},
                                       {"overwrite", true},
                                       // The name is the peer's in a pull: it is
                                       // resolved below the local directory and no
                                       // link along it is followed.
                                       {"local_root", r.local},
                                       {"local_path", e.Path},
                                       {"timeout_ms", r.timeout.count()}});
            auto result = files(r.token(), crypto::newUUID(), std::move(request), nullptr);
            Totals now;
            {
                std::lock_guard lock(r.mu);
                if (result.type() == "file_complete") {
                    ++r.totals.FilesSent;
                    // A peer may list sizes (never negative) up to the
                    // largest count: the sum stops there.
                    constexpr int64_t most = std::numeric_limits<int64_t>::max();
                    r.totals.BytesSent =
                        r.totals.BytesSent > most - e.Size ? most : r.totals.BytesSent + e.Size;
                } else {
                    ++r.totals.FilesFailed;
                }
                now = r.totals;
            }
            if (r.progress != nullptr) {
                (*r.progress)(protocol::Message("sync_progress",
                                                {{"request_id", r.id},
                                                 {"phase", "transfer"},
                                                 {"files_total", total},
                                                 {"files_done", now.FilesSent + now.FilesFailed},
                                                 {"bytes_done", now.BytesSent},
                                                 {"current", e.Path}}));
            }
        }
    };
    async::TaskSet workers;
    const size_t n = std::min(items.size(), kTransferWorkers);
    for (size_t i = 0; i < n; ++i) {
        if (!workers.go(worker)) break;
    }
    workers.join();
}

Status Service::applyDeletes(run& r) {
    if (r.push()) {
        std::vector<protocol::Value> paths(r.plan.Deletes.begin(), r.plan.Deletes.end());
        if (auto sent = sendBlocks(r, "sync_delete", "paths", paths); !sent) return sent;
        r.totals.FilesDeleted = static_cast<int64_t>(paths.size());
        return {};
    }
    for (const auto& path : r.plan.Deletes) {
        if (r.token().done()) return corv::fail(async::tokenError(r.token()));
        auto ok = RemoveUnder({}, r.local, path, false);
        if (!ok) {
            if (ok.error().is(kNotExist)) continue;
            return ok;
        }
        ++r.totals.FilesDeleted;
    }
    return {};
}

void Service::cancelTarget(run& r) {
    (void)emit(protocol::Message("sync_cancel", {{"request_id", r.id}}));
    r.open = false;
}

void Service::abort(run& r) {
    cancelTarget(r);
    async::CancelSource wait(async::Token(), kAbortWait);
    for (;;) {
        auto m = r.replies->receive(wait.token());
        if (!m || m->type() == "sync_complete" || m->type() == "sync_error") return;
    }
}

}  // namespace corv::dirsync
