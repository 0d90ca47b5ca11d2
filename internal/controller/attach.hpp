#pragma once
// Which remote PTY a (re)connecting terminal attaches to, and the rules for
// comparing directories of the Agent machine. Paths are in the Agent
// machine's syntax: "windows" gets drive letters, backslashes and
// case-insensitive names; every other system name gets POSIX rules.

#include <string>
#include <string_view>
#include <vector>

#include "controller/ptyinfo.hpp"

namespace corv::controller {

// The directory to use on the Agent machine for the requested `cwd`: empty
// or "~" is the home directory, "~/" or "~\" starts below it, anything else
// is passed on trimmed.
std::string ResolveRemotePath(std::string_view cwd, std::string_view home, std::string_view os);

// Whether two Agent paths name the same directory, ignoring trailing
// separators (but keeping a drive root's) and, on "windows", separator style
// and letter case.
bool RemotePathsEqual(std::string_view a, std::string_view b, std::string_view os);

struct AttachChoice {
    bool attach = false;
    PTYInfo pty;          // meaningful only when attach is set
    bool shared = false;  // the PTY was created by another client

    friend bool operator==(const AttachChoice&, const AttachChoice&) = default;
};

// The running PTY in `cwd` to attach to: this client's own with the lowest
// ID, else anyone's with the lowest ID, else none. `cwd` is a result of
// ResolveRemotePath.
AttachChoice ChooseAttach(const std::vector<PTYInfo>& ptys, std::string_view cwd,
                          std::string_view clientID, std::string_view os);

// The running PTYs in `cwd`, whoever created them, lowest ID first.
std::vector<PTYInfo> Displaced(const std::vector<PTYInfo>& ptys, std::string_view cwd,
                               std::string_view os);

}  // namespace corv::controller
