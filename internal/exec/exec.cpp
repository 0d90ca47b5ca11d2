#include "exec/exec.hpp"

#include <array>
#include <atomic>
#include <optional>

#include "async/channel.hpp"
#include "async/event.hpp"
#include "async/select.hpp"
#include "crypto/crypto.hpp"
#include "exec/request.hpp"
#include "platform/platform.hpp"

namespace corv::exec {
namespace {

using async::Clock;
using protocol::Message;

constexpr std::array<std::string_view, 15> kPosixBase = {
    "PATH",     "HOME",       "USER",        "LOGNAME",    "SHELL",   "LANG", "LANGUAGE", "LC_ALL",
    "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "TZ",   "TMPDIR"};
constexpr std::array<std::string_view, 15> kWin32Base = {"SystemRoot",
                                                         "SystemDrive",
                                                         "windir",
                                                         "Path",
                                                         "PATHEXT",
                                                         "COMSPEC",
                                                         "TEMP",
                                                         "TMP",
                                                         "USERPROFILE",
                                                         "APPDATA",
                                                         "LOCALAPPDATA",
                                                         "USERNAME",
                                                         "USERDOMAIN",
                                                         "NUMBER_OF_PROCESSORS",
                                                         "PROCESSOR_ARCHITECTURE"};

std::string_view streamName(platform::ProcessOutput which) {
    return which == platform::ProcessOutput::Stdout ? "stdout" : "stderr";
}

// How an output reader ended.
struct outputEnd {
    enum class How { Closed, Limit, Failed } how = How::Closed;
    std::optional<Error> err;
};

// The exit code as the wire has it: the status of a program that exited,
// 128 + the signal of one a signal ended, as shells report it.
int64_t exitCode(const std::optional<platform::ExitStatus>& st) {
    if (!st) return 0;
    return st->exited ? static_cast<uint32_t>(st->code) : 128 + st->signal;
}

}  // namespace

std::span<const std::string_view> baseEnvNames() {
    return platform::kWindows ? std::span<const std::string_view>(kWin32Base)
                              : std::span<const std::string_view>(kPosixBase);
}

std::vector<std::string> baseEnv() {
    std::vector<std::string> out;
    for (auto& entry : platform::environment()) {
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        for (auto base : baseEnvNames()) {
            if (!name.empty() && platform::sameEnvName(name, base)) {
                out.push_back(entry);
                break;
            }
        }
    }
    return out;
}

struct Service::job {
    job(const async::Token& parent, Clock::time_point started, int64_t timeoutMs)
        : cancel(parent, started + std::chrono::milliseconds(timeoutMs)), started(started) {}
    async::CancelSource cancel;  // ends at the time limit, on a cancellation or on Close
    Clock::time_point started;
    std::atomic<bool> cancelled{false};
    async::Event killNow;  // a "KILL" cancellation
};

// What the command task shares with its two readers.
struct Service::running {
    explicit running(platform::Process p) : proc(std::move(p)) {}
    platform::Process proc;
    async::CancelSource reads;  // ends when the pipes are given up
    std::atomic<int64_t> total{0};
    async::Channel<outputEnd> ends{2};
    std::optional<platform::ExitStatus> status;  // written before `exited` is set
    async::Event exited;
};

Service::Service(SendFunc send, bool allow, size_t limit, int64_t maxOutput, std::string endpointID)
    : send_(std::move(send)),
      allow_(allow),
      limit_(limit),
      maxOutput_(maxOutput),
      endpointID_(std::move(endpointID)) {}

Service::~Service() {
    Close();
}

bool Service::Handle(const Message& m) {
    if (m.type() == "exec_start") {
        start(m);
        return true;
    }
    if (m.type() == "exec_cancel") {
        cancel(m);
        return true;
    }
    return false;
}

void Service::reject(const std::string& id, std::string_view reason, std::string_view message) {
    Message reply("exec_rejected", {{"request_id", id}, {"reason", reason}});
    if (!message.empty()) reply.set("message", message);
    (void)send_(reply);
}

void Service::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    jobs_.erase(id);
}

void Service::start(const Message& m) {
    const std::string id = m.getText("request_id");
    auto checked = checkStart(m, allow_, endpointID_);
    if (!checked) return reject(id, checked.error(), "");

    std::shared_ptr<job> j;
    std::string_view refusal, text;
    {
        std::lock_guard lock(mu_);
        if (jobs_.contains(id)) {
            refusal = "invalid_request";
            text = "duplicate active request";
        } else if (jobs_.size() >= limit_) {
            refusal = "busy";
        } else if (closed_) {
            refusal = "spawn_failed";
            text = "the command service is closed";
        } else {
            j = std::make_shared<job>(tasks_.token(), Clock::now(), checked->timeoutMs);
            jobs_.emplace(id, j);
        }
    }
    // Sent outside the lock: a send may wait for the connection.
    if (!j) return reject(id, refusal, text);
    auto started = tasks_.go([this, id, j, c = std::move(*checked)] { run(id, j, c); });
    if (!started) {
        forget(id);
        reject(id, "spawn_failed", started.error().text());
    }
}

void Service::cancel(const Message& m) {
    std::shared_ptr<job> j;
    {
        std::lock_guard lock(mu_);
        auto it = jobs_.find(m.getString("request_id"));
        if (it == jobs_.end()) return;
        j = it->second;
    }
    const auto* signal = m.find("signal");
    if (signal && *signal == "KILL") j->killNow.set();
    j->cancelled = true;
    j->cancel.cancel();
}

void Service::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        for (auto& [id, j] : jobs_) {
            j->cancelled = true;
            j->cancel.cancel();
        }
    }
    tasks_.join();
}

void Service::pump(running& r, const std::string& id, platform::ProcessOutput which) {
    std::vector<char> buf(kChunkSize);
    int64_t seq = 0;
    outputEnd end;
    for (;;) {
        auto n = r.proc.read(which, buf, r.reads.token());
        if (!n) {
            // Pipes given up on purpose end like closed ones.
            if (!r.reads.token().done()) end = {outputEnd::How::Failed, n.error()};
            break;
        }
        if (*n == 0) break;
        const auto bytes = static_cast<int64_t>(*n);
        // The chunk that passes the limit is not sent, so what was sent of
        // both outputs together never exceeds it.
        if (r.total.fetch_add(bytes) + bytes > maxOutput_) {
            end.how = outputEnd::How::Limit;
            break;
        }
        auto data =
            crypto::base64Encode(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
        (void)send_(Message("exec_output", {{"request_id", id},
                                            {"stream", streamName(which)},
                                            {"seq", seq++},
                                            {"data", std::move(data)}}));
    }
    (void)r.ends.trySend(std::move(end));  // room for both readers
}

void Service::run(const std::string& id, const std::shared_ptr<job>& j, const command& c) {
    auto proc = platform::Process::start({c.argv, c.cwd, c.env});
    if (!proc) {
        forget(id);
        return reject(id, "spawn_failed", proc.error().text());
    }
    auto r = std::make_shared<running>(std::move(*proc));
    (void)send_(Message("exec_accepted", {{"request_id", id}, {"remote_pid", r->proc.pid()}}));

    for (auto which : {platform::ProcessOutput::Stdout, platform::ProcessOutput::Stderr}) {
        auto st = tasks_.go([this, r, id, which] { pump(*r, id, which); });
        if (!st) (void)r->ends.trySend({outputEnd::How::Failed, st.error()});
    }
    auto waiter = tasks_.go([r] {
        if (auto st = r->proc.wait(r->reads.token())) r->status = *st;
        r->exited.set();
    });
    if (!waiter) r->exited.set();

    // Running: the program runs. Draining: it ended by itself and its pipes
    // get the grace period. Stopping: the group was interrupted and gets the
    // grace period. Killed: the group was killed; a pipe still open then is
    // held from outside the group and is given up after one more grace.
    enum class Phase { Running, Draining, Stopping, Killed, Abandoned };
    Phase phase = Phase::Running;
    std::optional<Clock::time_point> phaseEnds;
    int readers = 2;
    bool exitSeen = false, limitHit = false, timedOut = false;
    std::optional<Error> readErr;

    auto enter = [&](Phase next) {
        phase = next;
        phaseEnds = Clock::now() + kGrace;
        if (next == Phase::Stopping) (void)r->proc.interrupt();
        if (next == Phase::Killed) (void)r->proc.kill();
        if (next == Phase::Abandoned) {
            r->reads.cancel();
            phaseEnds.reset();
        }
    };
    auto stoppable = [&] { return phase == Phase::Running || phase == Phase::Draining; };

    while (readers > 0 || !exitSeen) {
        async::Select sel;
        sel.receive<outputEnd>(r->ends, [&](Result<outputEnd> end) {
            --readers;
            if (!end) return;
            if (end->how == outputEnd::How::Limit && !limitHit) {
                limitHit = true;
                if (stoppable()) enter(Phase::Stopping);
            } else if (end->how == outputEnd::How::Failed && !readErr) {
                readErr = end->err;
            }
        });
        if (!exitSeen) {
            sel.event(r->exited, [&] {
                exitSeen = true;
                if (phase == Phase::Running) enter(Phase::Draining);
            });
        }
        if (stoppable()) {
            sel.token(j->cancel.token(), [&] {
                auto why = j->cancel.token().err();
                timedOut = !j->cancelled && why && why->is(async::kDeadlineExceeded);
                enter(j->killNow.isSet() ? Phase::Killed : Phase::Stopping);
            });
        }
        if (phase == Phase::Stopping) sel.event(j->killNow, [&] { enter(Phase::Killed); });
        async::CancelSource until =
            phaseEnds ? async::CancelSource(async::Token{}, *phaseEnds) : async::CancelSource();
        if (sel.wait(until.token())) continue;
        enter(phase == Phase::Killed ? Phase::Abandoned : Phase::Killed);
    }
    // Every task is done with the process: what is left of its group goes,
    // and it is reaped, before the Agent hears of the end.
    { platform::Process done = std::move(r->proc); }
    forget(id);

    if (limitHit) {
        (void)send_(Message("exec_error", {{"request_id", id}, {"code", "output_limit_exceeded"}}));
    } else if (readErr) {
        (void)send_(Message(
            "exec_error",
            {{"request_id", id}, {"code", "internal_error"}, {"message", readErr->text()}}));
    } else {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - j->started);
        // A signal that ended the program shows in "exit_code" (128 + it);
        // "signal" is always empty on the wire.
        (void)send_(Message("exec_exit", {{"request_id", id},
                                          {"exit_code", exitCode(r->status)},
                                          {"signal", ""},
                                          {"duration_ms", static_cast<int64_t>(ms.count())},
                                          {"timed_out", timedOut},
                                          {"cancelled", j->cancelled.load()}}));
    }
}

}  // namespace corv::exec
