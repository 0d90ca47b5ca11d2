#include "controllerendpoint/host.hpp"

#include <optional>

namespace corv::controllerendpoint {
namespace {

class controllerConnection : public Connection {
  public:
    explicit controllerConnection(std::shared_ptr<controller::Conn> conn)
        : conn_(std::move(conn)) {}
    Result<transport::StreamPtr> OpenStream(const async::Token& token) override {
        return conn_->OpenStream(token);
    }
    Status Send(const protocol::Message& message) override { return conn_->Send(message); }
    Status SetDataHandler(controller::DataHandler handler) override {
        return conn_->SetDataHandler(std::move(handler));
    }

  private:
    std::shared_ptr<controller::Conn> conn_;
};

bool startsWork(std::string_view type) {
    return type == "exec_start" || type == "file_offer" || type == "sync_start";
}

}  // namespace

std::shared_ptr<Connection> connectionOf(std::shared_ptr<controller::Conn> conn) {
    if (!conn) return nullptr;
    return std::make_shared<controllerConnection>(std::move(conn));
}

Host::Host(std::shared_ptr<Connection> connection, checkedPolicy checked)
    : conn_(std::move(connection)),
      policy_(std::move(checked.policy)),
      trusted_(std::move(checked.trusted)) {}

Result<std::unique_ptr<Host>> Host::New(std::shared_ptr<Connection> connection,
                                        const Policy& policy) {
    if (!connection) return fail("nil Controller connection");
    auto checked = checkPolicy(policy);
    if (!checked) return fail(checked.error());
    std::unique_ptr<Host> host(new Host(std::move(connection), std::move(*checked)));
    Host* h = host.get();
    auto send = [h](const protocol::Message& m) { return h->send(m); };

    h->exec_ = std::make_unique<exec::Service>(send, h->policy_.AllowExec, kMaxCommands,
                                               kMaxCommandOutput, h->policy_.EndpointID);
    // The file service waits for the directory creation a sync has queued
    // before it takes an offer, so a file never lands before its directory.
    h->files_ = std::make_unique<file::Service>(send, h->policy_.Roots, h->policy_.MaxFile);
    h->sync_ = std::make_unique<dirsync::Service>(send, h->policy_.Roots, h->policy_.AllowDelete);
    h->files_->SetDirectoryBarrier(
        [sync = h->sync_.get()] { return sync->PendingDirectoryWork(); });
    h->sync_->SetFiles([files = h->files_.get()](const async::Token& token, const std::string& id,
                                                 protocol::Message request,
                                                 file::Progress progress) {
        return files->StartLocal(token, id, std::move(request), std::move(progress));
    });
    datastream::Options options{
        .max = static_cast<uint64_t>(h->policy_.MaxFile),
        .earlyByteLimit = static_cast<uint64_t>(earlyByteLimit(h->policy_.MaxFile)),
        .earlyTimeout = kEarlyStreamWait,
    };
    h->data_ = std::make_unique<datastream::Manager>(
        [h](const async::Token& token) { return h->conn_->OpenStream(token); },
        [files = h->files_.get()](const protocol::CVDSHeader& header,
                                  datastream::ExactReader& reader) {
            return files->Receive(header, reader);
        },
        options);
    h->files_->SetData(h->data_.get());

    auto installed =
        h->conn_->SetDataHandler([gate = h->gate_, data = h->data_.get()](
                                     transport::StreamPtr stream, std::span<const uint8_t> prefix) {
            {
                std::lock_guard lock(gate->mu);
                if (gate->closed) return datastream::reject(stream);
                ++gate->calls;
            }
            data->Incoming(std::move(stream), prefix);
            std::lock_guard lock(gate->mu);
            if (--gate->calls == 0) gate->idle.notify_all();
        });
    if (!installed) {
        host->Close();
        return fail(installed.error());
    }
    return host;
}

Host::~Host() {
    Close();
}

Status Host::send(const protocol::Message& message) {
    return conn_->Send(message);
}

bool Host::Handle(const protocol::Message& message) {
    if (closed_) return false;
    const std::string type = message.getText("type");
    if (startsWork(type) && !trusted_.contains(message.getText("source_id"))) {
        refuse(type, message, "permission_denied", "source is not trusted");
        return true;
    }
    // A command runs only inside a root: its cwd is confined and resolved
    // before any service sees it.
    std::optional<protocol::Message> prepared;
    const protocol::Message* request = &message;
    if (type == "exec_start") {
        prepared = message;
        if (!prepareExecCWD(*prepared, policy_.Roots)) {
            refuse(type, message, "invalid_cwd", "cwd is outside every allowed root");
            return true;
        }
        request = &*prepared;
    }
    if (files_->Handle(*request)) return true;
    if (sync_->Handle(*request)) return true;
    return exec_->Handle(*request);
}

void Host::refuse(std::string_view type, const protocol::Message& message, std::string_view code,
                  std::string_view text) {
    const std::string id = message.getText("request_id");
    // A data stream that came ahead of its refused request goes with it.
    if (!id.empty()) data_->Cancel(id);
    if (auto reply = refusal(type, id, code, text)) (void)conn_->Send(*reply);
}

void Host::Close() {
    if (closed_) return;
    closed_ = true;
    (void)conn_->SetDataHandler(nullptr);
    {
        std::lock_guard lock(gate_->mu);
        gate_->closed = true;
    }
    data_->Close();
    files_->Close();
    // Waits for the sync work queued so far; its sessions end silently.
    sync_->Close();
    // Stops the running commands and waits until each has sent its end.
    exec_->Close();

    // Every stream was refused, so the calls under way end soon.
    {
        std::unique_lock lock(gate_->mu);
        gate_->idle.wait(lock, [&] { return gate_->calls == 0; });
    }
    files_->Wait();
    // The services stay until the Host goes: a local tool's request that
    // reached them just now is answered as closed, not by a freed service.
}

}  // namespace corv::controllerendpoint
