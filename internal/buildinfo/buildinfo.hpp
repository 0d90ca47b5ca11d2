#pragma once
// Which build of a program is running: product version, source revision,
// modified flag, toolchain, platform and a SHA-256 of the program file.

#include <string>

namespace corv::buildinfo {

inline constexpr const char* kVersion = "0.1.0";

struct Identity {
    std::string version;
    std::string revision;
    std::string commitTime;
    bool modified = false;
    std::string toolchain;
    std::string platform;
    std::string selfHash;  // 64 hex digits or "unavailable"
};

// The running program's identity, computed once per process.
const Identity& current();

// "0.1.0 (git abcdef1 dirty, gcc 12.2.0, linux/amd64) sha256=0123456789abcdef"
std::string Short();
// Short(), "\ncommitted TIME" when known, and "\nsha256    " + the whole hash.
std::string Full();

std::string shortOf(const Identity& id);
std::string fullOf(const Identity& id);

// Lower-case hex SHA-256 of the file at `path` (links resolved), or
// "unavailable" when it cannot be read.
std::string hashFile(const std::string& path);

}  // namespace corv::buildinfo
