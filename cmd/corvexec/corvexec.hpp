#pragma once
// corvexec: runs one command on the paired Agent's machine through the
// broker of a running `corvane connect`, copies its output as it arrives and
// exits with its exit code.

#include <optional>
#include <string>
#include <vector>

#include "async/token.hpp"
#include "localtool/localtool.hpp"
#include "protocol/message.hpp"

namespace corv::corvexec {

using localtool::Invocation;

// Parses the arguments after the program name; flag and usage errors are
// printed on `s.err`, the build identity on `s.out`.
Invocation parse(const std::vector<std::string>& arguments, localtool::Streams s);

// Sends the request to the broker at `socket` and relays the command's
// output until its end; `interrupt` ending writes the cancel line once.
int execute(const std::string& socket, const protocol::Value& request, localtool::Streams s,
            const async::Token& interrupt);

// The exit code that an "exec_exit" line reports; a status outside 0..255
// gives 1.
int exitCodeOf(const protocol::Message& exit);

// The whole program: arguments with the program name first.
int run(const std::vector<std::string>& arguments);

}  // namespace corv::corvexec
