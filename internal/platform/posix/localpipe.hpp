#pragma once
// The POSIX side of local pipes: pipe paths become Unix-domain sockets in a
// directory that only this user can reach. Internal to the platform layer.

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corv::platform::posix {

// The private socket directory ($XDG_RUNTIME_DIR/corvane, else
// /tmp/corvane-UID), created with mode 0700 when missing. A symbolic link,
// anything but a directory, a directory of another user or one with any mode
// but 0700 is refused: any of them could let another user read or replace
// the sockets inside.
Result<std::string> socketDirectory();

// Where a listener puts its socket: localPipeEndpoint of the path. For a
// socket path of the user's own (not a pipe path), the directory holding it
// must also be this user's and writable by nobody else (group and other
// write bits clear); it may be reached through a link and be readable by
// others.
Result<std::string> listenEndpoint(std::string_view pipePath);

}  // namespace corv::platform::posix
