// The Agent on its own, with a link that records what it sends: real PTYs and
// processes, their output and exit statuses, displacement, refusals, presence,
// and a clean end (every child reaped, no thread or descriptor left behind).

#include "agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>

#include "crypto/crypto.hpp"
#include "testsupport.hpp"

namespace corv::testpeer {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;

struct Sent {
    std::optional<uint64_t> to;  // nullopt: a broadcast
    bool terminalsOnly = false;
    Value message;
};

class Recorder : public AgentLink {
  public:
    void send(uint64_t controller, const Value& m) override { put({controller, false, m}); }
    void broadcast(bool terminalsOnly, const Value& m) override {
        put({std::nullopt, terminalsOnly, m});
    }
    std::vector<Sent> all() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // Waits for the first message of `type` after the first `from` messages.
    Result<Sent> await(std::string_view type, const async::Token& token, size_t from = 0) {
        auto reg = token.onCancel([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        for (;;) {
            for (size_t i = from; i < sent_.size(); ++i) {
                if (sent_[i].message.value("type", "") == type) return sent_[i];
            }
            if (token.done()) return fail(async::tokenError(token));
            cv_.wait(lock);
        }
    }
    // Waits until the output of PTY `id` contains `needle`.
    bool awaitOutput(int64_t id, std::string_view needle, const async::Token& token) {
        auto reg = token.onCancel([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        for (;;) {
            if (outputLocked(id).find(needle) != std::string::npos) return true;
            if (token.done()) return false;
            cv_.wait(lock);
        }
    }
    // The decoded PTY_DATA of one PTY, in order.
    std::string output(int64_t id) const {
        std::lock_guard lock(mu_);
        return outputLocked(id);
    }

  private:
    std::string outputLocked(int64_t id) const {
        std::string out;
        for (const auto& s : sent_) {
            if (s.message.value("type", "") != "PTY_DATA" || s.message["pty_id"] != id) continue;
            auto bytes = crypto::base64Decode(s.message["data"].get<std::string>());
            if (bytes) out.append(bytes->begin(), bytes->end());
        }
        return out;
    }
    void put(Sent s) {
        std::lock_guard lock(mu_);
        sent_.push_back(std::move(s));
        cv_.notify_all();
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

ControllerRef controller(uint64_t id) {
    return ControllerRef{id, "seat-" + std::to_string(id), true};
}

Message createPTY(int64_t id, const std::string& cwd, int cols = 0, int rows = 0) {
    Message m("CREATE_PTY", {{"pty_id", id}, {"cwd", cwd}, {"client_id", "owner-1"}});
    if (cols > 0) {
        m.set("cols", cols);
        m.set("rows", rows);
    }
    return m;
}

Message input(int64_t id, std::string_view text) {
    return Message("INPUT", {{"pty_id", id}, {"data", crypto::base64Encode(text)}});
}

size_t entries(const char* dir) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

// Whether `pid` is no longer a child of this process: reaped, not a zombie.
bool reaped(int pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

class AgentTest : public ::testing::Test {
  protected:
    std::shared_ptr<Agent> start(AgentOptions opt, AgentLink* to = nullptr) {
        if (opt.home.empty()) opt.home = home.str();
        auto a = Agent::Start(std::move(opt));
        EXPECT_TRUE(a) << (a ? "" : a.error().text());
        if (!a) return nullptr;
        EXPECT_TRUE((*a)->attach(to ? to : &link));
        (*a)->setEventSink([this](const std::string& line) {
            std::lock_guard lock(eventsMu);
            events.push_back(line);
        });
        return *a;
    }
    bool sawEvent(const std::string& prefix) {
        std::lock_guard lock(eventsMu);
        for (auto& e : events)
            if (e.starts_with(prefix)) return true;
        return false;
    }
    std::string dir(const std::string& name) {
        auto p = home.path() / name;
        std::filesystem::create_directories(p);
        return p.string();
    }

    testsupport::TempDir home;
    Recorder link;
    std::mutex eventsMu;
    std::vector<std::string> events;
    async::CancelSource bound{async::Token{}, 30s};
};

TEST_F(AgentTest, ExitStatusFollowsTheLastOutput) {
    struct Case {
        std::string script;
        int64_t code;
        int signal;
        std::string output;
    } cases[] = {
        {"printf 'done-%s' $((40+2)); exit 3", 3, 0, "done-42"},
        {"printf 'zero'", 0, 0, "zero"},
        {"printf 'killed'; kill -KILL $$", 128 + SIGKILL, SIGKILL, "killed"},
        {"printf 'hup'; kill -HUP $$", 128 + SIGHUP, SIGHUP, "hup"},
        // Output far beyond one read, all of it before the exit.
        {"i=0; while [ $i -lt 3000 ]; do printf '%050d\\n' $i; i=$((i+1)); done; printf end", 0, 0,
         "002999\r\nend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Recorder fresh;
        AgentOptions opt;
        opt.command = {"/bin/sh", "-c", c.script};
        auto agent = start(opt, &fresh);
        ASSERT_TRUE(agent);
        agent->handle(controller(1), createPTY(1, dir("exit")), bound.token());
        auto exit = fresh.await("PTY_EXIT", bound.token());
        ASSERT_TRUE(exit) << exit.error().text();
        EXPECT_FALSE(exit->to.has_value());
        EXPECT_TRUE(exit->terminalsOnly);
        EXPECT_EQ(exit->message["pty_id"], 1);
        EXPECT_EQ(exit->message["code"], c.code);
        // Nothing of this PTY follows its exit, and all of its output came first.
        auto all = fresh.all();
        EXPECT_EQ(all.back().message["type"], "PTY_EXIT");
        std::string out = fresh.output(1);
        EXPECT_TRUE(out.ends_with(c.output)) << out.substr(out.size() > 80 ? out.size() - 80 : 0);
        auto st = agent->waitExited(1, bound.token());
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->status);
        EXPECT_EQ(st->status->code, c.code);
        EXPECT_EQ(st->status->signal, c.signal);
        EXPECT_EQ(st->code, c.code);
        EXPECT_TRUE(reaped(st->pid));
        agent->detach(&fresh);
    }
}

TEST_F(AgentTest, TerminalSettingsAndDirectory) {
    AgentOptions opt;
    opt.command = {"/bin/sh", "-c", "echo \"term=$TERM size=$(stty size) pwd=$(pwd) tty=$(tty)\""};
    auto agent = start(opt);
    ASSERT_TRUE(agent);
    std::string d = dir("settings");
    agent->handle(controller(1), createPTY(1, d), bound.token());
    ASSERT_TRUE(link.await("PTY_EXIT", bound.token()));
    std::string out = link.output(1);
    EXPECT_NE(out.find("term=xterm-256color size=24 80 pwd=" + d + " tty=/dev/pts/"),
              std::string::npos)
        << out;

    // Given sizes win; an empty directory is the home.
    size_t seen = link.all().size();
    agent->handle(controller(1), createPTY(2, "", 132, 43), bound.token());
    ASSERT_TRUE(link.await("PTY_EXIT", bound.token(), seen));
    out = link.output(2);
    EXPECT_NE(out.find("size=43 132 pwd=" + home.str() + " "), std::string::npos) << out;
    // A relative directory lies below the home and is listed as given.
    seen = link.all().size();
    agent->handle(controller(1), createPTY(3, "settings"), bound.token());
    ASSERT_TRUE(link.await("PTY_EXIT", bound.token(), seen));
    out = link.output(3);
    EXPECT_NE(out.find("pwd=" + d + " "), std::string::npos) << out;
    auto ptys = agent->ptys();
    ASSERT_EQ(ptys.size(), 3u);
    EXPECT_EQ(ptys[1].cwd, home.str());
    EXPECT_EQ(ptys[2].cwd, "settings");
}

TEST_F(AgentTest, DisplacedPTYEndsWithMinusOneEvenIfItIgnoresHangUp) {
    AgentOptions opt;
    // The first program shrugs off SIGHUP and must be killed after the grace.
    opt.command = {"/bin/sh", "-c", "trap '' HUP; echo ready; while :; do sleep 1; done"};
    opt.hangupGrace = 300ms;
    auto agent = start(opt);
    ASSERT_TRUE(agent);
    std::string d = dir("shared");
    agent->handle(controller(1), createPTY(1, d), bound.token());
    agent->handle(controller(1), createPTY(2, dir("elsewhere")), bound.token());
    ASSERT_TRUE(link.awaitOutput(1, "ready", bound.token()));
    auto first = agent->waitRunning(1, bound.token());
    ASSERT_TRUE(first);

    // The same directory written another way still displaces it.
    agent->handle(controller(2), createPTY(3, d + "/./"), bound.token());
    auto exit = link.await("PTY_EXIT", bound.token());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message["pty_id"], 1);
    EXPECT_EQ(exit->message["code"], -1);
    auto st = agent->waitExited(1, bound.token());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->displaced);
    ASSERT_TRUE(st->status);
    EXPECT_EQ(st->status->signal, SIGKILL);
    EXPECT_TRUE(reaped(first->pid));
    EXPECT_TRUE(sawEvent("pty 1 closing displaced by 3"));
    EXPECT_TRUE(sawEvent("pty 1 exited -1 status 137"));

    // The PTY elsewhere and the new one run on.
    auto ptys = agent->ptys();
    ASSERT_EQ(ptys.size(), 3u);
    EXPECT_EQ(ptys[1].state, "running");
    EXPECT_EQ(ptys[2].state, "running");
    EXPECT_EQ(ptys[2].controllerID, "seat-2");
}

TEST_F(AgentTest, RefusalsGoToTheAskingControllerOnly) {
    AgentOptions opt;
    opt.command = {"/bin/sh"};
    auto agent = start(opt);
    ASSERT_TRUE(agent);
    std::string d = dir("one");
    agent->handle(controller(1), createPTY(1, d), bound.token());
    ASSERT_TRUE(agent->waitRunning(1, bound.token()));

    struct Case {
        Message create;
        std::string reason;
    } cases[] = {
        {createPTY(1, dir("two")), "pty 1 is already running"},
        {createPTY(0, d), "invalid pty id \"0\""},
        {Message("CREATE_PTY", {{"pty_id", "x"}, {"cwd", d}}), "invalid pty id \"x\""},
        {createPTY(5, (home.path() / "missing").string()),
         "chdir " + (home.path() / "missing").string() + ": no such file or directory"},
        {createPTY(6, d, 70000, 20), "invalid window size 70000x20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        size_t seen = link.all().size();
        agent->handle(controller(7), c.create, bound.token());
        auto err = link.await("PTY_ERROR", bound.token(), seen);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->to, 7u);
        EXPECT_EQ(err->message["reason"], c.reason);
    }
    // None of them touched the running PTY or left a child behind.
    auto ptys = agent->ptys();
    ASSERT_EQ(ptys.size(), 1u);
    EXPECT_EQ(ptys[0].state, "running");
    EXPECT_EQ(ptys[0].controllerID, "seat-1");

    // Bad input and sizes are ignored and reported, and the shell still works.
    agent->handle(controller(1), Message("INPUT", {{"pty_id", 1}, {"data", "%%%"}}), bound.token());
    agent->handle(controller(1), Message("RESIZE", {{"pty_id", 1}, {"cols", 0}, {"rows", 5}}),
                  bound.token());
    agent->handle(controller(1), input(9, "echo nowhere\r"), bound.token());
    agent->handle(controller(1), input(1, "echo alive-$((2*3))\r"), bound.token());
    ASSERT_TRUE(link.awaitOutput(1, "alive-6", bound.token()));
    EXPECT_TRUE(sawEvent("pty 1 ignored input: "));
    EXPECT_TRUE(sawEvent("pty 1 ignored resize: invalid window size 0x5"));
    EXPECT_TRUE(sawEvent("pty 9 ignored input: not running"));
}

TEST_F(AgentTest, AProgramThatCannotStartIsRefused) {
    AgentOptions opt;
    opt.command = {"/nonexistent/program"};
    auto agent = start(opt);
    ASSERT_TRUE(agent);
    agent->handle(controller(1), createPTY(1, dir("x")), bound.token());
    auto err = link.await("PTY_ERROR", bound.token());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message["reason"], "exec /nonexistent/program: no such file or directory");
    EXPECT_TRUE(agent->ptys().empty());

    Recorder rec;
    AgentOptions named;
    named.command = {"no-such-program-anywhere"};
    auto other = start(named, &rec);
    ASSERT_TRUE(other);
    other->handle(controller(1), createPTY(1, dir("x")), bound.token());
    err = rec.await("PTY_ERROR", bound.token());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message["reason"],
              "exec no-such-program-anywhere: executable file not found in $PATH");
}

TEST_F(AgentTest, OfflineAgentListsWhatItLeftAndReportsExitsWhenBack) {
    AgentOptions opt;
    opt.command = {"/bin/sh"};
    auto agent = start(opt);
    ASSERT_TRUE(agent);
    agent->handle(controller(1), createPTY(1, dir("a")), bound.token());
    auto running = agent->waitRunning(1, bound.token());
    ASSERT_TRUE(running);

    agent->setOffline("maintenance");
    auto off = link.await("agent_offline", bound.token());
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->terminalsOnly);
    EXPECT_EQ(off->message["reason"], "maintenance");
    EXPECT_EQ(agent->offline(), std::make_pair(true, std::string("maintenance")));

    size_t seen = link.all().size();
    agent->handle(controller(1), Message("e2e_ping", {{"probe_id", "p"}}), bound.token());
    agent->handle(controller(1), createPTY(2, dir("b")), bound.token());
    agent->handle(controller(1), input(1, "exit 4\r"), bound.token());
    ::kill(running->pid, SIGKILL);
    ASSERT_TRUE(agent->waitExited(1, bound.token()));
    EXPECT_EQ(link.all().size(), seen) << link.all().back().message.dump();
    EXPECT_EQ(agent->ptys().size(), 1u);
    // A listing shows the PTYs as they were when the Agent went away.
    agent->handle(controller(3), Message("LIST_PTY"), bound.token());
    auto stale = link.await("PTY_LIST", bound.token(), seen);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->to, 3u);
    ASSERT_EQ(stale->message["ptys"].size(), 1u);
    EXPECT_EQ(stale->message["ptys"][0]["state"], "running");
    seen = link.all().size();

    agent->setOnline();
    auto on = link.await("agent_online", bound.token(), seen);
    ASSERT_TRUE(on);
    auto exit = link.await("PTY_EXIT", bound.token(), seen);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message["code"], 128 + SIGKILL);
    agent->handle(controller(3), Message("LIST_PTY"), bound.token());
    auto fresh = link.await("PTY_LIST", bound.token(), seen);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->message["ptys"][0]["state"], "exited");

    agent->handle(controller(1), Message("e2e_ping", {{"probe_id", "p2"}}), bound.token());
    auto pong = link.await("e2e_pong", bound.token(), seen);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->to, 1u);
    EXPECT_EQ(pong->message, (Value{{"type", "e2e_pong"},
                                    {"probe_id", "p2"},
                                    {"rtt_ver", 1},
                                    {"agent_rtt_status", "ok"},
                                    {"agent_rtt_ms", 1},
                                    {"agent_rtt_age_ms", 0}}));
}

TEST_F(AgentTest, ExitedIdsStayListedUntilReusedOrOld) {
    AgentOptions opt;
    opt.command = {"/bin/sh", "-c", "exit 7"};
    opt.keepExited = 2;
    auto agent = start(opt);
    ASSERT_TRUE(agent);
    for (int64_t id = 1; id <= 4; ++id) {
        agent->handle(controller(1), createPTY(id, dir("d" + std::to_string(id))), bound.token());
        ASSERT_TRUE(agent->waitExited(id, bound.token()));
    }
    // A CREATE_PTY keeps the newest two exited PTYs besides the one it
    // replaces: PTY 1 is gone, the reused id 3 is the new PTY.
    agent->handle(controller(1), createPTY(3, dir("again")), bound.token());
    ASSERT_TRUE(agent->waitPty(
        3, [](const PtyStatus& s) { return s.cwd.ends_with("again") && s.state == "exited"; },
        bound.token()));
    size_t seen = link.all().size();
    agent->handle(controller(1), Message("LIST_PTY"), bound.token());
    auto list = link.await("PTY_LIST", bound.token(), seen);
    ASSERT_TRUE(list);
    std::vector<int64_t> ids;
    for (auto& p : list->message["ptys"]) {
        ids.push_back(p["pty_id"].get<int64_t>());
        EXPECT_EQ(p["state"], "exited");
        EXPECT_EQ(p["client_id"], "owner-1");
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 4}));
}

TEST_F(AgentTest, EndingTheAgentReapsEveryChildAndLeavesNothingBehind) {
    size_t fds = entries("/proc/self/fd");
    auto threads = testsupport::threadIds();
    std::vector<int> pids;
    {
        AgentOptions opt;
        opt.command = {"/bin/sh"};
        opt.hangupGrace = 500ms;
        auto agent = start(opt);
        ASSERT_TRUE(agent);
        for (int64_t id = 1; id <= 3; ++id) {
            agent->handle(controller(1), createPTY(id, dir("p" + std::to_string(id))),
                          bound.token());
        }
        // One shell ignores hang-ups, one runs a job in the foreground.
        agent->handle(controller(1), input(1, "trap '' HUP; echo trapped\r"), bound.token());
        agent->handle(controller(1), input(2, "sleep 100\r"), bound.token());
        for (int64_t id = 1; id <= 3; ++id) {
            auto st = agent->waitRunning(id, bound.token());
            ASSERT_TRUE(st);
            pids.push_back(st->pid);
        }
        ASSERT_TRUE(link.awaitOutput(1, "trapped\r\n", bound.token()));
        agent->detach(&link);
    }
    for (int pid : pids)
        EXPECT_TRUE(reaped(pid)) << pid;
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(testsupport::threadsAddedSince(threads), std::vector<std::string>{});
}

}  // namespace
}  // namespace corv::testpeer
