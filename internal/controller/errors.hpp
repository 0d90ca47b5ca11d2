#pragma once
// The errors of a controller connection that callers tell apart by kind.

#include <string>
#include <vector>

#include "errors/error.hpp"

namespace corv::controller {

inline const Kind kNoSession{"the Relay has no session for this pairing code"};
inline const Kind kVersionRefused{"the Relay refused this protocol version"};
inline const Kind kKicked{"this controller was kicked"};
inline const Kind kTakenOver{"another client took over this working directory"};
inline const Kind kNoDataStreams{"controller transport does not support data streams"};
inline const Kind kSessionFull{"all controller seats are taken"};
inline const Kind kExited{"remote session exited"};
inline const Kind kRefused{"the Agent refused this terminal"};
inline const Kind kListInFlight{"a PTY listing is already in flight"};
inline const Kind kDetached{"session detached"};
inline const Kind kNotAttached{"no PTY attached"};

struct ControllerInfo {
    std::string ID;
    std::string Nickname;
};

// Every controller seat of the Agent is taken.
struct SessionFullError {
    int64_t Limit = 0;
    int64_t Current = 0;
    std::vector<ControllerInfo> Controllers;
};
Error sessionFull(SessionFullError e);

// The Relay dropped this controller; counts as kKicked.
struct KickedError {
    std::string Reason;
};
Error kicked(std::string reason);

// The attached PTY ended with this status.
struct ExitError {
    int64_t Code = 0;
};
Error exited(int64_t code);

// The Agent refused or failed the PTY.
struct RefusedError {
    std::string Reason;
};
Error refused(std::string reason);

}  // namespace corv::controller
