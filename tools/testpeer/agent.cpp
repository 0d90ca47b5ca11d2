#include "agent.hpp"

#include <algorithm>
#include <filesystem>

#include "crypto/crypto.hpp"

namespace corv::testpeer {

using protocol::Message;
using protocol::Value;

namespace {

constexpr const char* kRunning = "running";
constexpr const char* kClosing = "closing";
constexpr const char* kExited = "exited";

// How long typed input may wait for a program that does not read it before
// it is dropped; the controller's messages wait behind it meanwhile.
constexpr std::chrono::seconds kInputWait{30};

// Directories are the same when their lexical forms are: "/a/b/", "/a/./b"
// and "/a/b" name one directory, as they do for the client's attach choice.
std::string dirKey(const std::string& dir) {
    std::string s = std::filesystem::path(dir).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

}  // namespace

struct Agent::Pty {
    int64_t id = 0;
    uint64_t serial = 0;  // tells a reused id's PTYs apart
    std::string cwd;
    std::string key;  // dirKey(cwd)
    std::string clientID;
    uint64_t controller = 0;  // the Relay's number of the attached controller
    std::string controllerSeat;
    std::string state = kRunning;
    int pid = 0;
    bool displaced = false;
    std::optional<int64_t> code;
    std::optional<ExitStatus> status;
    std::shared_ptr<Terminal> terminal;
};

Agent::Agent(AgentOptions options) : options_(std::move(options)), rtt_(options_.rtt) {}

Result<std::shared_ptr<Agent>> Agent::Start(AgentOptions options) {
    if (options.command.empty()) options.command = {defaultShell()};
    if (options.command.front().empty()) return fail("the PTY program is empty");
    if (options.home.empty()) options.home = homeDirectory();
    if (options.cols < 1 || options.rows < 1) {
        return fail("invalid default window size " + std::to_string(options.cols) + "x" +
                    std::to_string(options.rows));
    }
    if (options.term.empty()) options.term = "xterm-256color";
    return std::shared_ptr<Agent>(new Agent(std::move(options)));
}

Agent::~Agent() {
    std::vector<std::shared_ptr<Terminal>> terminals;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, p] : ptys_) {
            if (!p->terminal) continue;
            p->terminal->hangup();
            terminals.push_back(std::move(p->terminal));
        }
    }
    // Each destructor waits for its program's end and reaps it; all of them
    // were hung up together above, so this takes one grace period at most.
    terminals.clear();
}

bool Agent::wants(std::string_view type) {
    return type == "LIST_PTY" || type == "CREATE_PTY" || type == "INPUT" || type == "RESIZE" ||
           type == "e2e_ping";
}

void Agent::handle(const ControllerRef& from, const Message& m, const async::Token& token) {
    std::string_view type = m.type();
    if (!wants(type)) return;
    {
        std::shared_lock lock(linkMu_);
        if (offline_) {
            // An absent Agent hears nothing; a listing gets the PTYs as they
            // were when it went away, as a Relay that remembers them would.
            if (type == "LIST_PTY" && link_) {
                link_->send(from.id, {{"type", "PTY_LIST"}, {"ptys", offlineList_}});
            }
            return;
        }
    }
    if (type == "LIST_PTY") {
        list(from);
    } else if (type == "CREATE_PTY") {
        create(from, m);
    } else if (type == "INPUT") {
        input(from, m, token);
    } else if (type == "RESIZE") {
        resize(from, m);
    } else if (type == "e2e_ping") {
        pong(from, m);
    }
}

void Agent::controllerLeft(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto& [pid, p] : ptys_) {
        if (p->controller == id) {
            p->controller = 0;
            p->controllerSeat.clear();
        }
    }
}

Status Agent::attach(AgentLink* link) {
    std::unique_lock lock(linkMu_);
    if (link_ != nullptr && link_ != link)
        return fail("the Agent is already reached through a Relay");
    link_ = link;
    return {};
}

void Agent::detach(AgentLink* link) {
    std::unique_lock lock(linkMu_);
    if (link_ == link) link_ = nullptr;
}

void Agent::setOffline(const std::string& reason) {
    Value list = listing();
    {
        std::unique_lock lock(linkMu_);
        if (!offline_) offlineList_ = std::move(list);
        offline_ = true;
        offlineReason_ = reason;
        if (link_) link_->broadcast(false, {{"type", "agent_offline"}, {"reason", reason}});
    }
    events_.emit("agent offline " + reason);
}

void Agent::setOnline() {
    {
        std::unique_lock lock(linkMu_);
        if (!offline_) return;
        offline_ = false;
        offlineReason_.clear();
        if (link_) {
            link_->broadcast(false, {{"type", "agent_online"}});
            for (const auto& exit : unreported_)
                link_->broadcast(true, exit);
        }
        unreported_.clear();
    }
    events_.emit("agent online");
}

std::pair<bool, std::string> Agent::offline() const {
    std::shared_lock lock(linkMu_);
    return {offline_, offlineReason_};
}

void Agent::setRTT(AgentRTT rtt) {
    std::lock_guard lock(mu_);
    rtt_ = std::move(rtt);
}

AgentRTT Agent::rtt() const {
    std::lock_guard lock(mu_);
    return rtt_;
}

void Agent::setEventSink(std::function<void(const std::string&)> sink) {
    events_.set(std::move(sink));
}

bool Agent::sendTo(uint64_t controller, const Value& m) {
    std::shared_lock lock(linkMu_);
    if (offline_ || link_ == nullptr) return false;
    link_->send(controller, m);
    return true;
}

bool Agent::broadcast(const Value& m) {
    std::shared_lock lock(linkMu_);
    if (offline_ || link_ == nullptr) return false;
    link_->broadcast(true, m);
    return true;
}

void Agent::refuse(const ControllerRef& from, int64_t id, const std::string& reason) {
    sendTo(from.id, {{"type", "PTY_ERROR"}, {"pty_id", id}, {"reason", reason}});
    events_.emit("pty " + std::to_string(id) + " error " + reason);
}

PtyStatus Agent::statusOf(const Pty& p) const {
    return PtyStatus{p.id,        p.pid,  p.cwd,   p.state, p.clientID, p.controllerSeat,
                     p.displaced, p.code, p.status};
}

std::vector<PtyStatus> Agent::ptys() const {
    std::lock_guard lock(mu_);
    std::vector<PtyStatus> out;
    for (const auto& [id, p] : ptys_)
        out.push_back(statusOf(*p));
    return out;
}

Value Agent::listing() const {
    Value list = Value::array();
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : ptys_) {
        list.push_back({{"pty_id", p->id},
                        {"cwd", p->cwd},
                        {"state", p->state},
                        {"controller_id", p->controllerSeat},
                        {"client_id", p->clientID}});
    }
    return list;
}

void Agent::list(const ControllerRef& from) {
    sendTo(from.id, {{"type", "PTY_LIST"}, {"ptys", listing()}});
}

std::vector<std::string> Agent::environment(const std::string& dir) const {
    std::vector<std::string> env;
    for (auto& e : processEnvironment()) {
        // The terminal's own settings replace the host process's.
        if (e.starts_with("TERM=") || e.starts_with("COLUMNS=") || e.starts_with("LINES=") ||
            e.starts_with("PWD=")) {
            continue;
        }
        env.push_back(std::move(e));
    }
    env.push_back("TERM=" + options_.term);
    env.push_back("PWD=" + dir);
    return env;
}

void Agent::create(const ControllerRef& from, const Message& m) {
    int64_t id = m.getInt("pty_id");
    if (id <= 0) return refuse(from, id, "invalid pty id \"" + m.getString("pty_id") + "\"");
    std::lock_guard creating(createMu_);
    bool inUse;
    {
        std::lock_guard lock(mu_);
        auto it = ptys_.find(id);
        inUse = it != ptys_.end() && it->second->state != kExited;
    }
    if (inUse) return refuse(from, id, "pty " + std::to_string(id) + " is already running");
    std::string cwd = m.getString("cwd");
    // Listed as the client named it, so that its attach choice finds it; a
    // relative directory lies below the home directory.
    std::string listed = cwd.empty() ? options_.home : cwd;
    std::string dir = listed.starts_with('/') ? listed : options_.home + "/" + listed;
    int64_t cols = m.getInt("cols"), rows = m.getInt("rows");
    if (cols <= 0 || rows <= 0) {
        cols = options_.cols;
        rows = options_.rows;
    }
    TerminalSpec spec;
    spec.argv = options_.command;
    spec.dir = dir;
    spec.env = environment(dir);
    spec.cols = static_cast<int>(std::clamp<int64_t>(cols, 0, INT32_MAX));
    spec.rows = static_cast<int>(std::clamp<int64_t>(rows, 0, INT32_MAX));
    spec.hangupGrace = options_.hangupGrace;
    spec.readChunk = options_.readChunk;
    auto started = Terminal::Spawn(spec);
    if (!started) return refuse(from, id, started.error().text());
    std::shared_ptr<Terminal> terminal = std::move(*started);

    // Terminals that leave the table are destroyed after the lock is gone.
    std::vector<std::shared_ptr<Terminal>> gone;
    std::vector<int64_t> displaced;
    uint64_t serial;
    {
        std::lock_guard lock(mu_);
        std::string key = dirKey(dir);
        for (auto& [other, p] : ptys_) {
            if (p->state != kRunning || p->key != key) continue;
            p->displaced = true;
            p->state = kClosing;
            p->terminal->hangup();
            displaced.push_back(other);
        }
        if (auto it = ptys_.find(id); it != ptys_.end()) {
            gone.push_back(std::move(it->second->terminal));
            ptys_.erase(it);
        }
        auto p = std::make_unique<Pty>();
        p->id = id;
        p->serial = serial = ++serial_;
        p->cwd = listed;
        p->key = key;
        p->clientID = m.getString("client_id");
        p->controller = from.id;
        p->controllerSeat = from.seat;
        p->pid = terminal->pid();
        p->terminal = terminal;
        ptys_[id] = std::move(p);
        // Keep the newest exited PTYs only.
        for (;;) {
            size_t exited = 0;
            Pty* oldest = nullptr;
            for (auto& [other, q] : ptys_) {
                if (q->state != kExited) continue;
                ++exited;
                if (oldest == nullptr || q->serial < oldest->serial) oldest = q.get();
            }
            if (exited <= options_.keepExited || oldest == nullptr) break;
            gone.push_back(std::move(oldest->terminal));
            ptys_.erase(oldest->id);
        }
        changed_.notify_all();
    }
    terminal->run({[this, id](std::span<const uint8_t> bytes) { onOutput(id, bytes); },
                   [this, id, serial](ExitStatus status) { onExit(id, serial, status); }});
    events_.emit("pty " + std::to_string(id) + " started pid " + std::to_string(terminal->pid()) +
                 " cwd " + dir);
    for (int64_t other : displaced)
        events_.emit("pty " + std::to_string(other) + " closing displaced by " +
                     std::to_string(id));
}

std::shared_ptr<Terminal> Agent::runningFor(const ControllerRef& from, int64_t id,
                                            std::string_view what) {
    std::shared_ptr<Terminal> terminal;
    {
        std::lock_guard lock(mu_);
        if (auto it = ptys_.find(id); it != ptys_.end() && it->second->state == kRunning) {
            terminal = it->second->terminal;
            it->second->controller = from.id;
            it->second->controllerSeat = from.seat;
        }
    }
    if (!terminal)
        events_.emit("pty " + std::to_string(id) + " ignored " + std::string(what) +
                     ": not running");
    return terminal;
}

void Agent::input(const ControllerRef& from, const Message& m, const async::Token& token) {
    int64_t id = m.getInt("pty_id");
    auto data = crypto::base64Decode(m.getString("data"));
    if (!data) {
        events_.emit("pty " + std::to_string(id) + " ignored input: " + data.error().text());
        return;
    }
    std::shared_ptr<Terminal> terminal = runningFor(from, id, "input");
    if (!terminal) return;
    async::CancelSource bound(token, kInputWait);
    if (auto st = terminal->write(*data, bound.token()); !st) {
        events_.emit("pty " + std::to_string(id) + " ignored input: " + st.error().text());
    }
}

void Agent::resize(const ControllerRef& from, const Message& m) {
    int64_t id = m.getInt("pty_id");
    std::shared_ptr<Terminal> terminal = runningFor(from, id, "resize");
    if (!terminal) return;
    int64_t cols = m.getInt("cols"), rows = m.getInt("rows");
    auto st = terminal->resize(static_cast<int>(std::clamp<int64_t>(cols, -1, INT32_MAX)),
                               static_cast<int>(std::clamp<int64_t>(rows, -1, INT32_MAX)));
    if (!st) events_.emit("pty " + std::to_string(id) + " ignored resize: " + st.error().text());
}

void Agent::pong(const ControllerRef& from, const Message& m) {
    AgentRTT r = rtt();
    if (!r.answer) return;
    Value reply = {{"type", "e2e_pong"}, {"rtt_ver", r.version}, {"agent_rtt_status", r.status}};
    const Value* probe = m.find("probe_id");
    reply["probe_id"] = probe ? *probe : Value("");
    if (r.ms) reply["agent_rtt_ms"] = *r.ms;
    if (r.ageMs) reply["agent_rtt_age_ms"] = *r.ageMs;
    sendTo(from.id, reply);
}

void Agent::onOutput(int64_t id, std::span<const uint8_t> bytes) {
    broadcast({{"type", "PTY_DATA"}, {"pty_id", id}, {"data", crypto::base64Encode(bytes)}});
}

void Agent::onExit(int64_t id, uint64_t serial, ExitStatus status) {
    int64_t code = status.code;
    {
        std::lock_guard lock(mu_);
        auto it = ptys_.find(id);
        if (it != ptys_.end() && it->second->serial == serial && it->second->displaced) code = -1;
    }
    Value exit = {{"type", "PTY_EXIT"}, {"pty_id", id}, {"code", code}};
    {
        std::unique_lock lock(linkMu_);
        if (offline_) {
            unreported_.push_back(exit);
        } else if (link_) {
            link_->broadcast(true, exit);
        }
    }
    std::string line = "pty " + std::to_string(id) + " exited " + std::to_string(code);
    if (code != status.code) line += " status " + std::to_string(status.code);
    events_.emit(line);
    // Last, so that whoever sees "exited" knows the exit was reported.
    std::lock_guard lock(mu_);
    auto it = ptys_.find(id);
    if (it != ptys_.end() && it->second->serial == serial) {
        it->second->state = kExited;
        it->second->code = code;
        it->second->status = status;
    }
    changed_.notify_all();
}

Result<PtyStatus> Agent::waitPty(int64_t id, const std::function<bool(const PtyStatus&)>& ready,
                                 const async::Token& token) {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
        if (auto it = ptys_.find(id); it != ptys_.end()) {
            PtyStatus s = statusOf(*it->second);
            if (ready(s)) return s;
        }
        if (token.done()) return fail(async::tokenError(token));
        changed_.wait(lock);
    }
}

Result<PtyStatus> Agent::waitRunning(int64_t id, const async::Token& token) {
    return waitPty(
        id, [](const PtyStatus& s) { return s.state == kRunning; }, token);
}

Result<PtyStatus> Agent::waitExited(int64_t id, const async::Token& token) {
    return waitPty(
        id, [](const PtyStatus& s) { return s.state == kExited; }, token);
}

Status Agent::waitAllEnded(const async::Token& token) {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
        bool running = std::any_of(ptys_.begin(), ptys_.end(),
                                   [](const auto& e) { return e.second->state != kExited; });
        if (!running) return {};
        if (token.done()) return fail(async::tokenError(token));
        changed_.wait(lock);
    }
}

}  // namespace corv::testpeer
