#include "resourcesideband/client.hpp"

#include <gtest/gtest.h>

#include "agent.hpp"
#include "relay.hpp"
#include "sideband.hpp"
#include "testsupport.hpp"

namespace corv::resourcesideband {
namespace {

using namespace std::chrono;

// A Relay with an Agent and the console's Agent side, a store made by
// Bootstrap, and the admin credential it wrote.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Bootstrap(dir_.str() + "/store.json", dir_.str() + "/admin.json",
                              "agent-machine-1", "team", "alice"));
        auto store = ReadStore(dir_.str() + "/store.json");
        auto cred = ReadCredential(dir_.str() + "/admin.json");
        ASSERT_TRUE(store && cred);
        admin_ = *cred;
        sideband_ = testpeer::Sideband::Start(*store);
        testpeer::AgentOptions a;
        a.home = dir_.str();
        auto agent = testpeer::Agent::Start(a);
        ASSERT_TRUE(agent) << agent.error().text();
        agent_ = *agent;
        testpeer::Options o;
        o.agent = agent_;
        o.sideband = sideband_;
        auto relay = testpeer::Relay::Start(o);
        ASSERT_TRUE(relay) << relay.error().text();
        relay_ = std::move(*relay);
        relay_->setTrace(false);
    }
    void TearDown() override {
        relay_.reset();
        sideband_.reset();
        agent_.reset();
    }

    controller::Options options() const {
        controller::Options o;
        o.Server = relay_->address();
        o.PairCode = "123456";
        o.Fingerprint = relay_->certificates().fingerprint;
        return o;
    }

    std::shared_ptr<Client> dial(const Credential& cred) {
        async::CancelSource bounded(async::Token(), seconds(20));
        auto c = Client::Dial(bounded.token(), options(), cred);
        EXPECT_TRUE(c) << c.error().text();
        return c ? *c : nullptr;
    }

    // The error that ended the client, waiting up to `limit` for it.
    static std::string endOf(Client& c, seconds limit = seconds(10)) {
        async::CancelSource bounded(async::Token(), limit);
        if (!c.Done().wait(bounded.token())) return "still running";
        return c.Err()->text();
    }

    static Result<Frame> request(Client& c, Frame f) {
        async::CancelSource bounded(async::Token(), seconds(10));
        return c.Request(bounded.token(), std::move(f));
    }
    static Result<Frame> request(Client& c, const std::string& op, std::string id = "") {
        Frame f;
        f.Op = op;
        f.ID = std::move(id);
        return request(c, std::move(f));
    }

    static Frame event(Client& c) {
        async::CancelSource bounded(async::Token(), seconds(10));
        auto f = c.Events().receive(bounded.token());
        EXPECT_TRUE(f) << f.error().text();
        return f ? *f : Frame();
    }

    static Frame output(const std::string& incarnation, const std::string& seq,
                        const std::string& op = "output") {
        Frame f;
        f.Op = op;
        f.Incarnation = incarnation;
        f.Seq = seq;
        f.Data = "aGk=";
        return f;
    }

    testsupport::TempDir dir_;
    Credential admin_;
    std::shared_ptr<testpeer::Sideband> sideband_;
    std::shared_ptr<testpeer::Agent> agent_;
    std::unique_ptr<testpeer::Relay> relay_;
};

TEST_F(ClientTest, WelcomesAnswersRequestsAndPassesResultErrorsWithTheFrame) {
    auto c = dial(admin_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Welcome().Op, "welcome");
    EXPECT_EQ(c->Welcome().Resource, "alice");
    EXPECT_EQ(c->Welcome().Generation, "1");

    auto list = request(*c, "list", "r1");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->ID, "r1");
    EXPECT_EQ(list->Action, "list");
    async::CancelSource bounded(async::Token(), seconds(5));
    auto seen = sideband_->waitRequest("list", bounded.token());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Generation, "1");  // the welcome's, always
    EXPECT_TRUE(parseCounter(seen->Deadline));

    auto refused = request(*c, "frobnicate");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unsupported_op");
    ASSERT_NE(refused.error().as<Frame>(), nullptr);
    EXPECT_EQ(refused.error().as<Frame>()->Action, "frobnicate");
    EXPECT_FALSE(c->Done().isSet());

    // The keep-alive runs for a device credential.
    auto ping = sideband_->waitRequest("ping", bounded.token());
    EXPECT_TRUE(ping) << ping.error().text();

    c->Close();
    EXPECT_EQ(c->Err()->text(), "resource_connection_closed");
}

TEST_F(ClientTest, OrdersOutputPerIncarnationAndEndsOnAGap) {
    auto c = dial(admin_);
    ASSERT_TRUE(c);
    Frame join;
    join.Op = "join";
    join.Incarnation = "inc-7";
    auto joined = request(*c, join);
    ASSERT_TRUE(joined) << joined.error().text();
    EXPECT_EQ(joined->Cursor, "10");

    Frame notice;
    notice.Op = "notice";
    for (const Frame& f : {output("inc-7", "11"), output("inc-7", "11"), output("never", "1"),
                           output("inc-7", "12", "grid"), notice, output("inc-7", "14")})
        ASSERT_EQ(sideband_->sendFrame(f), 1u);
    Frame first = event(*c);
    EXPECT_EQ(first.Op, "output");
    EXPECT_EQ(first.Seq, "11");
    Frame second = event(*c);  // the repeat and the stranger were dropped
    EXPECT_EQ(second.Op, "grid");
    EXPECT_EQ(second.Seq, "12");
    EXPECT_EQ(event(*c).Op, "notice");
    EXPECT_EQ(endOf(*c), "output_gap");
}

TEST_F(ClientTest, EndsOnBadFramesRevocationAndTheAgentGoingOffline) {
    struct Case {
        std::string name;
        std::function<void(testpeer::Sideband&, testpeer::Agent&)> act;
        std::string want;
    } cases[] = {
        {"duplicate key",
         [](testpeer::Sideband& s, testpeer::Agent&) {
             s.sendLine(R"({"op":"notice","sessions":[{"op":"s","cwd":"/a","cwd":"/b"}]})");
         },
         "duplicate_key"},
        {"counter with a leading zero",
         [](testpeer::Sideband& s, testpeer::Agent&) { s.sendLine(R"({"op":"gap","seq":"07"})"); },
         "invalid_counter"},
        {"revoked",
         [](testpeer::Sideband& s, testpeer::Agent&) {
             Frame f;
             f.Op = "revoked";
             s.sendFrame(f);
         },
         "revoked"},
        {"chunk over 16384 bytes",
         [](testpeer::Sideband& s, testpeer::Agent&) {
             s.sendCarrier(crypto::base64Encode(crypto::Bytes(kMaxChunk + 1, 1)));
         },
         "carrier_backlog"},
        {"chunk not in canonical base64",
         [](testpeer::Sideband& s, testpeer::Agent&) { s.sendCarrier("Zh=="); }, "carrier_backlog"},
        {"agent offline",
         [](testpeer::Sideband&, testpeer::Agent& a) { a.setOffline("maintenance"); },
         "agent_offline"},
    };
    for (const auto& c : cases) {
        agent_->setOnline();
        auto client = dial(admin_);
        ASSERT_TRUE(client) << c.name;
        c.act(*sideband_, *agent_);
        EXPECT_EQ(endOf(*client), c.want) << c.name;
        if (c.want == "revoked") {
            EXPECT_EQ(event(*client).Op, "revoked");
        }
    }
}

TEST_F(ClientTest, BoundsRequestsInFlight) {
    auto c = dial(admin_);
    ASSERT_TRUE(c);
    async::TaskSet held;
    async::CancelSource stop;
    for (int i = 0; i < int(kMaxPending); ++i) {
        ASSERT_TRUE(held.go([&c, &stop, i] {
            Frame f;
            f.Op = "hold";
            f.ID = "held-" + std::to_string(i);
            (void)c->Request(stop.token(), f);
        }));
    }
    async::CancelSource bounded(async::Token(), seconds(20));
    for (int i = 0; i < int(kMaxPending); ++i)
        ASSERT_TRUE(sideband_->waitRequest("hold", bounded.token()));
    auto over = request(*c, "list");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "request_limit");
    stop.cancel();
    held.join();

    // A request waiting for its result keeps its id taken.
    async::CancelSource second;
    std::thread holder([&] {
        Frame f;
        f.Op = "hold";
        f.ID = "same";
        (void)c->Request(second.token(), f);
    });
    auto sent = sideband_->waitRequest("hold", bounded.token());
    auto twice = sent ? request(*c, "list", "same") : Result<Frame>(fail("not sent"));
    second.cancel();
    holder.join();
    ASSERT_TRUE(sent);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "request_in_flight");
    EXPECT_FALSE(c->Done().isSet());
    EXPECT_TRUE(request(*c, "list", "same"));
}

TEST_F(ClientTest, RefusesTheWrongAgentOrIdentity) {
    async::CancelSource bounded(async::Token(), seconds(20));
    auto elsewhere = admin_;
    elsewhere.Agent = "other-machine";
    auto a = Client::Dial(bounded.token(), options(), elsewhere);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "agent_identity_mismatch");

    auto someoneElse = admin_;
    someoneElse.Resource = "mallory";
    auto b = Client::Dial(bounded.token(), options(), someoneElse);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "identity_mismatch");
}

TEST_F(ClientTest, AnInvitationSendsNoKeepAliveAndTimesOut) {
    auto admin = dial(admin_);
    ASSERT_TRUE(admin);
    Frame invite;
    invite.Op = "invite";
    invite.Resource = "bob";
    auto issued = request(*admin, invite);
    ASSERT_TRUE(issued) << issued.error().text();
    ASSERT_TRUE(issued->Credential);
    EXPECT_TRUE(issued->Credential->Invitation);
    admin->Close();

    auto guest = dial(*issued->Credential);
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->Welcome().Resource, "bob");
    const auto start = steady_clock::now();
    EXPECT_EQ(endOf(*guest, seconds(20)), "resource tunnel deadline exceeded");
    EXPECT_GE(steady_clock::now() - start, seconds(7));
}

}  // namespace
}  // namespace corv::resourcesideband
