// corvane rtt against the test peer.

#include <regex>

#include "peer_fixture.hpp"

namespace corv::e2e {
namespace {

using Rtt = PeerTest;

const std::string kHeader =
    "RTT through the Agent control loop; excludes shell execution and terminal rendering. Ctrl+C "
    "to stop.";

TEST_F(Rtt, HeaderThenOneLineASecondWithFigures) {
    startPeer();
    auto t = corvaneInTerminal("rtt peer");
    ASSERT_TRUE(t->waitText(kHeader)) << t->screen();
    // The first probes go out after 3 seconds; their answers turn "pending" into figures.
    std::regex ok(R"(relay [0-9]+ms · agent [0-9]+ms · total [0-9]+ms)");
    EXPECT_TRUE(t->waitScreen([&](const std::string& s) { return std::regex_search(s, ok); }, 15s))
        << t->screen();
    t->keys("C-c");
    EXPECT_EQ(t->waitExit(), 0);
}

TEST_F(Rtt, OfflineAgentAndSilentRelay) {
    startPeer();
    auto t = corvaneInTerminal("rtt peer");
    ASSERT_TRUE(t->waitText(kHeader)) << t->screen();
    agent_->setOffline("asleep");
    EXPECT_TRUE(t->waitScreen(
        [](const std::string& s) {
            return std::regex_search(s,
                                     std::regex("relay [0-9]+ms · agent offline · total offline"));
        },
        15s))
        << t->screen();
    relay_->setSilent(true);
    // Within one probe period plus the probe timeout after the last answer.
    EXPECT_TRUE(t->waitText("relay timeout · agent offline · total offline", 12s)) << t->screen();
}

TEST_F(Rtt, PairingFailurePrintsOnlyTheError) {
    startPeer();
    relay_->setPairAnswer(testpeer::PairAnswer::InvalidCode);
    auto r = corvane({"rtt", "peer"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane: the Relay has no session for this pairing code\n");
}

}  // namespace
}  // namespace corv::e2e
