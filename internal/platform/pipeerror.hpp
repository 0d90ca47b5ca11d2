#pragma once
// The errors that local pipes give in the same words on every system.
// Internal to the platform layer.

#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/localpipe.hpp"

namespace corv::platform::pipeerror {

// "OP NAME: use of closed connection", of kind kClosed.
inline Error closed(std::string_view op, std::string_view name) {
    return Error(kClosed,
                 std::string(op) + " " + std::string(name) + ": " + std::string(kClosed.text));
}

// "OP NAME: i/o timeout", of kind kTimeout.
inline Error timeout(std::string_view op, std::string_view name) {
    return Error(kTimeout,
                 std::string(op) + " " + std::string(name) + ": " + std::string(kTimeout.text));
}

// "IPC endpoint is already in use: PATH", still of kind kPipeInUse.
inline Error inUse(std::string_view pipePath) {
    return Error::wrap(std::string(kPipeInUse.text) + ": " + std::string(pipePath),
                       Error(kPipeInUse));
}

}  // namespace corv::platform::pipeerror
