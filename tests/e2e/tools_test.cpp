// corvane connect with remote tools: the test peer's Agent pushes files into
// and pulls files out of the allowed root through the tools connection.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "files.hpp"
#include "peer_fixture.hpp"

namespace corv::e2e {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes with no two nearby runs alike, so a byte lost or moved shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

class RemoteTools : public PeerTest {
  protected:
    void SetUp() override {
        PeerTest::SetUp();
        root = fs::canonical(dir_.path()).string() + "/shared";
        outside = fs::canonical(dir_.path()).string() + "/private";
        fs::create_directories(root + "/in");
        fs::create_directories(outside);
        testpeer::Options o;
        files = std::make_shared<testpeer::Files>(o.machineId);
        o.files = files;
        startPeer(o);
        writeProfile("Host peer\n    Server " + relay_->address() + "\n    Code 123456\n    CA " +
                     dir_.str() + "/ca.pem\n    RemoteTools yes\n    FileRoot " + root +
                     "\n    TrustedSource " + o.machineId + "\n");
    }

    Result<testpeer::FileOutcome> push(const std::string& path, const std::string& content,
                                       testpeer::PushOptions options = {}) {
        async::CancelSource bound(async::Token{}, 30s);
        return files->push(path, content, options, bound.token());
    }

    std::string root, outside;
    std::shared_ptr<testpeer::Files> files;
};

TEST_F(RemoteTools, TheAgentPushesAndPullsInsideTheRootAndIsRefusedElsewhere) {
    auto t = std::make_unique<testsupport::Tmux>(
        std::string(CORVANE_BINARY) + " connect peer; echo connect-exit=$?; sleep 600", 100, 30,
        env());
    ASSERT_TRUE(t->waitText("reverse tools enabled; target id " + ownerId(), 15s)) << t->screen();
    {
        // The terminal and the tools connection.
        async::CancelSource bound(async::Token{}, 15s);
        ASSERT_TRUE(relay_->waitPaired(2, bound.token()));
        // The tools connection's pairing: its own capabilities in their
        // order, the nickname with "-tools", and the owner id as its seat.
        std::optional<protocol::Message> tools;
        for (int i = 0; i < 2 && !tools; ++i) {
            auto pair = relay_->waitMessage("pair", bound.token());
            ASSERT_TRUE(pair) << pair.error().text();
            if (pair->getString("nickname").ends_with("-tools")) tools = *pair;
        }
        ASSERT_TRUE(tools);
        EXPECT_EQ(tools->value()["capabilities"],
                  protocol::Value::parse(
                      R"(["exec.v1","data-stream.v1","file.v1","sync.v1","pty-route.v1"])"));
        EXPECT_EQ(tools->getString("client_id"), ownerId());
    }

    // A push lands at its path with its bytes, mode and time.
    const std::string content = pattern(300 * 1024 + 7);
    testpeer::PushOptions modeAndTime;
    modeAndTime.mode = 0640;
    modeAndTime.mtimeMs = 1700000000123;
    auto pushed = push(root + "/in/pushed.bin", content, modeAndTime);
    ASSERT_TRUE(pushed) << pushed.error().text();
    ASSERT_TRUE(pushed->ok()) << pushed->code << " " << pushed->message;
    EXPECT_EQ(pushed->replies.front().type(), "file_accept");
    EXPECT_EQ(pushed->replies.back().type(), "file_complete");
    EXPECT_EQ(slurp(root + "/in/pushed.bin"), content);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/in/pushed.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);

    // A pull brings the file's bytes out.
    const std::string source = pattern(70000);
    std::ofstream(root + "/report.txt", std::ios::binary) << source;
    {
        async::CancelSource bound(async::Token{}, 30s);
        auto pulled = files->pull(root + "/report.txt", "", bound.token());
        ASSERT_TRUE(pulled) << pulled.error().text();
        ASSERT_TRUE(pulled->ok()) << pulled->code << " " << pulled->message;
        EXPECT_EQ(pulled->bytes, source);
    }

    // Refusals: outside the root, climbing out of it, and an untrusted source.
    struct Case {
        const char* name;
        std::string path;
        std::string source;
        std::string code, message;
    } cases[] = {
        {"outside the root", outside + "/planted", "", "path_outside_root", "unsafe file path"},
        {"through \"..\"", root + "/../private/planted", "", "path_outside_root",
         "unsafe file path"},
        {"untrusted source", root + "/in/planted", "agent-machine-2", "permission_denied",
         "source is not trusted"},
    };
    for (const auto& c : cases) {
        testpeer::PushOptions options;
        options.sourceID = c.source;
        auto refused = push(c.path, "must not land", options);
        ASSERT_TRUE(refused) << c.name << ": " << refused.error().text();
        EXPECT_EQ(refused->code, c.code) << c.name;
        EXPECT_EQ(refused->message, c.message) << c.name;
        EXPECT_FALSE(fs::exists(c.path)) << c.name;
    }
    {
        async::CancelSource bound(async::Token{}, 30s);
        auto refused = files->pull(outside + "/../shared/../private", "", bound.token());
        ASSERT_TRUE(refused) << refused.error().text();
        EXPECT_EQ(refused->code, "path_outside_root");
    }

    // A lost tools connection comes back after the back-off with fresh
    // services, and serves again.
    EXPECT_GE(relay_->dropAll(0, "network gone"), 2u);
    {
        async::CancelSource bound(async::Token{}, 20s);
        ASSERT_TRUE(relay_->waitPaired(4, bound.token()));
    }
    auto again = push(root + "/in/again.txt", "after the reconnection\n");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->ok()) << again->code << " " << again->message;
    EXPECT_EQ(slurp(root + "/in/again.txt"), "after the reconnection\n");

    // "~." ends the command, and the tools connection with it.
    t->type("~.");
    ASSERT_TRUE(t->waitText("connect-exit=0", 20s)) << t->screen();
    async::CancelSource bound(async::Token{}, 15s);
    EXPECT_TRUE(relay_->waitIdle(bound.token()));
    EXPECT_EQ(relay_->pairedNow(), 0u);
    auto after = push(root + "/in/late", "late");
    EXPECT_FALSE(after);
}

TEST_F(RemoteTools, ARefusedPolicyStopsTheToolsAndTheTerminalGoesOn) {
    // Settings take any absolute root; the tools connection finds it missing.
    writeProfile("Host peer\n    Server " + relay_->address() + "\n    Code 123456\n    CA " +
                 dir_.str() + "/ca.pem\n    RemoteTools yes\n    FileRoot " + root +
                 "/missing\n    TrustedSource agent-machine-1\n");
    auto t = corvaneInTerminal("connect peer", 200, 30);
    EXPECT_TRUE(t->waitText(
        "corvane: remote tools stopped: resolve allowed root \"" + root + "/missing\"", 15s))
        << t->screen();
    // Typing waits for the shell, which drops what comes before its prompt.
    EXPECT_TRUE(t->waitScreen(
        [](const std::string& s) { return std::regex_search(s, std::regex("bash-[0-9.]+[#$]")); },
        15s))
        << t->screen();
    t->type("echo still-$((40+2))\r");
    EXPECT_TRUE(t->waitText("still-42")) << t->screen();
    // It gave up at once: no second tools connection.
    EXPECT_EQ(relay_->connections(), 2u);
    t->type("~.");
    EXPECT_EQ(t->waitExit(), 0);
}

}  // namespace
}  // namespace corv::e2e
