// corvane ls against the test peer.

#include "peer_fixture.hpp"

namespace corv::e2e {
namespace {

using Ls = PeerTest;

// Creates a PTY on the Agent the way another client would.
void createPty(testpeer::Relay& relay, testpeer::Agent& agent, int64_t id, const std::string& cwd,
               const std::string& clientId) {
    (void)relay;
    async::CancelSource bound(async::Token(), 10s);
    agent.handle(
        testpeer::ControllerRef{999, "other.seat", false},
        protocol::Message("CREATE_PTY", {{"pty_id", id}, {"cwd", cwd}, {"client_id", clientId}}),
        bound.token());
    ASSERT_TRUE(agent.waitRunning(id, bound.token()));
}

TEST_F(Ls, EmptyAgentSaysSoOnOneLine) {
    startPeer();
    auto r = corvane({"ls", "peer"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "agent-machine-1 (linux) has no terminals open\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Ls, TableWithWhoseValuesWithProfileAndWithFlags) {
    startPeer();
    // The first run creates this client's id.
    ASSERT_EQ(corvane({"ls", "peer"}).exitCode, 0);
    std::string me = ownerId();
    ASSERT_EQ(me.size(), 36u);
    createPty(*relay_, *agent_, 1, home_, me);
    createPty(*relay_, *agent_, 2, "/tmp", "3f2a9c1e-77aa-4e0b-9d6f-0123456789ab");
    createPty(*relay_, *agent_, 3, "/", "");

    std::string want =
        "PTY  STATE    WHOSE           DIRECTORY\n"
        "1    running  yours           " +
        home_ +
        "\n"
        "2    running  other:3f2a9c1e  /tmp\n"
        "3    running  unknown         /\n";
    auto r = corvane({"ls", "peer"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want);

    writeProfile("");  // flags only
    r = corvane(
        {"ls", "--server", relay_->address(), "--code", "123456", "--ca", dir_.str() + "/ca.pem"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want);
}

TEST_F(Ls, PeerTextIsShownEscaped) {
    startPeer();
    // A name that would clear the screen and forge a row of its own.
    const std::string dir = home_ + "/x\x1b[2J\n9    running  yours  /";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    createPty(*relay_, *agent_, 1, dir, "");
    const std::string table =
        "PTY  STATE    WHOSE    DIRECTORY\n"
        "1    running  unknown  " +
        home_ + "/x\\x1b[2J\\n9    running  yours  /\n";
    auto r = corvane({"ls", "peer"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, table);

    agent_->setOffline("lid\x1b[2Jclosed");
    r = corvane({"ls", "peer"});
    EXPECT_EQ(r.err,
              "corvane: agent-machine-1 is offline (lid\\x1b[2Jclosed); this list may be stale\n");
    EXPECT_EQ(r.out, table);
}

TEST_F(Ls, OfflineAgentGivesNoticeAndStillTheList) {
    startPeer();
    agent_->setOffline("laptop asleep");
    auto r = corvane({"ls", "peer"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err,
              "corvane: agent-machine-1 is offline (laptop asleep); this list may be stale\n");
    EXPECT_EQ(r.out, "agent-machine-1 (linux) has no terminals open\n");
}

TEST_F(Ls, RefusalsExit255WithOneLine) {
    startPeer();
    struct Case {
        testpeer::PairAnswer answer;
        std::string err;
    } cases[] = {
        {testpeer::PairAnswer::InvalidCode,
         "corvane: the Relay has no session for this pairing code\n"},
        {testpeer::PairAnswer::VersionMismatch,
         "corvane: the Relay refused this protocol version\n"},
    };
    for (const auto& c : cases) {
        relay_->setPairAnswer(c.answer);
        auto r = corvane({"ls", "peer"});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Ls, FullSeatsListTheNicknames) {
    startPeer();
    relay_->setSeatLimit(1);
    // One controller holds the only seat.
    auto holder = corvaneInTerminal("rtt peer --nickname holder");
    async::CancelSource bound(async::Token(), 15s);
    ASSERT_TRUE(relay_->waitPaired(1, bound.token()));
    auto r = corvane({"ls", "peer", "--nickname", "second"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.err, "corvane: all 1 controller seats are taken (1 in use: holder)\n");
}

TEST_F(Ls, SilentRelayEndsAfterTwentySeconds) {
    startPeer();
    relay_->setSilent(true);
    auto started = std::chrono::steady_clock::now();
    auto r = corvane({"ls", "peer"}, 40s);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_TRUE(r.err.starts_with("corvane: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_GE(took, 19s);
}

TEST_F(Ls, ClosedPortIsRefusedAtOnce) {
    const std::string server = testsupport::closedUdpAddress();
    ASSERT_FALSE(server.empty());
    auto started = std::chrono::steady_clock::now();
    auto r = corvane({"ls", "--server", server, "--code", "123456", "--insecure"});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane: connect " + server + ": connection refused\n");
    // The handshake's time-out would take 10 s.
    EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace corv::e2e
