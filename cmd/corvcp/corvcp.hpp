#pragma once
// corvcp: copies one file between this machine and the paired Agent's
// machine through the broker of a running `corvane connect`, with throttled
// progress, and exits with a code that tells success, time-out, refusal and
// error apart.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localtool/localtool.hpp"
#include "protocol/message.hpp"

namespace corv::corvcp {

// An operand split at its first ":" when it names a file on the target.
struct Operand {
    std::string target;
    std::string path;
    bool isRemote = false;
};
// TARGET_ID:/path is remote; a colon first, second (a drive letter such as
// C:) or last leaves the operand local.
Operand remote(std::string_view operand);

// What the command line asks for: a request to send, or an exit code now.
struct Invocation {
    std::optional<int> exitNow = std::nullopt;
    std::string socket = "";
    protocol::Value request = nullptr;
};

// Parses the arguments after the program name (`program` names the flag
// set in the usage); messages go to `s`.
Invocation parse(std::string_view program, const std::vector<std::string>& arguments,
                 localtool::Streams s);

// The exit code for the code of a "file_error" line.
int exitCodeFor(std::string_view code);

// Decides which progress lines are printed: the first, every one that
// reaches the total, and otherwise at most one per interval.
class ProgressThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};

    bool shouldPrint(Clock::time_point now, int64_t bytes, int64_t total);

  private:
    std::optional<Clock::time_point> last_;
};

// Sends the request to the broker at `socket` and reports until the copy
// ends; `interrupt` ending writes the cancel line once.
int copy(const std::string& socket, const protocol::Value& request, localtool::Streams s,
         const async::Token& interrupt);

// The whole program: arguments with the program name first.
int run(const std::vector<std::string>& arguments);

}  // namespace corv::corvcp
