#include "controller/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "async/event.hpp"
#include "crypto/crypto.hpp"
#include "memory_wire.hpp"

namespace corv::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;

// How the scripted peer answers one connection.
struct Script {
    Message pairAnswer = Message("paired", {{"home_dir", "/home/u"}, {"os", "linux"}});
    Value ptys = Value::array();
    bool answerList = true;
    // Sent after CREATE_PTY (or after the list when re-attaching).
    std::vector<Message> afterOpen;
    bool dropAfterOpen = false;
};

Script answering(Message pairAnswer) {
    Script s;
    s.pairAnswer = std::move(pairAnswer);
    return s;
}

Script thenSending(Message afterOpen) {
    Script s;
    s.afterOpen = {std::move(afterOpen)};
    return s;
}

// Dials memory wires whose far end follows the script of each attempt in
// turn (the last one repeats), counting the dials.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}
    ~ScriptedPeer() {
        stop_.cancel();
        for (auto& t : threads_)
            t.join();
    }

    Dialer dialer() {
        return [this](const async::Token&, const Options&) -> Result<std::unique_ptr<Wire>> {
            auto wire = std::make_unique<MemoryWire>();
            Script s = scripts_[std::min(dials_, scripts_.size() - 1)];
            ++dials_;
            threads_.emplace_back(
                [pipe = wire->pipe, s, token = stop_.token()] { play(*pipe, s, token); });
            return std::unique_ptr<Wire>(std::move(wire));
        };
    }
    size_t dials() const { return dials_; }

  private:
    static void play(WirePipe& w, const Script& s, const async::Token& token) {
        // A closed wire ends the script.
        auto gone = w.closed.token();
        async::CancelSource scope(token);
        auto link = gone.onCancel([&scope] { scope.cancel(); });
        for (;;) {
            auto m = w.fromClient.receive(scope.token());
            if (!m) return;
            auto type = m->type();
            if (type == "pair") {
                w.toClient.trySend(s.pairAnswer);
            } else if (type == "LIST_PTY" && s.answerList) {
                w.toClient.trySend(Message("PTY_LIST", {{"ptys", s.ptys}}));
                if (!s.ptys.empty()) opened(w, s);
            } else if (type == "LIST_PTY") {
                w.closed.cancel();  // the connection dies while the client waits for the list
            } else if (type == "CREATE_PTY") {
                opened(w, s);
            }
        }
    }
    static void opened(WirePipe& w, const Script& s) {
        for (const auto& m : s.afterOpen)
            w.toClient.trySend(m);
        if (s.dropAfterOpen) w.closed.cancel();
    }

    std::vector<Script> scripts_;
    size_t dials_ = 0;
    async::CancelSource stop_;
    std::vector<std::thread> threads_;
};

Supervisor supervisor(Dialer dial, std::vector<int>* attempts, std::vector<std::string>* losses) {
    Supervisor s;
    s.Options.PairCode = "123456";
    s.Options.Identity = {"owner", "owner.1"};
    s.Dial = std::move(dial);
    s.retryDelay = [attempts](int n) {
        if (attempts) attempts->push_back(n);
        return std::chrono::nanoseconds(0);
    };
    s.lost = [losses](const Error& e, std::chrono::nanoseconds) {
        if (losses) losses->push_back(e.text());
    };
    return s;
}

Supervisor supervisor(ScriptedPeer& peer, std::vector<int>* attempts,
                      std::vector<std::string>* losses) {
    return supervisor(peer.dialer(), attempts, losses);
}

TEST(Supervisor, ExitStatusEndsRun) {
    Script s;
    s.afterOpen = {Message("PTY_EXIT", {{"pty_id", 1}, {"code", 3}})};
    ScriptedPeer peer({s});
    std::vector<std::string> losses;
    auto sup = supervisor(peer, nullptr, &losses);
    int attachedCalls = 0;
    sup.attached = [&](const std::shared_ptr<Session>&, const OpenResult& r) {
        ++attachedCalls;
        EXPECT_EQ(r.ID, 1);
        EXPECT_EQ(r.CWD, "/home/u");
    };
    Error e = sup.Run(async::Token());
    EXPECT_EQ(e.text(), "remote session exited with status 3");
    ASSERT_NE(e.as<ExitError>(), nullptr);
    EXPECT_EQ(e.as<ExitError>()->Code, 3);
    EXPECT_EQ(attachedCalls, 1);
    EXPECT_TRUE(losses.empty());
}

TEST(Supervisor, FinalOutcomesEndWithoutRetry) {
    struct Case {
        Script script;
        const Kind* kind;
    } cases[] = {
        {answering(Message("kicked", {{"reason", "admin"}})), &kKicked},
        {answering(Message("error", {{"msg", "version_mismatch"}})), &kVersionRefused},
        {thenSending(Message("PTY_EXIT", {{"pty_id", 1}, {"code", -1}})), &kTakenOver},
        {thenSending(Message("PTY_ERROR", {{"pty_id", 1}, {"reason", "no"}})), &kRefused},
        {thenSending(Message("kicked", {{"reason", "x"}})), &kKicked},
    };
    for (auto& c : cases) {
        ScriptedPeer peer({c.script});
        std::vector<std::string> losses;
        auto sup = supervisor(peer, nullptr, &losses);
        Error e = sup.Run(async::Token());
        EXPECT_TRUE(e.is(*c.kind)) << e.text();
        EXPECT_TRUE(losses.empty()) << e.text();
        EXPECT_EQ(peer.dials(), 1u);
    }
}

TEST(Supervisor, WrongCodeRetriedWithGrowingAttemptsUntilCancelled) {
    ScriptedPeer peer({answering(Message("error", {{"msg", "invalid code"}}))});
    std::vector<int> attempts;
    std::vector<std::string> losses;
    auto sup = supervisor(peer, &attempts, &losses);
    async::CancelSource scope;
    sup.retryDelay = [&](int n) {
        attempts.push_back(n);
        if (attempts.size() == 6) scope.cancel();
        return std::chrono::nanoseconds(0);
    };
    Error e = sup.Run(scope.token());
    EXPECT_TRUE(e.is(async::kCanceled));
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    ASSERT_FALSE(losses.empty());
    EXPECT_EQ(losses[0], "the Relay has no session for this pairing code");
}

TEST(Supervisor, AttachedConnectionLossRestartsTheDelays) {
    Script fail = answering(Message("error", {{"msg", "busy"}}));
    Script dropping;
    dropping.dropAfterOpen = true;
    Script exits;
    exits.afterOpen = {Message("PTY_EXIT", {{"pty_id", 1}, {"code", 0}})};
    ScriptedPeer peer({fail, fail, dropping, fail, exits});
    std::vector<int> attempts;
    std::vector<std::string> losses;
    auto sup = supervisor(peer, &attempts, &losses);
    Error e = sup.Run(async::Token());
    EXPECT_TRUE(e.is(kExited)) << e.text();
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 1, 2}));
}

TEST(Supervisor, ConnectionLostWhileListingIsRetried) {
    Script silent;
    silent.answerList = false;  // the wire dies before the PTY_LIST
    Script exits;
    exits.afterOpen = {Message("PTY_EXIT", {{"pty_id", 1}, {"code", 5}})};
    ScriptedPeer peer({silent, exits});
    std::vector<std::string> losses;
    auto sup = supervisor(peer, nullptr, &losses);
    async::CancelSource bound(async::Token(), 10s);
    Error e = sup.Run(bound.token());
    EXPECT_EQ(e.text(), "remote session exited with status 5");
    EXPECT_EQ(losses.size(), 1u);
}

TEST(Supervisor, ReattachesToTheRunningPTY) {
    Script s;
    s.ptys = Value::array(
        {Value{{"pty_id", 4}, {"cwd", "/home/u"}, {"state", "running"}, {"client_id", "owner"}}});
    s.afterOpen = {Message("PTY_EXIT", {{"pty_id", 4}, {"code", 2}})};
    ScriptedPeer peer({s});
    auto sup = supervisor(peer, nullptr, nullptr);
    sup.target = [] { return Target{"~", 80, 24, false}; };
    bool resumed = false;
    sup.attached = [&](const std::shared_ptr<Session>&, const OpenResult& r) {
        resumed = r.Resumed;
    };
    Error e = sup.Run(async::Token());
    EXPECT_TRUE(resumed);
    EXPECT_EQ(e.as<ExitError>()->Code, 2);
}

// A peer that answers each message the client sends with `answer` on the
// test's own thread, over one memory wire.
class PlayedPeer {
  public:
    using Answer = std::function<void(const Message& m, WirePipe& w)>;
    explicit PlayedPeer(Answer answer) : answer_(std::move(answer)) {}
    ~PlayedPeer() {
        stop_.cancel();
        if (thread_.joinable()) thread_.join();
    }
    Dialer dialer() {
        return [this](const async::Token&, const Options&) -> Result<std::unique_ptr<Wire>> {
            auto wire = std::make_unique<MemoryWire>();
            pipe_ = wire->pipe;
            thread_ = std::thread([this, pipe = wire->pipe] {
                async::CancelSource scope(stop_.token());
                auto link = pipe->closed.token().onCancel([&scope] { scope.cancel(); });
                while (auto m = pipe->fromClient.receive(scope.token()))
                    answer_(*m, *pipe);
            });
            return std::unique_ptr<Wire>(std::move(wire));
        };
    }

    // The wire of the connection dialled, for messages the test sends itself.
    WirePipe& pipe() { return *pipe_; }

  private:
    Answer answer_;
    std::shared_ptr<WirePipe> pipe_;
    async::CancelSource stop_;
    std::thread thread_;
};

struct PresenceSeen {
    std::vector<std::string> notices;
    int attached = 0;
    void watch(Supervisor& sup) {
        sup.agentOffline = [this](const std::string& machine, const std::string& reason) {
            notices.push_back("offline " + machine + " " + reason);
        };
        sup.agentOnline = [this](const std::string& machine) {
            notices.push_back("online " + machine);
        };
        sup.attached = [this](const std::shared_ptr<Session>&, const OpenResult&) { ++attached; };
    }
};

const Message kPaired("paired", {{"home_dir", "/home/u"}, {"os", "linux"}, {"machine_id", "m1"}});

TEST(Supervisor, NothingIsOpenedWhileTheAgentIsAwayAndTheTerminalOpensWhenItIsBack) {
    // Away from the start, and the Relay answers no listing meanwhile.
    std::atomic<bool> away{true};
    std::atomic<int> creates{0};
    PlayedPeer peer([&](const Message& m, WirePipe& w) {
        if (m.type() == "pair") {
            w.toClient.trySend(kPaired);
            w.toClient.trySend(Message("agent_offline", {{"reason", "asleep"}}));
        } else if (m.type() == "LIST_PTY" && !away) {
            w.toClient.trySend(Message("PTY_LIST", {{"ptys", Value::array()}}));
        } else if (m.type() == "CREATE_PTY") {
            if (away) ADD_FAILURE() << "CREATE_PTY sent while the Agent is away";
            ++creates;
            w.toClient.trySend(Message("PTY_EXIT", {{"pty_id", m.getInt("pty_id")}, {"code", 7}}));
        }
    });
    auto sup = supervisor(peer.dialer(), nullptr, nullptr);
    PresenceSeen seen;
    seen.watch(sup);
    auto told = sup.agentOffline;
    sup.agentOffline = [&](const std::string& machine, const std::string& reason) {
        told(machine, reason);
        // Back once the client has said so.
        away = false;
        peer.pipe().toClient.trySend(Message("agent_online"));
    };
    async::CancelSource bound(async::Token(), 10s);
    Error e = sup.Run(bound.token());
    EXPECT_EQ(e.text(), "remote session exited with status 7");
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(seen.attached, 1);
    EXPECT_EQ(seen.notices, (std::vector<std::string>{"offline m1 asleep", "online m1"}));
}

TEST(Supervisor, ACreationLostWhileTheAgentWasAwayIsSentAgain) {
    std::atomic<int> creates{0};
    std::vector<int64_t> created;
    PlayedPeer peer([&](const Message& m, WirePipe& w) {
        if (m.type() == "pair") {
            w.toClient.trySend(kPaired);
        } else if (m.type() == "LIST_PTY") {
            w.toClient.trySend(Message("PTY_LIST", {{"ptys", Value::array()}}));
        } else if (m.type() == "CREATE_PTY" && ++creates == 1) {
            // The Agent left before it could start the PTY, and came back.
            w.toClient.trySend(Message("agent_offline", {{"reason", "gone"}}));
            w.toClient.trySend(Message("agent_online"));
        } else if (m.type() == "CREATE_PTY") {
            created.push_back(m.getInt("pty_id"));
            w.toClient.trySend(Message("PTY_EXIT", {{"pty_id", m.getInt("pty_id")}, {"code", 7}}));
        }
    });
    auto sup = supervisor(peer.dialer(), nullptr, nullptr);
    PresenceSeen seen;
    seen.watch(sup);
    async::CancelSource bound(async::Token(), 10s);
    Error e = sup.Run(bound.token());
    EXPECT_EQ(e.text(), "remote session exited with status 7");
    EXPECT_EQ(creates, 2);
    EXPECT_EQ(created, (std::vector<int64_t>{1}));
    EXPECT_EQ(seen.attached, 2);
}

}  // namespace
}  // namespace corv::controller
