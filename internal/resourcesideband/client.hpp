#pragma once
// The console client: a Controller connection whose tunnel carries a TLS
// session to the Agent itself, checked by the Agent's welcome; requests
// matched to their results by id; output events checked for order per
// terminal incarnation; a keep-alive for device (not invitation)
// credentials.
//
// Threads: the connection's receive loop, the frame reader and the
// keep-alive, all in the client's task set; Close (or the destructor) ends
// and joins them. Any failure is final: it closes the tunnel and the
// connection, sets Done and keeps the first error for Err.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "async/channel.hpp"
#include "async/event.hpp"
#include "async/taskset.hpp"
#include "async/token.hpp"
#include "controller/conn.hpp"
#include "crypto/tls_stream.hpp"
#include "resourcesideband/credential.hpp"
#include "resourcesideband/frame.hpp"
#include "resourcesideband/tunnel.hpp"

namespace corv::resourcesideband {

inline const Kind kAgentIdentityMismatch{"agent_identity_mismatch"};
inline const Kind kIdentityMismatch{"identity_mismatch"};
inline const Kind kCarrierBacklog{"carrier_backlog"};
inline const Kind kAgentOffline{"agent_offline"};
inline const Kind kOutputGap{"output_gap"};
inline const Kind kConsumerBacklog{"consumer_backlog"};
inline const Kind kReplaced{"replaced"};
inline const Kind kRevoked{"revoked"};
inline const Kind kRequestLimit{"request_limit"};
inline const Kind kRequestInFlight{"request_in_flight"};
inline const Kind kConnectionClosed{"resource_connection_closed"};
// A result whose "error" is set: the error's text is the result's, and the
// result frame is its payload.
inline const Kind kResultError{"console result error"};

inline constexpr size_t kMaxPending = 64;
inline constexpr size_t kEventQueue = 64;

class Client : public std::enable_shared_from_this<Client> {
  public:
    // Pairs with the Relay as the credential's resource and seat (unless the
    // options name a seat), opens the tunnel, runs the TLS handshake and
    // checks the welcome, all bounded by the token; the handshake and the
    // welcome also by 5 seconds. An empty dialer dials QUIC.
    static Result<std::shared_ptr<Client>> Dial(const async::Token& token,
                                                controller::Options options,
                                                const Credential& credential,
                                                const controller::Dialer& dialer = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request and waits for its result, the token or the client's
    // end. An empty id gets a random one; "generation" is the welcome's; an
    // empty deadline becomes the sooner of 5 seconds and the token's.
    Result<Frame> Request(const async::Token& token, Frame frame);

    const Frame& Welcome() const { return welcome_; }
    // Events in order: everything but results, pings answered and output
    // dropped as duplicates or for terminals never joined.
    async::Channel<Frame>& Events() { return events_; }
    async::Event& Done() { return done_; }
    std::optional<Error> Err() const;
    // Ends the client with "resource_connection_closed" and joins its tasks.
    void Close();

    // Constructed by Dial only.
    Client(std::shared_ptr<controller::Conn> conn, std::string sid);

  private:
    // Ends the client; only the first call counts.
    void failWith(Error e);
    bool ended() const { return done_.isSet(); }
    void serve(const async::Token& token);
    void readLoop();
    void keepAlive(const async::Token& token);
    void handleResult(Frame f);
    // False when the frame is to be dropped; fails the client on a gap.
    bool acceptOrdered(const Frame& f);

    std::shared_ptr<controller::Conn> conn_;
    Tunnel tunnel_;
    std::unique_ptr<crypto::TlsStream> tls_;
    std::unique_ptr<FrameReader> reader_;

    mutable std::mutex mu_;  // pending_, streams_, err_
    std::mutex writeMu_;     // keeps frame lines whole
    std::map<std::string, std::shared_ptr<async::Channel<Frame>>> pending_;
    std::map<std::string, uint64_t> streams_;  // incarnation to the last seq accepted
    std::optional<Error> err_;
    async::Channel<Frame> events_{kEventQueue};
    async::Event done_;
    std::once_flag once_;
    Frame welcome_;
    async::TaskSet tasks_;
};

}  // namespace corv::resourcesideband
