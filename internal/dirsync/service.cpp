// The sync service's entry points: routing of incoming messages, the work
// chains, the directory barrier, going offline and closing.

#include "dirsync/service.hpp"

#include <algorithm>

#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace corv::dirsync {

bool lowercaseUUID(std::string_view id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

namespace {

std::vector<std::string> usableRoots(std::vector<std::string> given) {
    std::vector<std::string> out;
    for (const auto& r : given) {
        auto abs = platform::absolutePath(r);
        if (abs) out.push_back(platform::cleanPath(*abs));
    }
    if (out.empty()) {
        if (auto home = platform::homeDirectory(); home && !home->empty())
            out.push_back(platform::cleanPath(*home));
    }
    return out;
}

}  // namespace

Service::Service(Sender send, std::vector<std::string> roots, bool allowDelete)
    : send_(std::move(send)), roots_(usableRoots(std::move(roots))), allowDelete_(allowDelete) {}

Service::~Service() {
    Close();
}

Status Service::emit(const protocol::Message& message) {
    Sender send;
    {
        std::lock_guard lock(mu_);
        send = send_;
    }
    if (!send) return corv::fail("relay is offline");
    return send(message);
}

void Service::enqueue(const std::string& id, std::function<void()> work) {
    (void)chains_.enqueue(id, std::move(work));
}

bool Service::Handle(const protocol::Message& message) {
    const std::string type(message.type());
    if (!type.starts_with("sync_")) return false;
    const std::string id = message.getText("request_id");
    if (type == "sync_manifest" || type == "sync_complete" || type == "sync_error") {
        // A reply to a run of this machine's own; a stray end is taken and
        // dropped, a stray manifest is left to others.
        return deliver(id, message) || type != "sync_manifest";
    }
    if (type == "sync_start") {
        {
            std::lock_guard lock(mu_);
            ++startsQueued_[id];
        }
        if (!chains_.enqueue(id, [this, message] { onStart(message); })) startRan(id);
        return true;
    }
    if (type == "sync_mkdir") {
        // Registered before the work is queued, so a file offer that
        // arrives after this block already waits for it.
        auto done = registerPendingMkdir();
        if (!chains_.enqueue(id, [this, id, message, done] {
                onMkdir(id, message);
                done->set();
            })) {
            done->set();
        }
        return true;
    }
    if (type == "sync_delete") {
        enqueue(id, [this, id, message] { onDelete(id, message); });
        return true;
    }
    if (type == "sync_finish") {
        enqueue(id, [this, id] { onFinish(id); });
        return true;
    }
    if (type == "sync_cancel") {
        cancelSession(id);
        return true;
    }
    return false;
}

bool Service::deliver(const std::string& id, const protocol::Message& message) {
    std::shared_ptr<Replies> queue;
    {
        std::lock_guard lock(mu_);
        auto it = local_.find(id);
        if (it == local_.end()) return false;
        if (localFailed_[id]) return true;
        if (it->second->trySend(message)) return true;
        // The run cannot keep up: it gets one "busy" in place of what is
        // queued, and the peer is told to stop.
        localFailed_[id] = true;
        queue = it->second;
        while (queue->tryReceive()) {
        }
        queue->trySend(protocol::Message(
            "sync_error", {{"request_id", id},
                           {"code", "busy"},
                           {"message", "local sync response queue exceeded limit"}}));
    }
    (void)tasks_.go([this, id] {
        (void)emit(protocol::Message("sync_cancel", {{"request_id", id}}));
    });
    return true;
}

std::shared_ptr<async::Event> Service::registerPendingMkdir() {
    auto signal = std::make_shared<async::Event>();
    std::lock_guard lock(mkdirMu_);
    std::erase_if(pendingMkdir_, [](const auto& e) { return e->isSet(); });
    pendingMkdir_.push_back(signal);
    return signal;
}

std::shared_ptr<async::Event> Service::PendingDirectoryWork() {
    std::vector<std::shared_ptr<async::Event>> pending;
    {
        std::lock_guard lock(mkdirMu_);
        std::erase_if(pendingMkdir_, [](const auto& e) { return e->isSet(); });
        if (pendingMkdir_.empty()) return nullptr;
        pending = pendingMkdir_;
    }
    if (pending.size() == 1) return pending.front();
    auto all = std::make_shared<async::Event>();
    auto started = tasks_.start([pending, all](const async::Token& token) {
        for (const auto& e : pending)
            e->wait(token);
        all->set();
    });
    // A closing service holds nobody back.
    if (!started) all->set();
    return all;
}

void Service::Offline() {
    std::lock_guard lock(mu_);
    dropSessionsLocked();
}

void Service::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropSessionsLocked();
        // Runs of this machine's own hear nothing more: their waits end now
        // instead of at their deadline.
        for (auto& [id, queue] : local_)
            queue->close();
    }
    tasks_.close();
}

}  // namespace corv::dirsync
