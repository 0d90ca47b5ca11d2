#pragma once
// The checks of an "exec_start", internal to the service: what a valid
// request runs, or the reason it is refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.hpp"

namespace corv::exec {

// What a valid "exec_start" runs.
struct command {
    std::vector<std::string> argv;
    std::string cwd;               // empty: this process's working directory
    std::vector<std::string> env;  // "NAME=value": the whole environment
    int64_t timeoutMs = 0;
};

// Checks an "exec_start" in the order that decides its reason: the first
// failed check gives "permission_denied", "invalid_request", "invalid_cwd"
// or "unsupported". `endpointID`, when set, must be the "target_id".
std::expected<command, std::string_view> checkStart(const protocol::Message& m, bool allow,
                                                    const std::string& endpointID);

}  // namespace corv::exec
