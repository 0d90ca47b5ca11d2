#pragma once
// The local remote-tools policy and the checks the host makes with it: which
// roots the Agent may reach, which source machines may start work here, and
// where a command may run. Everything a peer sends is checked here before a
// service sees it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::controllerendpoint {

// What this machine lets the paired Agent do.
struct Policy {
    std::string EndpointID;          // this machine's id on the Relay: exec requests must name it
    std::vector<std::string> Roots;  // every path the Agent reaches lies below one
    std::vector<std::string> TrustedSources;  // machine ids whose start requests are served
    bool AllowExec = false;
    bool AllowDelete = false;
    int64_t MaxFile = 0;  // largest file sent or received, in bytes
};

// The largest MaxFile: 4 GiB.
inline constexpr int64_t kMaxFileLimit = int64_t{1} << 32;

// A policy that passed checkPolicy.
struct checkedPolicy {
    Policy policy;  // with Roots in their cleaned forms
    std::set<std::string> trusted;
};

// Checks the policy and returns the first fault with its fixed text.
Result<checkedPolicy> checkPolicy(const Policy& policy);

// Bytes that data streams may hold while they wait for their request:
// twice the largest file, counting at most 1 GiB of it.
int64_t earlyByteLimit(int64_t maxFile);

// Confines the "cwd" of an exec request to the roots: a given cwd must be
// absolute and resolve (links followed) to a directory inside a root, and
// is replaced by its resolved form; a missing one becomes the resolved first
// root. False when the request may not run, and the message is unchanged.
bool prepareExecCWD(protocol::Message& message, const std::vector<std::string>& roots);

// The answer that refuses a start request of `type` ("exec_start",
// "file_offer", "sync_start"); nullopt for any other type.
std::optional<protocol::Message> refusal(std::string_view type, const std::string& requestID,
                                         std::string_view code, std::string_view text);

}  // namespace corv::controllerendpoint
