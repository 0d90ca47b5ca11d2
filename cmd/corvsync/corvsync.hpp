#pragma once
// corvsync: synchronises a local directory with one on the paired Agent's
// machine through the broker of a running `corvane connect`. It only hands
// over the request and reports: progress lines, the result or the plan of a
// dry run, and an exit status that tells success, failed files, refusal,
// time-out and error apart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localtool/localtool.hpp"
#include "protocol/message.hpp"

namespace corv::corvsync {

using localtool::Operand;
using localtool::remote;

using localtool::Invocation;

// Parses the arguments after the program name; messages go to `s`.
Invocation parse(std::string_view program, const std::vector<std::string>& arguments,
                 localtool::Streams s);

// The exit status for the code of a "sync_error" record.
int exitCodeFor(std::string_view code);

// Sends the request to the broker at `socket` and reports until the sync
// ends; `interrupt` ending writes the cancel line once.
int sync(const std::string& socket, const protocol::Value& request, localtool::Streams s,
         const async::Token& interrupt);

// The whole program: arguments with the program name first.
int run(const std::vector<std::string>& arguments);

}  // namespace corv::corvsync
