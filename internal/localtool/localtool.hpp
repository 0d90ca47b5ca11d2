#pragma once
// The local tools' end of the broker's pipe, shared by corvexec, corvcp and
// corvsync: one connection per request, the request line, lines from the
// broker until the request ends, and one cancel line when the user
// interrupts.
//
// Reading blocks until a line or the end of the pipe; the interrupt token
// never ends a read, because the broker answers a cancel line with the final
// line and then closes the pipe. Everything the tool prints goes through
// the two streams it is given, so the programs' behaviour can be driven
// from tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"
#include "platform/localpipe.hpp"
#include "protocol/message.hpp"

namespace corv::localtool {

// How long a tool waits for the broker to take its connection.
inline constexpr std::chrono::milliseconds kDialTimeout{5000};
// The longest line a tool accepts from the broker, before its "\n".
inline constexpr size_t kMaxLine = 524288;
// The tools' own exit codes.
inline constexpr int kExitTimedOut = 124;
inline constexpr int kExitFailed = 125;
inline constexpr int kExitRefused = 126;
inline constexpr int kExitNoStatus = 128;
inline constexpr int kExitInterrupted = 130;

// Where a tool prints: its standard output and standard error.
struct Streams {
    std::ostream& out;
    std::ostream& err;
};

// Reads the broker's lines: at most kMaxLine bytes before the "\n", which is
// removed with a "\r" before it. The buffer starts at 64 KiB and grows only
// as far as a whole line needs.
class LineReader {
  public:
    explicit LineReader(platform::PipeConn& conn) : conn_(conn) {}
    // The next line; kEOF at the end of the pipe (a last line without "\n"
    // included: the broker always ends its lines), kMessageTooLarge for a
    // longer line, else the read error.
    Result<std::string> next();

  private:
    platform::PipeConn& conn_;
    std::vector<char> buf_ = std::vector<char>(65536);
    size_t begin_ = 0;
    size_t end_ = 0;
};

// One request in flight on the broker's pipe.
class Request {
  public:
    // Connects to the broker at `socket` (a pipe path, see ipc::DefaultPath)
    // and writes the request line. A broker that cannot be reached is
    // reported as "TOOL: daemon unavailable: REASON" on `err`.
    static Result<Request> start(std::string_view tool, std::string_view socket,
                                 const protocol::Value& request, std::ostream& err);

    Request(Request&&) noexcept;
    Request& operator=(Request&&) = delete;
    ~Request();

    // Writes `cancelLine` once, when `interrupt` ends (at once if it already
    // has). The write runs on whichever thread ends the token.
    void cancelOn(const async::Token& interrupt, protocol::Value cancelLine);
    // Whether `interrupt` had ended by now.
    bool interrupted() const;

    LineReader& lines() { return *lines_; }

    // What a tool does with one message from the broker: an exit code ends
    // the request, nothing reads on.
    using Handler = std::function<std::optional<int>(const protocol::Message&)>;
    // Reads the broker's lines until `handle` gives an exit code. Objects
    // without a usable "type" are skipped; a line that is not a JSON object
    // ends with kExitFailed; so does the end of the pipe or a failed read,
    // unless the user interrupted, which is kExitInterrupted.
    int relay(const Handler& handle);

  private:
    struct State;
    explicit Request(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::unique_ptr<LineReader> lines_;
};

// What a tool's command line asks for: a request to send, or an exit code
// now.
struct Invocation {
    std::optional<int> exitNow = std::nullopt;
    std::string socket = "";
    protocol::Value request = nullptr;
};
// Sends one request and reports until it ends, cancelling when `interrupt`
// ends.
using Perform = std::function<int(const std::string& socket, const protocol::Value& request,
                                  Streams s, const async::Token& interrupt)>;
// Runs what the command line asked for: the exit code it already has, or
// `perform` with the interrupt and termination signals captured first, so
// that a signal at any moment after the request reaches the broker becomes
// the cancel line.
int launch(const Invocation& inv, Streams s, const Perform& perform);
// Prints an error line as "TOOL: CODE MESSAGE" and gives its exit code:
// kExitInterrupted after an interrupt, else `codeExit`.
int errorLine(std::string_view tool, const protocol::Message& m, bool interrupted,
              std::ostream& err, int codeExit);

// An operand split at its first ":" when it names a path on the target.
struct Operand {
    std::string target;
    std::string path;
    bool isRemote = false;
};
// TARGET_ID:PATH is remote; a colon first, second (a drive letter such as
// C:) or last leaves the operand local.
Operand remote(std::string_view operand);

// The two operands of a copy or a sync: exactly one names the target.
struct Operands {
    Operand far;        // the remote one
    std::string local;  // the local one, made absolute
    bool pull = false;  // the remote one comes first
};
// Checks SOURCE and DESTINATION; otherwise prints "TOOL: MISSING" (not two
// operands) or the one-remote rule on `err` and gives kExitFailed.
std::expected<Operands, int> operands(std::string_view tool, std::string_view missing,
                                      const std::vector<std::string>& args, std::ostream& err);

// Decides which progress lines are printed: the first, every final one (the
// last of a transfer), and otherwise at most one per interval.
class ProgressThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};

    bool shouldPrint(Clock::time_point now, bool final);

  private:
    std::optional<Clock::time_point> last_;
};

// What one line from the broker is.
enum class LineKind { Message, OtherObject, NotAnObject };
// Parses a line: a JSON object with a string "type" is a Message; any other
// object is one the tools skip; anything else ends the request as an error.
LineKind classify(std::string_view line, protocol::Message& out);

// The integer part of a JSON number (clamped to 64 bits); nothing for
// anything else.
std::optional<int64_t> number(const protocol::Value* v);
// A count in a broker line: number() of the member, 0 when it is missing or
// not a number.
inline int64_t count(const protocol::Message& m, std::string_view key) {
    return number(m.find(key)).value_or(0);
}

}  // namespace corv::localtool
