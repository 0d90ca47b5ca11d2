#pragma once
// Keeps the tools connection up for as long as connect runs: dial, pair,
// serve the Agent's requests through a fresh Host, and after a loss wait a
// randomised, growing delay and start over. It gives up only when its token
// ends, when the policy is refused, or when the Relay kicked this controller
// or refused the protocol version.

#include <chrono>
#include <functional>
#include <memory>

#include "async/token.hpp"
#include "controller/conn.hpp"
#include "controllerendpoint/host.hpp"
#include "controllerendpoint/policy.hpp"
#include "errors/error.hpp"
#include "ipc/broker.hpp"
#include "protocol/message.hpp"

namespace corv::controllerendpoint {

class Runner {
  public:
    controller::Options Options;
    controllerendpoint::Policy Policy;
    controller::Dialer Dial;  // empty: DialTransport
    // The local tools' broker, which sends requests the other way on the
    // same connection: it gets the connection's sender and the local
    // initiators while the connection is up. None: no broker.
    ipc::Broker* broker = nullptr;
    std::function<void(const controller::Paired&)> Ready;
    std::function<void(const Error&, std::chrono::nanoseconds delay)> Lost;
    // Replaces the built-in delay before retry `attempt` when set.
    std::function<std::chrono::nanoseconds(int attempt)> retryIn;

    // Runs until it gives up; returns why.
    Error Run(const async::Token& token);

  private:
    // Serves one paired connection until it ends; returns why it ended, or
    // the Host's error as final.
    struct served {
        Error err;
        bool final;
    };
    served serve(const async::Token& token, const std::shared_ptr<controller::Conn>& conn);
    std::chrono::nanoseconds delay(int attempt) const;
};

}  // namespace corv::controllerendpoint
