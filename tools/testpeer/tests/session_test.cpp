// The client's terminal session against the test peer's Relay and Agent over
// real QUIC on 127.0.0.1, with real shells on real PTYs: listing, creating,
// typing, resizing, exit statuses, displacement, refusals, round trips,
// presence, full seats, and PTYs that outlive a dropped connection.

#include "controller/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "agent.hpp"
#include "async/channel.hpp"
#include "controller/conn.hpp"
#include "relay.hpp"
#include "testsupport.hpp"

namespace corv::testpeer {
namespace {

using namespace std::chrono_literals;
using controller::Conn;
using controller::Session;

// The transport's wire, telling which messages the connection has finished
// handling: a message counts once the connection asks for the next one.
class WatchedWire : public controller::Wire {
  public:
    WatchedWire(std::unique_ptr<controller::Wire> inner,
                std::shared_ptr<async::Channel<std::string>> handled)
        : inner_(std::move(inner)), handled_(std::move(handled)) {}
    Status Send(const protocol::Message& m) override { return inner_->Send(m); }
    Result<protocol::Message> Receive() override {
        if (!last_.empty()) handled_->trySend(last_);
        auto m = inner_->Receive();
        last_ = m ? std::string(m->type()) : "";
        return m;
    }
    void Close() override { inner_->Close(); }

  private:
    std::unique_ptr<controller::Wire> inner_;
    std::shared_ptr<async::Channel<std::string>> handled_;
    std::string last_;
};

// One controller: a paired connection served on its own thread, its session,
// and what it has received.
struct Client {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Session> session;
    std::shared_ptr<async::Channel<std::string>> handled =
        std::make_shared<async::Channel<std::string>>(100000);
    async::Channel<std::string> presence{16};
    async::Channel<Error> served{1};
    async::CancelSource serving;
    std::thread thread;
    std::string text;  // output received so far
    size_t mark = 0;   // where the next search for output starts

    ~Client() { stop(); }
    void stop() {
        serving.cancel();
        if (thread.joinable()) thread.join();
    }

    // Reads output until `needle` appears after the previous find; returns
    // the text from there up to and including it.
    Result<std::string> until(std::string_view needle, const async::Token& token) {
        for (;;) {
            if (size_t at = text.find(needle, mark); at != std::string::npos) {
                std::string piece = text.substr(mark, at + needle.size() - mark);
                mark = at + needle.size();
                return piece;
            }
            auto chunk = session->Output().receive(token);
            if (!chunk) {
                return fail(Error::annotate("waiting for " + testing::PrintToString(needle) +
                                                " in " + testing::PrintToString(text.substr(mark)),
                                            chunk.error()));
            }
            text.append(chunk->begin(), chunk->end());
        }
    }
    // Reads output until `needle` appears at or after `from`; the search
    // mark stays where it is.
    Status seen(std::string_view needle, size_t from, const async::Token& token) {
        while (text.find(needle, from) == std::string::npos) {
            auto chunk = session->Output().receive(token);
            if (!chunk)
                return fail(Error::annotate("waiting for " + std::string(needle), chunk.error()));
            text.append(chunk->begin(), chunk->end());
        }
        return {};
    }
    // Reads output until `re` matches after the previous find; returns the
    // first group.
    Result<std::string> untilMatch(const std::regex& re, const async::Token& token) {
        for (;;) {
            std::smatch m;
            auto begin = text.cbegin() + static_cast<std::ptrdiff_t>(mark);
            if (std::regex_search(begin, text.cend(), m, re)) {
                mark = static_cast<size_t>(m[0].second - text.cbegin());
                return m[1].str();
            }
            auto chunk = session->Output().receive(token);
            if (!chunk) return fail(chunk.error());
            text.append(chunk->begin(), chunk->end());
        }
    }
    Status type(std::string_view keys) {
        return session->Write({reinterpret_cast<const uint8_t*>(keys.data()), keys.size()});
    }
    // Waits until the connection has handled a message of this type that
    // arrived after the call.
    Status handledNext(std::string_view type, const async::Token& token) {
        while (handled->tryReceive()) {
        }
        for (;;) {
            auto t = handled->receive(token);
            if (!t) return fail(t.error());
            if (*t == type) return {};
        }
    }
    Result<controller::Event> event(const async::Token& token) {
        return session->Events().receive(token);
    }
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AgentOptions a;
        a.command = {"/bin/sh"};
        a.home = home.str();
        a.hangupGrace = 500ms;
        auto started = Agent::Start(a);
        ASSERT_TRUE(started) << started.error().text();
        agent = *started;
        Options o;
        o.agent = agent;
        o.seatLimit = seats;
        auto r = Relay::Start(o);
        ASSERT_TRUE(r) << r.error().text();
        relay = std::move(*r);
    }

    Result<std::unique_ptr<Client>> connect(const std::string& owner, const std::string& seat,
                                            const std::string& nickname = "") {
        auto c = std::make_unique<Client>();
        controller::Options o;
        o.Server = relay->address();
        o.PairCode = "123456";
        o.Identity = {owner, seat};
        o.Nickname = nickname;
        o.Fingerprint = relay->certificates().fingerprint;
        o.Capabilities = {"pty"};
        auto handled = c->handled;
        controller::Dialer dial =
            [handled](const async::Token& t,
                      const controller::Options& opt) -> Result<std::unique_ptr<controller::Wire>> {
            auto w = controller::DialTransport(t, opt);
            if (!w) return fail(w.error());
            return std::unique_ptr<controller::Wire>(
                std::make_unique<WatchedWire>(std::move(*w), handled));
        };
        auto conn = Conn::Dial(bound.token(), dial, o);
        if (!conn) return fail(conn.error());
        c->conn = *conn;
        c->conn->setHeartbeat(50ms);
        c->session = std::make_shared<Session>(c->conn, owner);
        Client* raw = c.get();
        c->thread = std::thread([raw] {
            raw->served.trySend(raw->conn->Serve(raw->serving.token(), [raw](const auto& m) {
                raw->session->Handle(m);
                if (m.type() == "agent_offline" || m.type() == "agent_online")
                    raw->presence.trySend(std::string(m.type()));
            }));
        });
        return c;
    }

    std::unique_ptr<Client> mustConnect(const std::string& owner, const std::string& seat,
                                        const std::string& nickname = "") {
        auto c = connect(owner, seat, nickname);
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        return c ? std::move(*c) : nullptr;
    }

    std::string dir(const std::string& name) {
        auto p = home.path() / name;
        std::filesystem::create_directories(p);
        return p.string();
    }

    int seats = 0;
    testsupport::TempDir home;
    std::shared_ptr<Agent> agent;
    std::unique_ptr<Relay> relay;
    async::CancelSource bound{async::Token{}, 60s};
};

TEST_F(SessionTest, CreateListAndTypeIntoARealShell) {
    auto c = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(c);
    std::string work = dir("work");
    auto opened = c->session->Open(bound.token(), "~/work", 0, 0, false);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->ID, 1);
    EXPECT_EQ(opened->CWD, work);
    EXPECT_FALSE(opened->Resumed);

    ASSERT_TRUE(c->type("echo hi-$((6*7))\r"));
    auto out = c->until("hi-42", bound.token());
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(c->type("echo \"$TERM:$PWD\"\r"));
    ASSERT_TRUE(c->until("xterm-256color:" + work + "\r\n", bound.token()));

    auto list = c->session->List(bound.token());
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], (controller::PTYInfo{1, work, "running", "seat-a", "owner-a"}));

    // A second PTY elsewhere gets the next id; both are listed.
    auto second = mustConnect("owner-a", "seat-a2");
    ASSERT_TRUE(second);
    auto other = second->session->Open(bound.token(), "~", 0, 0, false);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->ID, 2);
    EXPECT_EQ(other->CWD, home.str());
    ASSERT_TRUE(agent->waitRunning(2, bound.token()));
    list = c->session->List(bound.token());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].CWD, home.str());
}

TEST_F(SessionTest, WindowSizeReachesThePTY) {
    auto c = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->session->Open(bound.token(), dir("size"), 100, 30, false));
    ASSERT_TRUE(c->type("stty size\r"));
    ASSERT_TRUE(c->until("30 100\r\n", bound.token()));

    // The shell is told too: its trap sees the new size.
    ASSERT_TRUE(c->type("trap 'echo winch-$(stty size | tr \" \" x)' WINCH; echo arm-$((1+1))\r"));
    ASSERT_TRUE(c->until("arm-2", bound.token()));
    size_t from = c->mark;
    ASSERT_TRUE(c->session->Resize(120, 40));
    ASSERT_TRUE(c->type("stty size\r"));
    ASSERT_TRUE(c->seen("40 120\r\n", from, bound.token()));
    // The shell runs its trap when the signal interrupts its read, or at the
    // latest after the next command.
    ASSERT_TRUE(c->seen("winch-40x120", from, bound.token()));

    // Without a known size the PTY starts at 80x24.
    auto d = mustConnect("owner-b", "seat-b");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->session->Open(bound.token(), dir("default"), 0, 0, false));
    ASSERT_TRUE(d->type("stty size\r"));
    ASSERT_TRUE(d->until("24 80\r\n", bound.token()));
}

TEST_F(SessionTest, ExitStatusEndsTheSession) {
    struct Case {
        std::string command;
        int64_t code;
    } cases[] = {
        {"echo bye-$((1+1)); exit 3", 3},
        {"echo bye-$((1+1)); exit 0", 0},
        {"echo bye-$((1+1)); kill -KILL $$", 137},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto client = mustConnect("owner-" + std::to_string(n), "seat");
        ASSERT_TRUE(client);
        auto opened =
            client->session->Open(bound.token(), dir("exit" + std::to_string(n++)), 0, 0, false);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(client->type(c.command + "\r"));
        auto ev = client->event(bound.token());
        ASSERT_TRUE(ev) << ev.error().text();
        EXPECT_TRUE(ev->Exited);
        EXPECT_EQ(ev->Code, c.code);
        // The last output came before the exit.
        while (auto chunk = client->session->Output().tryReceive())
            client->text.append(chunk->begin(), chunk->end());
        EXPECT_NE(client->text.find("bye-2"), std::string::npos) << client->text;
        auto st = agent->waitExited(opened->ID, bound.token());
        ASSERT_TRUE(st);
        EXPECT_EQ(st->code, c.code);
    }
}

TEST_F(SessionTest, ANewPTYInTheSameDirectoryTakesOver) {
    std::string shared = dir("shared");
    auto first = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(first);
    auto one = first->session->Open(bound.token(), shared, 0, 0, false);
    ASSERT_TRUE(one);
    auto oldShell = agent->waitRunning(one->ID, bound.token());
    ASSERT_TRUE(oldShell);

    auto second = mustConnect("owner-b", "seat-b");
    ASSERT_TRUE(second);
    auto two = second->session->Open(bound.token(), shared + "/", 0, 0, true);
    ASSERT_TRUE(two);
    EXPECT_FALSE(two->Resumed);
    ASSERT_EQ(two->Displaced.size(), 1u);
    EXPECT_EQ(two->Displaced[0].ID, one->ID);

    auto ev = first->event(bound.token());
    ASSERT_TRUE(ev) << ev.error().text();
    EXPECT_TRUE(ev->TakenOver());
    auto st = agent->waitExited(one->ID, bound.token());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, -1);
    EXPECT_EQ(::kill(oldShell->pid, 0), -1);

    // A third client joins the new PTY; both see what is typed there.
    auto third = mustConnect("owner-c", "seat-c");
    ASSERT_TRUE(third);
    auto joined = third->session->Open(bound.token(), shared, 80, 24, false);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->Resumed);
    EXPECT_TRUE(joined->Shared);
    EXPECT_EQ(joined->ID, two->ID);
    ASSERT_TRUE(third->type("echo both-$((5*5))\r"));
    ASSERT_TRUE(third->until("both-25", bound.token()));
    ASSERT_TRUE(second->until("both-25", bound.token()));
    auto list = second->session->List(bound.token());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].State, "exited");
    EXPECT_EQ((*list)[1].ControllerID, "seat-c");
    EXPECT_EQ((*list)[1].ClientID, "owner-b");
}

TEST_F(SessionTest, RefusalsReachTheSession) {
    std::string missing = (home.path() / "nope").string();
    struct Case {
        std::vector<std::string> command;
        std::string cwd;
        std::string reason;
    } cases[] = {
        {{"/bin/sh"}, missing, "chdir " + missing + ": no such file or directory"},
        {{"/nonexistent/shell"}, home.str(), "exec /nonexistent/shell: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        relay.reset();
        AgentOptions a;
        a.command = c.command;
        a.home = home.str();
        auto started = Agent::Start(a);
        ASSERT_TRUE(started);
        agent = *started;
        Options o;
        o.agent = agent;
        auto r = Relay::Start(o);
        ASSERT_TRUE(r);
        relay = std::move(*r);

        auto client = mustConnect("owner-a", "seat-a");
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->session->Open(bound.token(), c.cwd, 0, 0, false));
        auto ev = client->event(bound.token());
        ASSERT_TRUE(ev) << ev.error().text();
        EXPECT_FALSE(ev->Exited);
        EXPECT_EQ(ev->Reason, c.reason);
        EXPECT_TRUE(agent->ptys().empty());
    }
}

TEST_F(SessionTest, AgentRoundTripFigure) {
    auto c = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(c);
    // Answers already on their way carry the old figure: the check is made
    // again after every answer the connection handles, for a while.
    auto settles = [&](const std::function<bool(const controller::RTTMeasurements&)>& good) {
        async::CancelSource limit(bound.token(), 10s);
        for (;;) {
            if (good(c->conn->Latency())) return true;
            if (!c->handledNext("e2e_pong", limit.token())) return false;
        }
    };
    agent->setRTT(AgentRTT{1, "ok", 7, 0, true});
    EXPECT_TRUE(settles([](const controller::RTTMeasurements& l) {
        return l.Server.Status == "ok" && l.Agent.Status == "ok" && l.Agent.Milliseconds == 7 &&
               l.Total.Status == "ok" && l.Total.Milliseconds.has_value();
    })) << c->conn->Latency().String();

    agent->setRTT(AgentRTT{1, "pending", std::nullopt, std::nullopt, true});
    EXPECT_TRUE(settles([](const controller::RTTMeasurements& l) {
        return l.Agent == latency::Metric::status("pending") && l.Total.Status == "ok";
    })) << c->conn->Latency().String();

    agent->setRTT(AgentRTT{2, "ok", 7, 0, true});
    EXPECT_TRUE(settles([](const controller::RTTMeasurements& l) {
        return l.Agent == latency::Metric::status("unsupported");
    })) << c->conn->Latency().String();
}

TEST_F(SessionTest, ProbesAreAnsweredWhileTheTerminalTakesNoInput) {
    auto c = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->session->Open(bound.token(), "~", 0, 0, false));
    // A program that reads nothing, and no echo to fill the output queue.
    ASSERT_TRUE(c->type("stty -echo -icanon; echo re''ady; sleep 600\n"));
    ASSERT_TRUE(c->until("ready", bound.token()));
    // More than the terminal and the Agent's input queue hold: the Agent
    // waits for a reader that never comes.
    for (size_t sent = 0; sent < 2 * kInputQueueLimit; sent += 256 * 1024)
        ASSERT_TRUE(c->type(std::string(256 * 1024, 'x')));
    // Probes go out every 50 ms: their answers keep coming meanwhile.
    async::CancelSource limit(bound.token(), 5s);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(c->handledNext("latency_pong", limit.token())) << "pong " << i;
}

TEST_F(SessionTest, OfflineAgentIsAnnouncedAndSilent) {
    auto c = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(c);
    auto opened = c->session->Open(bound.token(), dir("away"), 0, 0, false);
    ASSERT_TRUE(opened);
    auto shell = agent->waitRunning(opened->ID, bound.token());
    ASSERT_TRUE(shell);

    agent->setOffline("maintenance");
    auto p = c->presence.receive(bound.token());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "agent_offline");
    EXPECT_EQ(c->conn->AgentOffline(), std::make_pair(true, std::string("maintenance")));
    // The Relay still answers; the Agent's figures read offline.
    ASSERT_TRUE(c->handledNext("latency_pong", bound.token()));
    auto l = c->conn->Latency();
    EXPECT_EQ(l.Server.Status, "ok");
    EXPECT_EQ(l.Agent, latency::Metric::status("offline"));
    EXPECT_EQ(l.Total, latency::Metric::status("offline"));

    // A controller that arrives meanwhile hears it at once.
    auto late = mustConnect("owner-b", "seat-b");
    ASSERT_TRUE(late);
    p = late->presence.receive(bound.token());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "agent_offline");

    // The shell's end waits for the Agent's return; a listing meanwhile
    // shows what the Agent left.
    ::kill(shell->pid, SIGKILL);
    ASSERT_TRUE(agent->waitExited(opened->ID, bound.token()));
    auto stale = late->session->List(bound.token());
    ASSERT_TRUE(stale) << stale.error().text();
    ASSERT_EQ(stale->size(), 1u);
    EXPECT_EQ((*stale)[0].State, "running");
    // Nobody takes a new terminal meanwhile. The Agent handles one
    // controller's messages in order, so the answer to a listing sent after
    // the CREATE_PTY shows that the creation was already ignored.
    ASSERT_TRUE(late->session->Open(bound.token(), dir("later"), 0, 0, true));
    auto after = late->session->List(bound.token());
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->size(), 1u);

    agent->setOnline();
    p = c->presence.receive(bound.token());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "agent_online");
    EXPECT_EQ(c->conn->AgentOffline(), std::make_pair(false, std::string()));
    auto ev = c->event(bound.token());
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->Exited);
    EXPECT_EQ(ev->Code, 137);
    auto list = c->session->List(bound.token());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].State, "exited");
    EXPECT_EQ(agent->ptys().size(), 1u);
}

class FullSeatsTest : public SessionTest {
  protected:
    void SetUp() override {
        seats = 2;
        SessionTest::SetUp();
    }
};

TEST_F(FullSeatsTest, APairingBeyondTheSeatsListsTheControllers) {
    auto a = mustConnect("owner-a", "seat-a", "alice");
    auto b = mustConnect("owner-b", "seat-b");
    ASSERT_TRUE(a && b);
    auto c = connect("owner-c", "seat-c", "carol");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(controller::kSessionFull)) << c.error().text();
    auto* full = c.error().as<controller::SessionFullError>();
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->Limit, 2);
    EXPECT_EQ(full->Current, 2);
    ASSERT_EQ(full->Controllers.size(), 2u);
    EXPECT_EQ(full->Controllers[0].ID, "seat-a");
    EXPECT_EQ(full->Controllers[0].Nickname, "alice");
    EXPECT_EQ(full->Controllers[1].ID, "seat-b");
    EXPECT_EQ(c.error().text(), "all 2 controller seats are taken (2 in use: alice, seat-b)");
}

TEST_F(SessionTest, PTYOutlivesADroppedConnection) {
    std::string keep = dir("keep");
    auto first = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(first);
    auto opened = first->session->Open(bound.token(), keep, 90, 30, false);
    ASSERT_TRUE(opened);
    const std::regex pid("pid-([0-9]+)-end");
    ASSERT_TRUE(first->type("echo pid-$$-end\r"));
    auto before = first->untilMatch(pid, bound.token());
    ASSERT_TRUE(before) << before.error().text();
    auto shell = agent->waitRunning(opened->ID, bound.token());
    ASSERT_TRUE(shell);
    std::string shellPid = *before;
    EXPECT_EQ(shellPid, std::to_string(shell->pid));

    EXPECT_EQ(relay->dropAll(0x0, "network trouble"), 1u);
    auto served = first->served.receive(bound.token());
    ASSERT_TRUE(served);

    // The same user comes back on a new connection and finds the same shell.
    auto again = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(again);
    auto resumed = again->session->Open(bound.token(), keep, 90, 30, false);
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_TRUE(resumed->Resumed);
    EXPECT_FALSE(resumed->Shared);
    EXPECT_EQ(resumed->ID, opened->ID);
    auto list = again->session->List(bound.token());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE((*list)[0].Running());
    ASSERT_TRUE(again->type("echo pid-$$-end\r"));
    auto after = again->untilMatch(pid, bound.token());
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, shellPid);
}

TEST_F(SessionTest, TheAgentServesOneRelayAtATimeAndOutlivesIt) {
    auto first = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(first);
    auto opened = first->session->Open(bound.token(), dir("lasting"), 0, 0, false);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(agent->waitRunning(opened->ID, bound.token()));

    Options o;
    o.agent = agent;
    auto second = Relay::Start(o);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "the Agent is already reached through a Relay");
    // The refused Relay took nothing from the first one.
    ASSERT_TRUE(first->type("echo still-$((3*3))\r"));
    ASSERT_TRUE(first->until("still-9", bound.token()));

    // A new Relay in place of the old one reaches the same shell.
    first.reset();
    relay.reset();
    auto r = Relay::Start(o);
    ASSERT_TRUE(r) << r.error().text();
    relay = std::move(*r);
    auto again = mustConnect("owner-a", "seat-a");
    ASSERT_TRUE(again);
    auto resumed = again->session->Open(bound.token(), dir("lasting"), 0, 0, false);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(resumed->Resumed);
    EXPECT_EQ(resumed->ID, opened->ID);
    ASSERT_TRUE(again->type("echo again-$((4*4))\r"));
    ASSERT_TRUE(again->until("again-16", bound.token()));
}

TEST_F(SessionTest, TheRelayJoinsTheThreadsOfEndedConnections) {
    for (int i = 0; i < 10; ++i) {
        auto c = mustConnect("owner-a", "seat-" + std::to_string(i));
        ASSERT_TRUE(c);
        c.reset();
        ASSERT_TRUE(relay->waitIdle(bound.token()));
    }
    // The accepting task, at most the last connection's two tasks, and the
    // threads that wait for a next task: not two for every connection.
    EXPECT_LE(relay->threads(), 3u + async::TaskSet::kMaxWaiting);
    EXPECT_EQ(relay->connections(), 10u);
}

}  // namespace
}  // namespace corv::testpeer
