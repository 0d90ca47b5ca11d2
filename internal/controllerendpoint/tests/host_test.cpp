#include "controllerendpoint/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "crypto/crypto.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "relay.hpp"
#include "testsupport.hpp"

namespace corv::controllerendpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;
using testsupport::TempDir;

constexpr const char* kRequest = "0f0e0d0c-0b0a-4908-8706-050403020100";

// A Host on a real tools connection to the test Relay, which plays the
// Agent: the test hands the host what the Agent would send and reads the
// answers where the Relay received them, in order.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        top = fs::canonical(tmp.path()).string();
        root = top + "/root";
        fs::create_directories(root + "/work");
        fs::create_directories(top + "/outside");
        auto r = testpeer::Relay::Start({});
        ASSERT_TRUE(r) << r.error().text();
        relay = std::move(*r);
        relay->setEventSink([this](const std::string& line) {
            std::lock_guard lock(mu);
            if (line.starts_with("message ")) received.push_back(line);
            changed.notify_all();
        });
        async::CancelSource bound(async::Token{}, 15s);
        auto c = controller::Conn::Dial(bound.token(), nullptr, toolsOptions(*relay));
        ASSERT_TRUE(c) << c.error().text();
        conn = *c;
        auto h = Host::New(connectionOf(conn), policy());
        ASSERT_TRUE(h) << h.error().text();
        host = std::move(*h);
    }
    void TearDown() override {
        if (host) host->Close();
        if (conn) conn->Close();
    }

    Policy policy() const { return {"endpoint-1", {root + "/./"}, {"agent-1"}, true, false, 1000}; }

    // The next message of `type` the Relay received from the host.
    Message answer(std::string_view type) {
        async::CancelSource bound(async::Token{}, 10s);
        auto m = relay->waitMessage(type, bound.token());
        EXPECT_TRUE(m) << "no " << type;
        return m ? *m : Message();
    }
    // What the Relay has received up to the first message that contains
    // `last`, "pair" aside (bounded wait for it).
    std::vector<std::string> receivedAfterPairing(const std::string& last) {
        std::unique_lock lock(mu);
        changed.wait_for(lock, 10s, [&] {
            return std::any_of(received.begin(), received.end(), [&](const std::string& line) {
                return line.find(last) != std::string::npos;
            });
        });
        std::vector<std::string> out;
        for (const auto& line : received)
            if (line.find("\"type\":\"pair\"") == std::string::npos) out.push_back(line);
        return out;
    }

    TempDir tmp;
    std::string top, root;
    std::unique_ptr<testpeer::Relay> relay;
    std::shared_ptr<controller::Conn> conn;
    std::unique_ptr<Host> host;
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> received;
};

TEST_F(HostTest, RefusesStartRequestsFromUntrustedSourcesAndCommandsOutsideTheRoots) {
    struct Case {
        const char* name;
        std::string request;  // what the Agent sends
        std::string reply;    // what the host answers
    } cases[] = {
        {"exec_start without source_id",
         R"({"type":"exec_start","request_id":"r1","command":"true"})",
         R"({"type":"exec_rejected","request_id":"r1","reason":"permission_denied",
             "message":"source is not trusted"})"},
        {"file_offer from an untrusted source",
         R"({"type":"file_offer","request_id":"r2","source_id":"agent-2","direction":"push"})",
         R"({"type":"file_error","request_id":"r2","code":"permission_denied",
             "message":"source is not trusted"})"},
        {"sync_start from an untrusted source",
         R"({"type":"sync_start","request_id":"r3","source_id":"stranger"})",
         R"({"type":"sync_error","request_id":"r3","code":"permission_denied",
             "message":"source is not trusted"})"},
        {"a source id that is not text",
         R"({"type":"file_offer","request_id":"r4","source_id":["agent-1"]})",
         R"({"type":"file_error","request_id":"r4","code":"permission_denied",
             "message":"source is not trusted"})"},
        {"no request id to echo", R"({"type":"sync_start","source_id":""})",
         R"({"type":"sync_error","request_id":"","code":"permission_denied",
             "message":"source is not trusted"})"},
        {"exec_start with cwd outside every root",
         R"({"type":"exec_start","request_id":"r5","source_id":"agent-1","cwd":")" + top +
             R"(/outside"})",
         R"({"type":"exec_rejected","request_id":"r5","reason":"invalid_cwd",
             "message":"cwd is outside every allowed root"})"},
        {"exec_start climbing out of its root",
         R"({"type":"exec_start","request_id":"r6","source_id":"agent-1","cwd":")" + root +
             R"(/../outside"})",
         R"({"type":"exec_rejected","request_id":"r6","reason":"invalid_cwd",
             "message":"cwd is outside every allowed root"})"},
    };
    for (const auto& c : cases) {
        auto request = Message::fromObject(Value::parse(c.request));
        EXPECT_TRUE(host->Handle(request)) << c.name;
        const Value want = Value::parse(c.reply);
        EXPECT_EQ(answer(want["type"].get<std::string>()).value(), want) << c.name;
    }
}

TEST_F(HostTest, AMessageNoServiceKnowsIsNotTakenAndNotAnswered) {
    EXPECT_FALSE(host->Handle(Message("pty_probe", {{"request_id", "r1"}})));
    EXPECT_FALSE(host->Handle(Message::fromObject(Value::parse(R"({"type":7})"))));
    // A refusal afterwards shows the order: nothing came before it.
    EXPECT_TRUE(host->Handle(Message("file_offer", {{"request_id", "r2"}})));
    EXPECT_EQ(answer("file_error").getString("request_id"), "r2");
    auto seen = receivedAfterPairing("\"file_error\"");
    ASSERT_EQ(seen.size(), 1u) << testing::PrintToString(seen);
    EXPECT_NE(seen.front().find("\"file_error\""), std::string::npos) << seen.front();
}

TEST_F(HostTest, AnOfferFromATrustedSourceReachesTheFileServiceAndItsBytesLand) {
    const std::string content = "bytes from the Agent\n";
    const std::string target = root + "/work/pushed.txt";
    EXPECT_TRUE(host->Handle(
        Message("file_offer", {{"request_id", kRequest},
                               {"source_id", "agent-1"},
                               {"direction", "push"},
                               {"path", target},
                               {"size", static_cast<int64_t>(content.size())},
                               {"sha256", crypto::hexEncode(crypto::sha256(content))}})));
    EXPECT_EQ(answer("file_accept").getString("request_id"), kRequest);

    // The bytes come on a data stream the Agent opens: the manager takes it
    // from the connection and hands it to the file service.
    async::CancelSource bound(async::Token{}, 10s);
    auto s = relay->openStream(bound.token());
    ASSERT_TRUE(s) << s.error().text();
    auto header = testpeer::pushHeader(kRequest, content.size());
    ASSERT_TRUE(header) << header.error().text();
    (*s)->setWriteDeadline(transport::Clock::now() + 10s);
    ASSERT_TRUE((*s)->write(*header));
    ASSERT_TRUE((*s)->write(content));
    ASSERT_TRUE((*s)->closeWrite());

    Message done = answer("file_complete");
    EXPECT_EQ(done.getString("request_id"), kRequest);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(HostTest, ATrustedCommandRunsInItsConfinedDirectory) {
    // No cwd: the command runs in the first root, resolved. The root is
    // given as "root/./", so a cwd taken unresolved would show.
    EXPECT_TRUE(host->Handle(Message("exec_start", {{"request_id", kRequest},
                                                    {"source_id", "agent-1"},
                                                    {"target_id", "endpoint-1"},
                                                    {"argv", Value::array({"pwd"})}})));
    EXPECT_EQ(answer("exec_accepted").getString("request_id"), kRequest);
    Message out = answer("exec_output");
    auto text = crypto::base64Decode(out.getString("data"));
    ASSERT_TRUE(text) << out.value().dump();
    EXPECT_EQ(std::string(text->begin(), text->end()), root + "\n");
    Message exit = answer("exec_exit");
    EXPECT_EQ(exit.getString("request_id"), kRequest);
    EXPECT_EQ(exit.getInt("exit_code"), 0);
}

TEST_F(HostTest, NewRefusesAMissingConnectionAndABadPolicy) {
    auto none = Host::New(nullptr, policy());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "nil Controller connection");
    EXPECT_EQ(connectionOf(nullptr), nullptr);

    Policy bad = policy();
    bad.MaxFile = 0;
    auto refused = Host::New(connectionOf(conn), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "max file must be 1..4294967296 bytes");
    EXPECT_EQ(host->policy().Roots, std::vector<std::string>{root});
}

}  // namespace
}  // namespace corv::controllerendpoint
