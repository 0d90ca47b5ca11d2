#pragma once
// The Agent's side of the shared resource console, reached through the test
// peer's Relay: "cr1_tls" messages from a controller carry a TLS session
// that this side serves with the store's server certificate, accepting only
// client certificates that the store issued and has not revoked.
//
// After the handshake it sends "welcome" (the store's agent, the member's
// group and resource, the generation) and answers each request frame with a
// "result" of the same id and the op as its "action":
//   "ping", "list"    plain results ("list" with no sessions);
//   "join"            the incarnation asked for (or "inc-1") and the cursor
//                     of the options; output frames are the test's to send;
//   "invite"/"enroll" for an admin member only: a new credential, an
//                     invitation for "invite", recorded in the store;
//   "hold"            nothing (the op is an option), to keep requests open;
//   anything else     a result with the error "unsupported_op".
// Tests push frames (ordered output, gaps, "revoked") or raw lines to every
// welcomed session, and wait for the requests.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent.hpp"
#include "async/taskset.hpp"
#include "async/token.hpp"
#include "events.hpp"
#include "protocol/message.hpp"
#include "resourcesideband/frame.hpp"
#include "resourcesideband/store.hpp"

namespace corv::testpeer {

struct SidebandOptions {
    std::string generation = "1";
    // The cursor of every join result.
    std::string cursor = "10";
    // Requests with this op get no result at all.
    std::string unanswered = "hold";
};

class Sideband {
  public:
    static std::shared_ptr<Sideband> Start(resourcesideband::Store store,
                                           SidebandOptions options = {});
    ~Sideband();
    Sideband(const Sideband&) = delete;
    Sideband& operator=(const Sideband&) = delete;

    static bool wants(std::string_view type) { return type == "cr1_tls"; }
    // A "cr1_tls" message from a paired controller; never waits.
    void handle(uint64_t controller, const protocol::Message& m);
    void controllerLeft(uint64_t controller);
    void attach(AgentLink* link);
    void detach();

    // Waits for the next request frame with this op, or the token's end.
    Result<resourcesideband::Frame> waitRequest(std::string_view op, const async::Token& token);
    // Sends a frame, or a line as it is (a line feed is added), to every
    // welcomed session; returns to how many.
    size_t sendFrame(const resourcesideband::Frame& frame);
    size_t sendLine(const std::string& line);
    // Sends a "cr1_tls" message with this "data" text, outside the TLS
    // session, on every welcomed session's tunnel id.
    size_t sendCarrier(const std::string& data);
    resourcesideband::Store store() const;
    void setEventSink(std::function<void(const std::string&)> sink) {
        events_.set(std::move(sink));
    }

  private:
    struct Session;
    Sideband(resourcesideband::Store store, SidebandOptions options);
    void serve(const std::shared_ptr<Session>& s);
    resourcesideband::Frame answer(const resourcesideband::Frame& request,
                                   const resourcesideband::Member& member);
    Status writeTo(Session& s, const std::string& line);
    std::vector<std::shared_ptr<Session>> welcomed();

    const SidebandOptions options_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    resourcesideband::Store store_;
    std::map<std::pair<uint64_t, std::string>, std::shared_ptr<Session>> sessions_;
    std::vector<resourcesideband::Frame> requests_;
    std::mutex linkMu_;
    AgentLink* link_ = nullptr;
    EventSink events_;
    async::TaskSet tasks_;
};

}  // namespace corv::testpeer
