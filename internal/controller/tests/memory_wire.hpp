#pragma once
// An in-memory wire for the controller's unit tests: the test plays the
// Relay and the Agent through `toClient` and `fromClient`. Close ends a
// blocked Receive, as the QUIC transport's does.

#include <memory>

#include "async/channel.hpp"
#include "controller/conn.hpp"

namespace corv::controller {

// Both ends of the wire; shared so that the test's side may outlive the
// client's Conn, which owns the wire.
struct WirePipe {
    async::Channel<protocol::Message> toClient{64};
    async::Channel<protocol::Message> fromClient{64};
    async::CancelSource closed;
};

class MemoryWire : public Wire {
  public:
    MemoryWire() : MemoryWire(std::make_shared<WirePipe>()) {}
    explicit MemoryWire(std::shared_ptr<WirePipe> p)
        : pipe(std::move(p)),
          toClient(pipe->toClient),
          fromClient(pipe->fromClient),
          closed(pipe->closed) {}

    std::shared_ptr<WirePipe> pipe;
    async::Channel<protocol::Message>& toClient;
    async::Channel<protocol::Message>& fromClient;
    async::CancelSource& closed;

    Status Send(const protocol::Message& m) override {
        if (closed.token().done()) return fail(kClosed);
        return fromClient.send(m, closed.token());
    }
    Result<protocol::Message> Receive() override {
        auto m = toClient.receive(closed.token());
        if (!m) return fail(kClosed);
        return m;
    }
    void Close() override { closed.cancel(); }
};

}  // namespace corv::controller
