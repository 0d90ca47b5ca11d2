#include "syncserve.hpp"

#include <mutex>

#include "dirsync/service.hpp"
#include "files.hpp"

namespace corv::testpeer {

SyncServer::SyncServer(std::string dir, bool allowDelete)
    : service_(std::make_unique<dirsync::Service>(
          [this](const protocol::Message& m) { return send(m); },
          std::vector<std::string>{std::move(dir)}, allowDelete)) {}

SyncServer::~SyncServer() {
    service_->Close();
}

bool SyncServer::handle(const protocol::Message& m) {
    return service_->Handle(m);
}

std::shared_ptr<async::Event> SyncServer::pendingDirectoryWork() {
    return service_->PendingDirectoryWork();
}

void SyncServer::attach(ToolsLink* link) {
    std::unique_lock lock(linkMu_);
    link_ = link;
    if (link == nullptr) service_->Offline();
}

void SyncServer::rewriteManifests(EntriesRewrite rewrite) {
    std::lock_guard lock(rewriteMu_);
    rewrite_ = std::move(rewrite);
}

Status SyncServer::send(const protocol::Message& m) {
    protocol::Value out = m.value();
    if (m.type() == "sync_manifest") {
        std::lock_guard lock(rewriteMu_);
        if (rewrite_ && out.contains("entries")) rewrite_(out["entries"]);
    }
    std::shared_lock lock(linkMu_);
    if (link_ == nullptr) return fail("no Relay carries the answers");
    return link_->sendToTools(out);
}

}  // namespace corv::testpeer
