#pragma once
// The Agent's side of the commands a client's local tools run on the
// Agent's machine: it takes the "exec_start" and "exec_cancel" that the
// client sends on its tools connection, runs each command as a real child
// process on this machine, and answers with "exec_accepted", "exec_output",
// "exec_exit" or a refusal, sent back through the Relay.
//
// The commands run through the product's command execution service with a
// permissive policy: this is a test machine, and every command comes from
// the test's own client. Requests must name this Agent's machine id as
// "target_id". Every request that arrives is kept for the tests to look at.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::exec {
class Service;
}

namespace corv::testpeer {

class ToolsLink;

class ExecServer {
  public:
    explicit ExecServer(std::string machineId);
    // Stops the commands still running and waits for them.
    ~ExecServer();
    ExecServer(const ExecServer&) = delete;
    ExecServer& operator=(const ExecServer&) = delete;

    // Whether a message of this type is a request for this side.
    static bool wants(std::string_view type);
    // Takes a request from the controller whose id is `sourceID`; the Relay
    // fills "source_id" with it when the client left it out.
    void handle(protocol::Message m, const std::string& sourceID);

    // The Relay's way to the tools connection; none detaches.
    void attach(ToolsLink* link);

    // The first request of this type with this "request_id" (any id when
    // empty), waiting for it until the token ends.
    Result<protocol::Message> waitRequest(std::string_view type, const std::string& requestID,
                                          const async::Token& token) const;
    // Every request taken so far, in order.
    std::vector<protocol::Message> requests() const;

  private:
    Status send(const protocol::Message& m);

    std::shared_mutex linkMu_;  // shared while sending, exclusive to change
    ToolsLink* link_ = nullptr;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<protocol::Message> requests_;
    std::unique_ptr<exec::Service> service_;  // last: its commands end first
};

}  // namespace corv::testpeer
