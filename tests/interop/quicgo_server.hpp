#pragma once
// The quic-go Relay (quicgo/relay.go) as a child process: started with a
// certificate and the flags a test gives, optionally inside a network
// namespace, and read line by line: each line of its standard output is
// one JSON event ("listening", "connected", "paired", "closed", "push" ...).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/taskset.hpp"
#include "errors/error.hpp"
#include "platform/process.hpp"
#include "protocol/message.hpp"

namespace corv::interop {

class QuicGoServer {
  public:
    // `prefix` goes before the program (`ip netns exec NS`), `listen`
    // is the UDP address with port 0 for any. Waits for its "listening".
    static Result<std::unique_ptr<QuicGoServer>> Start(const std::vector<std::string>& prefix,
                                                       const std::string& listen,
                                                       const std::string& certFile,
                                                       const std::string& keyFile,
                                                       const std::vector<std::string>& flags);
    ~QuicGoServer();
    QuicGoServer(const QuicGoServer&) = delete;
    QuicGoServer& operator=(const QuicGoServer&) = delete;

    // host:port it listens on.
    const std::string& address() const { return address_; }
    // The next event of this kind (that `match` accepts, when given);
    // events before it are passed over (they stay in log()). Fails after
    // `timeout`, or when the server ended.
    Result<protocol::Value> waitEvent(
        std::string_view kind, std::chrono::seconds timeout,
        const std::function<bool(const protocol::Value&)>& match = {});
    // Everything the server wrote so far, both outputs.
    std::string log() const;

  private:
    explicit QuicGoServer(platform::Process process);
    void read(platform::ProcessOutput which, const async::Token& token);

    platform::Process process_;
    async::Channel<protocol::Value> events_{4096};
    mutable std::mutex mu_;
    std::string log_;
    std::string address_;
    async::TaskSet tasks_;  // last: its readers go before what they use
};

}  // namespace corv::interop
