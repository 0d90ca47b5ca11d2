#pragma once
// The main program's commands and its entry point.

#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "controller/ptyinfo.hpp"
#include "controller/session.hpp"
#include "settings.hpp"

namespace corv::corvane {

// The usage text, printed unchanged; it names this system's profile file.
std::string_view usageText();

// Runs the program with its arguments (the program name first) and returns
// the exit code.
int run(const std::vector<std::string>& arguments);

// Keeps the QUIC library from warning about a small UDP receive buffer.
void quietenQUIC();

// The commands. Each returns the process exit code; the token ends on an
// interrupt, terminate or hang-up signal.
int connect(async::Token token, options opts);
int list(async::Token token, options opts);
int monitorRTT(async::Token token, options opts);
// The WHOSE column of ls for one PTY, and the short form of another client's id.
std::string whose(const controller::PTYInfo& pty, std::string_view owner);
std::string shorten(std::string_view id);
// The ls table: header and one row per PTY, aligned.
std::string ptyTable(const std::vector<controller::PTYInfo>& ptys, std::string_view owner);

// The exit code for the error that ended a terminal command, after printing
// its message; a null error is success.
int report(const Error* error);
// The exit code for the remote terminal's exit status: the status itself
// within 0..255, 1 for any other.
int exitStatus(int64_t remote);

// What connect says when it attaches ("" for a new terminal in an empty
// directory), and when the connection is lost.
std::string announcement(const controller::OpenResult& r);
std::string lostNotice(const Error& e, std::chrono::nanoseconds delay);
// Why the tools connection gave up for good.
std::string toolsStoppedNotice(const Error& e);
// What connect says when the Relay reports the Agent gone.
std::string offlineNotice(const std::string& machine, const std::string& reason);

// Gets every argument after the word "share"; resolves its own settings.
int share(const std::vector<std::string>& arguments);

}  // namespace corv::corvane
