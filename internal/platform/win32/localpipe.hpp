#pragma once
// The Win32 side of local pipes: which user a process runs as, and the
// descriptor that admits that user alone. Internal to the platform layer.

#include <windows.h>

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corv::platform::win32 {

// The user SID of this process's token, in text form ("S-1-5-21-...").
// Errors: "cannot read the current process token: ..." and "current process
// token has no usable SID".
Result<std::string> currentUserSid();

// The user SID of the token of process `pid`. A process that cannot be
// opened or whose token cannot be read gives an error: whoever asks refuses
// a peer it cannot identify.
Result<std::string> processUserSid(DWORD pid);

// "D:P(A;;GA;;;SID)": a protected DACL that grants all access to the user
// with that SID and nobody else.
std::string ownerOnlySddl(std::string_view sid);

}  // namespace corv::platform::win32
