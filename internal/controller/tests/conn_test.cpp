#include "controller/conn.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "async/channel.hpp"
#include "async/event.hpp"
#include "memory_wire.hpp"

namespace corv::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;

Options options() {
    Options o;
    o.Server = "127.0.0.1:1";
    o.PairCode = "123456";
    o.Identity = {"owner-id", "owner-id.abcd1234"};
    o.Nickname = "laptop";
    o.Capabilities = {"pty"};
    return o;
}

Result<Message> next(MemoryWire& w) {
    async::CancelSource bound(async::Token(), 5s);
    return w.fromClient.receive(bound.token());
}

TEST(Pair, SendsPairAndSkipsOtherMessages) {
    MemoryWire w;
    w.toClient.trySend(Message("latency_pong", {{"ts", 1}}));
    w.toClient.trySend(
        Message("paired", {{"code", "123456"}, {"home_dir", "/home/u"}, {"os", "linux"}}));
    auto p = pair(w, options());
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->HomeDir, "/home/u");
    EXPECT_EQ(p->OS, "linux");
    EXPECT_EQ(p->MachineID, "");  // left out by the Relay: empty, no error
    auto sent = next(w);
    ASSERT_TRUE(sent);
    EXPECT_EQ(
        sent->value(),
        Value::parse(R"({"type":"pair","code":"123456","proto_ver":"2.3.0","app_ver":"0.1.0",)"
                     R"("client_id":"owner-id.abcd1234","nickname":"laptop",)"
                     R"("capabilities":["pty"]})"));
}

TEST(Pair, OptionalFieldsLeftOutWhenEmpty) {
    MemoryWire w;
    w.toClient.trySend(Message("paired"));
    Options o = options();
    o.Nickname.clear();
    o.Capabilities.clear();
    ASSERT_TRUE(pair(w, o));
    auto sent = next(w);
    EXPECT_FALSE(sent->has("nickname"));
    EXPECT_FALSE(sent->has("capabilities"));
}

TEST(Pair, Refusals) {
    struct Case {
        Message answer;
        std::string text;
        const Kind* kind;
    } cases[] = {
        {Message("error", {{"msg", "invalid code"}}),
         "the Relay has no session for this pairing code", &kNoSession},
        {Message("error", {{"msg", "version_mismatch"}}), "the Relay refused this protocol version",
         &kVersionRefused},
        {Message("error", {{"msg", "busy"}}), "the Relay refused the pair request: busy", nullptr},
        {Message("kicked", {{"reason", "duplicate seat"}}), "kicked by the Relay: duplicate seat",
         &kKicked},
        {Message("controller_list",
                 {{"limit", 2},
                  {"current", "2"},
                  {"controllers", Value::array({Value{{"id", "id-1"}, {"nickname", "ann"}}, "junk",
                                                Value{{"id", "id-2"}}})}}),
         "all 2 controller seats are taken (2 in use: ann, id-2)", &kSessionFull},
    };
    for (auto& c : cases) {
        MemoryWire w;
        w.toClient.trySend(c.answer);
        auto p = pair(w, options());
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().text(), c.text);
        if (c.kind) {
            EXPECT_TRUE(p.error().is(*c.kind)) << c.text;
        }
    }
    MemoryWire w;
    w.toClient.trySend(Message("kicked", {{"reason", "r"}}));
    auto p = pair(w, options());
    ASSERT_NE(p.error().as<KickedError>(), nullptr);
    EXPECT_EQ(p.error().as<KickedError>()->Reason, "r");
}

TEST(Dial, PairingFailureClosesTheWire) {
    // The wire dies with the failed Dial; its close is observed through a token it cancels.
    async::CancelSource observed;
    struct Observed : MemoryWire {
        async::CancelSource* seen;
        void Close() override {
            seen->cancel();
            MemoryWire::Close();
        }
    };
    Dialer dialer = [&](const async::Token&, const Options&) -> Result<std::unique_ptr<Wire>> {
        auto w = std::make_unique<Observed>();
        w->seen = &observed;
        w->toClient.trySend(Message("error", {{"msg", "invalid code"}}));
        return std::unique_ptr<Wire>(std::move(w));
    };
    auto c = Conn::Dial(async::Token(), dialer, options());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(kNoSession));
    EXPECT_TRUE(observed.token().done());
}

TEST(Dial, CancellingEndsPairingWithASilentRelayAtOnce) {
    auto pipe = std::make_shared<WirePipe>();
    Dialer dialer = [pipe](const async::Token&, const Options&) -> Result<std::unique_ptr<Wire>> {
        return std::unique_ptr<Wire>(std::make_unique<MemoryWire>(pipe));
    };
    async::CancelSource scope;
    async::Channel<Error> result(1);
    std::thread dialling([&] {
        auto c = Conn::Dial(scope.token(), dialer, options());
        result.trySend(c ? Error("paired without an answer") : c.error());
    });
    // The Relay takes the request and never answers.
    async::CancelSource bound(async::Token(), 5s);
    ASSERT_TRUE(pipe->fromClient.receive(bound.token()));
    scope.cancel();
    auto got = result.receive(bound.token());
    if (!got) pipe->closed.cancel();  // let a Dial that ignored the token return
    dialling.join();
    ASSERT_TRUE(got) << "pairing went on after the token ended";
    EXPECT_TRUE(got->is(async::kCanceled)) << got->text();
    EXPECT_TRUE(pipe->closed.token().done());
}

// A paired connection over a memory wire, with the test's end of the wire.
struct Served {
    MemoryWire* wire;
    std::shared_ptr<Conn> conn;
    Served() {
        auto w = std::make_unique<MemoryWire>();
        wire = w.get();
        conn = std::make_shared<Conn>(std::move(w), Paired{"123456", "/home/u", "linux", "m1"},
                                      systemNow);
    }
};

TEST(Serve, KickEndsWithKickedError) {
    Served s;
    s.wire->toClient.trySend(Message("kicked", {{"reason", "admin"}}));
    Error e = s.conn->Serve(async::Token(), nullptr);
    EXPECT_TRUE(e.is(kKicked));
    EXPECT_EQ(e.text(), "kicked by the Relay: admin");
    EXPECT_TRUE(s.wire->closed.token().done());  // the wire is closed when Serve returns
}

TEST(Serve, PresenceAndHandlerOrder) {
    Served s;
    std::vector<std::string> seen;
    std::vector<std::pair<bool, std::string>> presence;
    s.wire->toClient.trySend(Message("agent_offline", {{"reason", "sleeping"}}));
    s.wire->toClient.trySend(Message("PTY_DATA"));
    s.wire->toClient.trySend(Message("latency_pong", {{"ts", 5}}));
    s.wire->toClient.trySend(Message("e2e_pong", {{"probe_id", "x"}}));
    s.wire->toClient.trySend(Message("agent_online"));
    s.wire->toClient.trySend(Message("kicked"));
    Error e = s.conn->Serve(async::Token(), [&](const Message& m) {
        seen.emplace_back(m.type());
        presence.push_back(s.conn->AgentOffline());
    });
    EXPECT_TRUE(e.is(kKicked));
    EXPECT_EQ(seen, (std::vector<std::string>{"agent_offline", "PTY_DATA", "agent_online"}));
    EXPECT_EQ(presence[0], (std::pair<bool, std::string>{true, "sleeping"}));
    EXPECT_EQ(s.conn->AgentOffline(), (std::pair<bool, std::string>{false, ""}));
}

TEST(Serve, CancellingReturnsPromptlyWithTheCancellation) {
    Served s;
    async::CancelSource scope;
    Error result("not yet");
    async::Event done;
    std::thread t([&] {
        result = s.conn->Serve(scope.token(), nullptr);
        done.set();
    });
    scope.cancel();
    EXPECT_TRUE(done.waitUntil(async::Clock::now() + 5s));
    t.join();
    EXPECT_TRUE(result.is(async::kCanceled));
}

TEST(Serve, ReceiveErrorEndsServe) {
    Served s;
    s.wire->Close();
    Error e = s.conn->Serve(async::Token(), nullptr);
    EXPECT_TRUE(e.is(kClosed));
}

TEST(Serve, HeartbeatSendsRelayAndAgentProbes) {
    Served s;
    s.conn->setHeartbeat(10ms);
    async::CancelSource scope;
    std::thread t([&] { s.conn->Serve(scope.token(), nullptr); });
    auto first = next(*s.wire);
    auto second = next(*s.wire);
    scope.cancel();
    t.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->type(), "latency_ping");
    EXPECT_EQ(second->type(), "e2e_ping");
}

}  // namespace
}  // namespace corv::controller
