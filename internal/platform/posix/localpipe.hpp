#pragma once
// The POSIX side of local pipes: pipe paths become Unix-domain sockets in a
// directory that only this user can reach. Internal to the platform layer.

#include <string>

#include "errors/error.hpp"

namespace corv::platform::posix {

// The private socket directory ($XDG_RUNTIME_DIR/corvane, else
// /tmp/corvane-UID), created with mode 0700 when missing. A symbolic link,
// anything but a directory, a directory of another user or one with any mode
// but 0700 is refused: any of them could let another user read or replace
// the sockets inside.
Result<std::string> socketDirectory();

}  // namespace corv::platform::posix
