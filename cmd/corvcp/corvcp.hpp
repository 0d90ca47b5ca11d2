#pragma once
// corvcp: copies one file between this machine and the paired Agent's
// machine through the broker of a running `corvane connect`, with throttled
// progress, and exits with a code that tells success, time-out, refusal and
// error apart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localtool/localtool.hpp"
#include "protocol/message.hpp"

namespace corv::corvcp {

using localtool::Operand;
using localtool::remote;

using localtool::Invocation;

// Parses the arguments after the program name (`program` names the flag
// set in the usage); messages go to `s`.
Invocation parse(std::string_view program, const std::vector<std::string>& arguments,
                 localtool::Streams s);

// The exit code for the code of a "file_error" line.
int exitCodeFor(std::string_view code);

// Sends the request to the broker at `socket` and reports until the copy
// ends; `interrupt` ending writes the cancel line once.
int copy(const std::string& socket, const protocol::Value& request, localtool::Streams s,
         const async::Token& interrupt);

// The whole program: arguments with the program name first.
int run(const std::vector<std::string>& arguments);

}  // namespace corv::corvcp
