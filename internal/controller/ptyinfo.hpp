#pragma once

#include <cstdint>
#include <string>

namespace corv::controller {

// One remote terminal as the Agent lists it.
struct PTYInfo {
    int64_t ID = 0;
    std::string CWD;
    std::string State;
    std::string ControllerID;  // as the Agent reports it; not interpreted
    std::string ClientID;      // the "client_id" of the CREATE_PTY that made it

    bool Running() const { return State == "running"; }
    friend bool operator==(const PTYInfo&, const PTYInfo&) = default;
};

}  // namespace corv::controller
