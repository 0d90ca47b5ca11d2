#include "controller/conn.hpp"
#include "transport/client.hpp"

namespace corv::controller {

namespace {

// The QUIC client as a Wire.
class TransportWire : public Wire {
  public:
    explicit TransportWire(std::unique_ptr<transport::Client> client)
        : client_(std::move(client)) {}
    ~TransportWire() override { client_->Close(); }

    Status Send(const protocol::Message& m) override { return client_->Send(m); }
    Result<protocol::Message> Receive() override { return client_->Receive(); }
    void Close() override { client_->Close(); }
    Result<StreamPtr> OpenStream(const async::Token& token) override {
        return client_->OpenStream(token);
    }
    Status SetDataHandler(DataHandler handler) override {
        client_->SetDataHandler(std::move(handler));
        return {};
    }

  private:
    std::unique_ptr<transport::Client> client_;
};

}  // namespace

Result<std::unique_ptr<Wire>> DialTransport(const async::Token& token, const Options& options) {
    auto client = transport::Client::Dial(token, options.Server, options.Insecure, options.CAFile,
                                          options.Fingerprint, options.PairCode);
    if (!client) return fail(client.error());
    return std::unique_ptr<Wire>(std::make_unique<TransportWire>(std::move(*client)));
}

}  // namespace corv::controller
