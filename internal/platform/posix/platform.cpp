#include "platform/platform.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace corv::platform {

Error systemError(std::string_view op, std::string_view path, int code) {
    std::string reason = std::strerror(code);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += reason;
    if (code == ENOENT) return Error(kNotExist, std::move(text));
    return Error(std::move(text));
}

std::optional<std::string> lookupEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string getEnv(const std::string& name) {
    return lookupEnv(name).value_or("");
}

Status setEnv(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        return fail(systemError("setenv", name, errno));
    return {};
}

Status unsetEnv(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0) return fail(systemError("unsetenv", name, errno));
    return {};
}

Result<std::string> userConfigDir() {
    std::string dir = getEnv("XDG_CONFIG_HOME");
    if (!dir.empty()) {
        if (dir[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
        return dir;
    }
    std::string home = getEnv("HOME");
    if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return home + "/.config";
}

Result<std::string> homeDirectory() {
    std::string home = getEnv("HOME");
    if (home.empty()) return fail("$HOME is not defined");
    return home;
}

Result<std::string> hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail(systemError("gethostname", "", errno));
    return std::string(buf);
}

Result<std::string> executablePath() {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(systemError("readlink", "/proc/self/exe", errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Signal handlers may only do async-signal-safe work, so they write the
// signal number to a pipe; a watcher thread reads it and cancels the token.
struct SignalCapture::Impl {
    int pipe[2] = {-1, -1};
    int stopPipe[2] = {-1, -1};
    struct sigaction previous[3];
    int count = 3;
    std::thread watcher;
};

namespace {

// SIGHUP last, so that leaving it out shortens the list.
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> signalWriteFd{-1};

void onSignal(int sig) {
    int saved = errno;
    int fd = signalWriteFd.load();
    if (fd >= 0) {
        unsigned char b = static_cast<unsigned char>(sig);
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

}  // namespace

SignalCapture::SignalCapture(HangUp hangUp) : impl_(new Impl) {
    impl_->count = hangUp == HangUp::Capture ? 3 : 2;
    if (::pipe2(impl_->pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) {
        // Without a pipe the signals keep their default action, which still
        // ends the process; the command simply cannot clean up first.
        return;
    }
    signalWriteFd = impl_->pipe[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < impl_->count; ++i)
        ::sigaction(kSignals[i], &sa, &impl_->previous[i]);
    impl_->watcher = std::thread([this] {
        pollfd fds[2] = {{impl_->pipe[0], POLLIN, 0}, {impl_->stopPipe[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0) {
                unsigned char b;
                while (::read(impl_->pipe[0], &b, 1) == 1) {
                }
                source_.cancel();
            }
        }
    });
}

SignalCapture::~SignalCapture() {
    if (impl_->watcher.joinable()) {
        for (int i = 0; i < impl_->count; ++i)
            ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
        signalWriteFd = -1;
        char b = 0;
        [[maybe_unused]] ssize_t n = ::write(impl_->stopPipe[1], &b, 1);
        impl_->watcher.join();
    }
    for (int fd : {impl_->pipe[0], impl_->pipe[1], impl_->stopPipe[0], impl_->stopPipe[1]})
        if (fd >= 0) ::close(fd);
    delete impl_;
}

}  // namespace corv::platform
