// corvane connect in a real terminal (tmux) against the test peer.

#include <regex>

#include "peer_fixture.hpp"

namespace corv::e2e {
namespace {

class Connect : public PeerTest {
  protected:
    // Starts connect in a terminal and waits for the remote shell's prompt.
    std::unique_ptr<testsupport::Tmux> attach(const std::string& extra = "") {
        auto t = corvaneInTerminal("connect peer" + extra);
        waitPrompt(*t);
        typeLine(*t, "echo ready-$((20+22))");
        EXPECT_TRUE(t->waitText("ready-42")) << t->screen();
        return t;
    }
    // Input typed before the remote shell is ready may be flushed by it.
    static void waitPrompt(testsupport::Tmux& t) {
        EXPECT_TRUE(t.waitScreen(
            [](const std::string& s) {
                return std::regex_search(s, std::regex("bash-[0-9.]+[#$]"));
            },
            15s))
            << t.screen();
    }
    static void typeLine(testsupport::Tmux& t, const std::string& line) {
        t.type(line);
        t.keys("Enter");
    }
    // The shell's process id, as the remote shell reports it.
    static std::string shellPid(testsupport::Tmux& t, const std::string& tag) {
        typeLine(t, "echo " + tag + "-$$-end");
        std::string pid;
        t.waitScreen(
            [&](const std::string& s) {
                std::smatch m;
                if (!std::regex_search(s, m, std::regex(tag + "-([0-9]+)-end"))) return false;
                pid = m[1];
                return true;
            },
            15s);
        return pid;
    }
};

TEST_F(Connect, TypedCommandShowsItsOutputAndEscapeRestoresTheTerminal) {
    startPeer();
    // The terminal's modes before and after connect, from the same shell.
    auto t = std::make_unique<testsupport::Tmux>(
        "stty -g > " + dir_.str() + "/before; " + CORVANE_BINARY +
            " connect peer; echo connect-exit=$?; stty -g > " + dir_.str() + "/after; sleep 600",
        100, 30, env());
    waitPrompt(*t);
    typeLine(*t, "echo hello-$((6*7))");
    ASSERT_TRUE(t->waitText("hello-42")) << t->screen();
    // Ctrl+C reaches the remote shell instead of ending connect.
    // The interrupt must find the program running: before that, the shell
    // itself may swallow it. The program says when it runs.
    typeLine(*t, "sh -c 'echo sleep-$((40+2)); exec sleep 30'");
    ASSERT_TRUE(t->waitText("sleep-42")) << t->screen();
    t->keys("C-c");
    // The shell drops what was typed before it handled the interrupt: wait
    // for the prompt it prints after "^C".
    ASSERT_TRUE(t->waitScreen(
        [](const std::string& s) {
            auto at = s.rfind("^C");
            return at != std::string::npos &&
                   std::regex_search(s.substr(at), std::regex("bash-[0-9.]+[#$]"));
        },
        15s))
        << t->screen();
    typeLine(*t, "echo still-$((1+1))");
    ASSERT_TRUE(t->waitText("still-2")) << t->screen();
    // "~." at the start of a line leaves.
    t->type("~.");
    ASSERT_TRUE(t->waitText("connect-exit=0")) << t->screen();
    auto slurp = [](const std::string& p) {
        std::ifstream in(p);
        std::string s;
        std::getline(in, s);
        return s;
    };
    ASSERT_TRUE(t->waitScreen(
        [&](const std::string&) { return !slurp(dir_.str() + "/after").empty(); }, 10s));
    EXPECT_EQ(slurp(dir_.str() + "/before"), slurp(dir_.str() + "/after"));
    // The remote terminal keeps running.
    auto ptys = agent_->ptys();
    ASSERT_EQ(ptys.size(), 1u);
    EXPECT_EQ(ptys[0].state, "running");
}

TEST_F(Connect, RemoteExitStatusBecomesTheExitCode) {
    startPeer();
    auto t = attach();
    typeLine(*t, "exit 3");
    EXPECT_EQ(t->waitExit(), 3);
}

TEST_F(Connect, RemoteStatusOutsideOneByteIsAFailure) {
    startPeer();
    auto t = attach();
    // A status no process here could have: 256 must not wrap to success.
    ASSERT_EQ(relay_->sendAll({{"type", "PTY_EXIT"}, {"pty_id", 1}, {"code", 256}}), 1u);
    EXPECT_EQ(t->waitExit(), 1) << t->screen();
}

TEST_F(Connect, FullScreenDrawingAndResizeReachTheProgram) {
    startPeer();
    auto t = attach();
    typeLine(*t, "clear; tput cup 10 20; printf MARK; sleep 600");
    ASSERT_TRUE(t->waitScreen(
        [](const std::string& s) {
            std::vector<std::string> lines;
            std::stringstream ss(s);
            for (std::string l; std::getline(ss, l);)
                lines.push_back(l);
            return lines.size() > 10 && lines[10].find("MARK") == 20;
        },
        15s))
        << t->screen();
    t->keys("C-c");
    t->resize(120, 40);
    typeLine(*t, "clear; echo size=$(stty size)");
    EXPECT_TRUE(t->waitText("size=40 120")) << t->screen();
}

TEST_F(Connect, SecondClientTakingTheDirectoryEndsTheFirst) {
    startPeer();
    auto first = attach();
    auto second = corvaneInTerminal("connect peer --new");
    EXPECT_TRUE(second->waitText("corvane: started a new terminal in " + home_ +
                                 ", closing the 1 already there"))
        << second->screen();
    EXPECT_EQ(first->waitExit(), 1);
    EXPECT_TRUE(first->waitText("corvane: someone else took over this working directory"))
        << first->screen();
}

TEST_F(Connect, KickEndsWithTheRelayDisconnectedMessage) {
    startPeer();
    auto t = attach();
    relay_->kickAll("admin");
    EXPECT_EQ(t->waitExit(), 1);
    EXPECT_TRUE(t->waitText("corvane: the Relay disconnected this client")) << t->screen();
}

TEST_F(Connect, ReconnectsWithGrowingDelaysAndReattachesToTheSameShell) {
    startPeer();
    auto t = attach();
    std::string pid = shellPid(*t, "before");
    ASSERT_FALSE(pid.empty());

    // The connection drops and the Relay refuses the next two pairings.
    relay_->setPairAnswer(testpeer::PairAnswer::InvalidCode);
    relay_->dropAll(0x200, "network gone");
    ASSERT_TRUE(t->waitText("corvane: connection lost")) << t->screen();
    std::regex delay(R"(reconnecting in ([0-9.]+)s)");
    std::vector<double> delays;
    ASSERT_TRUE(t->waitScreen(
        [&](const std::string& s) {
            delays.clear();
            for (std::sregex_iterator it(s.begin(), s.end(), delay), end; it != end; ++it)
                delays.push_back(std::stod((*it)[1]));
            return delays.size() >= 3;
        },
        20s))
        << t->screen();
    EXPECT_GE(delays[0], 1.6);
    EXPECT_LE(delays[0], 2.4);
    EXPECT_GE(delays[1], 3.2);
    EXPECT_LE(delays[1], 4.8);
    EXPECT_GE(delays[2], 6.4);
    EXPECT_LE(delays[2], 9.6);

    relay_->setPairAnswer(testpeer::PairAnswer::Normal);
    EXPECT_TRUE(t->waitText("corvane: back in the terminal already running in " + home_, 20s))
        << t->screen();
    EXPECT_EQ(shellPid(*t, "after"), pid);
}

TEST_F(Connect, EscapeWhileReconnectingEndsWithZero) {
    startPeer();
    auto t = attach();
    relay_->setPairAnswer(testpeer::PairAnswer::InvalidCode);
    relay_->dropAll(0x200, "network gone");
    ASSERT_TRUE(t->waitText("corvane: connection lost")) << t->screen();
    t->keys("Enter");
    t->type("~.");
    EXPECT_EQ(t->waitExit(), 0);
}

TEST_F(Connect, NewAppliesToTheFirstAttachOnly) {
    startPeer();
    auto t = attach(" --new");
    std::string pid = shellPid(*t, "first");
    ASSERT_FALSE(pid.empty());
    typeLine(*t, "kept=still-$((40+2)); echo set-$kept");
    ASSERT_TRUE(t->waitText("set-still-42")) << t->screen();
    relay_->dropAll(0x200, "network gone");
    // The reconnection returns to the terminal --new created, with its shell's state.
    ASSERT_TRUE(t->waitText("corvane: back in the terminal already running in " + home_, 20s))
        << t->screen();
    typeLine(*t, "echo kept=$kept");
    EXPECT_TRUE(t->waitText("kept=still-42")) << t->screen();
    EXPECT_EQ(shellPid(*t, "second"), pid);
    EXPECT_EQ(agent_->ptys().size(), 1u);
}

TEST_F(Connect, OfflineAgentIsAnnouncedAndTheShellComesWithIt) {
    startPeer();
    agent_->setOffline("laptop asleep");
    auto t = corvaneInTerminal("connect peer");
    ASSERT_TRUE(t->waitText(
        "corvane: agent-machine-1 is offline (laptop asleep); waiting for it to come back"))
        << t->screen();
    agent_->setOnline();
    EXPECT_TRUE(t->waitText("corvane: agent-machine-1 is back online")) << t->screen();
    waitPrompt(*t);
    std::string pid = shellPid(*t, "first");
    ASSERT_FALSE(pid.empty()) << t->screen();

    // Away again while attached: said so, and the same shell once it is back.
    agent_->setOffline("network");
    ASSERT_TRUE(
        t->waitText("corvane: agent-machine-1 is offline (network); waiting for it to come back"))
        << t->screen();
    agent_->setOnline();
    auto count = [](const std::string& s, const std::string& needle) {
        size_t n = 0;
        for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(t->waitScreen(
        [&](const std::string& s) { return count(s, "agent-machine-1 is back online") == 2; }, 15s))
        << t->screen();
    EXPECT_EQ(shellPid(*t, "second"), pid);
    EXPECT_EQ(agent_->ptys().size(), 1u);
}

TEST_F(Connect, WithoutATerminalExits64) {
    startPeer();
    auto r = corvane({"connect", "peer"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.err,
              "corvane: connect needs a terminal; run it from one, or use ls if you only want the "
              "session list\n");
}

}  // namespace
}  // namespace corv::e2e
