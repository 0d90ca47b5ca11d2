#pragma once
// What the host and runner tests share: the dial settings of a tools
// connection to the in-process test Relay.

#include <string>
#include <vector>

#include "controller/conn.hpp"
#include "relay.hpp"

namespace corv::controllerendpoint {

inline const std::vector<std::string> kToolsCapabilities = {"exec.v1", "data-stream.v1", "file.v1",
                                                            "sync.v1", "pty-route.v1"};

inline controller::Options toolsOptions(const testpeer::Relay& relay) {
    return {relay.address(),
            "123456",
            {"owner", "owner"},
            "t-tools",
            false,
            "",
            relay.certificates().fingerprint,
            kToolsCapabilities};
}

}  // namespace corv::controllerendpoint
