// Process-wide calls on Windows: the wide environment, the user's
// directories, names of this machine and program, console control events.

#include "platform/platform.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/win32/win32.hpp"

namespace corv::platform {

namespace {

// The name as the system takes it, or nothing when no variable can have it
// (empty, "=" inside, a NUL byte).
std::optional<std::wstring> envName(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    return win32::toWide(name);
}

}  // namespace

std::optional<std::string> lookupEnv(const std::string& name) {
    auto wide = envName(name);
    if (!wide) return std::nullopt;
    std::wstring value(128, L'\0');
    for (;;) {
        // getenv: an empty value and an unset one both give 0; only the
        // error code tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win32::fromWide(value);
        }
        value.resize(n);  // n counts the terminating NUL here
    }
}

std::string getEnv(const std::string& name) {
    return lookupEnv(name).value_or("");
}

Status setEnv(const std::string& name, const std::string& value) {
    auto wide = envName(name);
    if (!wide || value.find('\0') != std::string::npos)
        return fail(systemError("SetEnvironmentVariable", name, ERROR_INVALID_PARAMETER));
    if (::SetEnvironmentVariableW(wide->c_str(), win32::toWide(value).c_str()) == 0)
        return fail(win32::lastError("SetEnvironmentVariable", name));
    return {};
}

Status unsetEnv(const std::string& name) {
    auto wide = envName(name);
    if (!wide) return fail(systemError("SetEnvironmentVariable", name, ERROR_INVALID_PARAMETER));
    // Removing a variable that is not there is no error, as with unsetenv.
    if (::SetEnvironmentVariableW(wide->c_str(), nullptr) == 0 &&
        ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        return fail(win32::lastError("SetEnvironmentVariable", name));
    return {};
}

Result<std::string> userConfigDir() {
    std::string dir = getEnv("APPDATA");
    if (dir.empty()) return fail("%AppData% is not defined");
    return dir;
}

Result<std::string> homeDirectory() {
    std::string home = getEnv("USERPROFILE");
    if (home.empty()) return fail("%USERPROFILE% is not defined");
    return home;
}

Result<std::string> hostName() {
    // gethostname: the DNS host name, not the upper-case NetBIOS one.
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    std::wstring name(std::max<DWORD>(size, 1), L'\0');
    if (::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) == 0)
        return fail(win32::lastError("GetComputerNameEx"));
    name.resize(size);
    return win32::fromWide(name);
}

Result<std::string> executablePath() {
    // readlink /proc/self/exe; a buffer that came back full may have cut
    // the path, so it grows until the path fits.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(win32::lastError("GetModuleFileName"));
        if (n < buf.size()) {
            buf.resize(n);
            return win32::fromWide(buf);
        }
        if (buf.size() >= 32768)
            return fail(systemError("GetModuleFileName", "", ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
}

// ---- console control events ------------------------------------------------

// The system runs a control handler on a thread of its own, where the token
// can be cancelled directly. Every live capture sees every event.
struct SignalCapture::Impl {};

namespace {

std::mutex captureMu;
std::condition_variable captureGone;
std::vector<const async::CancelSource*> captures;

// A console that closes, or a session that ends, ends the process as soon
// as the handler returns (and within seconds anyway), so the handler waits
// for the program to finish its way out, up to this long.
constexpr auto kEndingGrace = std::chrono::seconds(10);

BOOL WINAPI onControl(DWORD event) {
    std::unique_lock lock(captureMu);
    if (captures.empty()) return FALSE;
    for (const auto* source : captures)
        source->cancel();
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            captureGone.wait_for(lock, kEndingGrace, [] { return captures.empty(); });
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

SignalCapture::SignalCapture(HangUp) : impl_(new Impl) {
    // POSIX's hang-up has no counterpart: closing the console, logging off
    // and shutting down are terminate events, and always captured.
    std::lock_guard lock(captureMu);
    if (captures.empty() && ::SetConsoleCtrlHandler(onControl, TRUE) == 0) {
        // Without a handler the events keep their default action, which
        // still ends the process; the command simply cannot clean up first.
        return;
    }
    captures.push_back(&source_);
}

SignalCapture::~SignalCapture() {
    {
        std::lock_guard lock(captureMu);
        auto it = std::find(captures.begin(), captures.end(), &source_);
        if (it != captures.end()) {
            captures.erase(it);
            if (captures.empty()) ::SetConsoleCtrlHandler(onControl, FALSE);
        }
    }
    captureGone.notify_all();
    delete impl_;
}

}  // namespace corv::platform
