#pragma once
// Keeps the interactive terminal alive across network trouble: dial, pair,
// open or re-attach the PTY, watch, and after a loss wait a randomised,
// growing delay and start over, until an outcome that retrying cannot change.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "async/token.hpp"
#include "controller/conn.hpp"
#include "controller/session.hpp"
#include "errors/error.hpp"

namespace corv::controller {

// What an attempt opens: the remote directory, the window size (0 when
// unknown) and whether a fresh terminal is wanted.
struct Target {
    std::string cwd;
    int cols = 0;
    int rows = 0;
    bool forceNew = false;
};

// Whether an error ends supervision instead of leading to a retry.
bool isFinal(const Error& e);

class Supervisor {
  public:
    controller::Options Options;
    std::function<Target()> target;
    controller::Dialer Dial;  // empty: DialTransport
    std::function<void(const std::shared_ptr<Session>&, const OpenResult&)> attached;
    std::function<void(const Error&, std::chrono::nanoseconds delay)> lost;
    // The Relay reported the Agent (by its machine id) gone, with its reason,
    // and then back. While it is away nothing is opened; once it is back the
    // terminal is opened again if what was sent meanwhile was lost, and then
    // `attached` runs again for the same session.
    std::function<void(const std::string& machine, const std::string& reason)> agentOffline;
    std::function<void(const std::string& machine)> agentOnline;
    std::function<std::chrono::nanoseconds(int attempt)> retryDelay;

    // Runs until a final outcome; returns the error that ended supervision.
    Error Run(const async::Token& token);

  private:
    struct Outcome {
        Error err;
        bool opened;
    };
    Outcome once(const async::Token& token);
    std::chrono::nanoseconds delay(int attempt);
};

}  // namespace corv::controller
