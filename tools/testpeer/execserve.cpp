#include "execserve.hpp"

#include "exec/exec.hpp"
#include "files.hpp"

namespace corv::testpeer {

namespace {

// Commands at once on the test machine: more than a test starts.
constexpr size_t kCommands = 16;

}  // namespace

ExecServer::ExecServer(std::string machineId)
    : service_(std::make_unique<exec::Service>(
          [this](const protocol::Message& m) { return send(m); }, true, kCommands,
          exec::kDefaultMaxOutput, std::move(machineId))) {}

ExecServer::~ExecServer() {
    service_->Close();
}

bool ExecServer::wants(std::string_view type) {
    return type == "exec_start" || type == "exec_cancel";
}

void ExecServer::handle(protocol::Message m, const std::string& sourceID) {
    if (!m.has("source_id")) m.set("source_id", sourceID);
    {
        std::lock_guard lock(mu_);
        requests_.push_back(m);
    }
    changed_.notify_all();
    (void)service_->Handle(m);
}

void ExecServer::attach(ToolsLink* link) {
    std::unique_lock lock(linkMu_);
    link_ = link;
}

Status ExecServer::send(const protocol::Message& m) {
    std::shared_lock lock(linkMu_);
    if (link_ == nullptr) return fail("no Relay carries the answers");
    return link_->sendToTools(m.value());
}

Result<protocol::Message> ExecServer::waitRequest(std::string_view type,
                                                  const std::string& requestID,
                                                  const async::Token& token) const {
    auto wake = token.onCancel([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
        for (const auto& m : requests_) {
            if (m.type() == type && (requestID.empty() || m.getText("request_id") == requestID))
                return m;
        }
        if (token.done()) return fail(async::tokenError(token));
        changed_.wait(lock);
    }
}

std::vector<protocol::Message> ExecServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

}  // namespace corv::testpeer
