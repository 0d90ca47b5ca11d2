#pragma once
// The platform layer: every operating-system call of the project goes through
// here. The interface keeps to portable types; internal/platform/posix holds
// the Linux implementation.

#include <optional>
#include <string>
#include <string_view>

#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::platform {

// Whether this build is for Windows, for the few user-facing texts that name
// the system's own files and paths.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> lookupEnv(const std::string& name);
// The value of an environment variable; empty when it is not set.
std::string getEnv(const std::string& name);
Status setEnv(const std::string& name, const std::string& value);
Status unsetEnv(const std::string& name);

// The user's roaming configuration directory ($XDG_CONFIG_HOME, else
// $HOME/.config; on Win32 %AppData%). An undefined directory is an error that
// names the variable.
Result<std::string> userConfigDir();

// The user's home directory ($HOME; on Win32 %USERPROFILE%).
Result<std::string> homeDirectory();

// The computer's host name.
Result<std::string> hostName();

// The path of the running program's file, as the system reports it.
Result<std::string> executablePath();

// The process's interrupt, terminate and hang-up signals, captured for as
// long as the object lives: the first one cancels token(). Destroying it
// restores the default handling. The local tools leave the hang-up alone
// (Win32: the console close, log-off and shut-down events are terminate).
class SignalCapture {
  public:
    enum class HangUp { Capture, Leave };
    explicit SignalCapture(HangUp hangUp = HangUp::Capture);
    ~SignalCapture();
    SignalCapture(const SignalCapture&) = delete;
    SignalCapture& operator=(const SignalCapture&) = delete;

    async::Token token() const { return source_.token(); }

  private:
    struct Impl;
    async::CancelSource source_;
    Impl* impl_;
};

// The prefix of local pipe paths ("\\.\pipe\").
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The address at which the broker listens and the local tools connect for a
// pipe path. On Win32 a "\\.\pipe\NAME" path is the named pipe itself
// (CreateNamedPipeW with a DACL that admits the owner only). On POSIX it
// names a Unix-domain socket in the user's private socket directory, which
// is created when missing and refused when another user could reach into it;
// other paths are socket paths as they are.
Result<std::string> localPipeEndpoint(std::string_view pipePath);

// An error for a failed system call: "op path: reason", with kNotExist when
// the object does not exist.
Error systemError(std::string_view op, std::string_view path, int code);

}  // namespace corv::platform
