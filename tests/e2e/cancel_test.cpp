// Stopping corvane while a Relay takes the connection and never answers "pair".

#include "peer_fixture.hpp"

namespace corv::e2e {
namespace {

using Cancel = PeerTest;

TEST_F(Cancel, StoppingDuringASilentPairingEndsAtOnce) {
    struct Case {
        std::string args;
        std::string keys;   // typed literally
        std::string names;  // or pressed by name
        int status;
    } cases[] = {
        {"rtt peer", "", "C-c", 0},
        {"ls peer", "", "C-c", 255},
        {"connect peer", "~.", "", 0},
    };
    startPeer();
    relay_->setPairAnswer(testpeer::PairAnswer::Silent);
    for (const auto& c : cases) {
        auto t = corvaneInTerminal(c.args);
        async::CancelSource bound(async::Token(), 15s);
        ASSERT_TRUE(relay_->waitMessage("pair", bound.token())) << c.args;
        if (!c.keys.empty()) t->type(c.keys);
        if (!c.names.empty()) t->keys(c.names);
        // At once, not after the 20-second wait for the answer.
        EXPECT_EQ(t->waitExit(3s), c.status) << c.args << "\n" << t->screen();
    }
}

}  // namespace
}  // namespace corv::e2e
