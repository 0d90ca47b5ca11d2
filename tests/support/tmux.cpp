#include "tmux.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "child.hpp"

extern char** environ;

namespace corv::testsupport {

namespace {
constexpr const char* kSession = "t";
constexpr const char* kDone = "corv-done";
}  // namespace

Tmux::Tmux(const std::string& command, int cols, int rows, const Env& env) {
    socket_ = dir_.str() + "/tmux.sock";
    for (char** e = environ; *e != nullptr; ++e)
        env_.emplace_back(*e);
    for (const auto& [k, v] : env)
        env_.push_back(k + "=" + v);
    // The exit status goes to a file, and a wait channel tells that it is there.
    // bash runs it because it carries on after a child that handled Ctrl+C.
    std::string status = dir_.str() + "/status";
    std::string wrapped = command + "; echo $? > '" + status + "'; tmux -S '" + socket_ +
                          "' wait-for -S " + kDone + "; sleep 600";
    run({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-s", kSession, "-x",
         std::to_string(cols), "-y", std::to_string(rows), "bash", "-c", wrapped});
}

Tmux::~Tmux() {
    run({"tmux", "-S", socket_, "kill-server"});
}

std::string Tmux::run(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
    auto r = runChild("/usr/bin/tmux", args, env_, timeout);
    return r.out;
}

void Tmux::type(std::string_view text) {
    run({"tmux", "-S", socket_, "send-keys", "-t", kSession, "-l", std::string(text)});
}

void Tmux::keys(const std::string& names) {
    run({"tmux", "-S", socket_, "send-keys", "-t", kSession, names});
}

void Tmux::resize(int cols, int rows) {
    run({"tmux", "-S", socket_, "resize-window", "-t", kSession, "-x", std::to_string(cols), "-y",
         std::to_string(rows)});
}

std::string Tmux::screen() const {
    return run({"tmux", "-S", socket_, "capture-pane", "-p", "-J", "-t", kSession});
}

bool Tmux::waitScreen(const std::function<bool(const std::string&)>& ready,
                      std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready(screen())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // tmux tells nobody when a screen changes, so the screen is sampled.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool Tmux::waitText(std::string_view needle, std::chrono::milliseconds timeout) const {
    return waitScreen([&](const std::string& s) { return s.find(needle) != std::string::npos; },
                      timeout);
}

std::optional<int> Tmux::waitExit(std::chrono::milliseconds timeout) const {
    auto r = runChild("/usr/bin/tmux", {"tmux", "-S", socket_, "wait-for", kDone}, env_, timeout);
    if (r.timedOut) return std::nullopt;
    std::ifstream in(dir_.str() + "/status");
    int code = -1;
    if (!(in >> code)) return std::nullopt;
    return code;
}

}  // namespace corv::testsupport
