// The local tools through corvane connect's broker: corvexec runs commands
// on the test peer's Agent machine (this machine, as real child processes)
// over the tools connection, and a second connect on the same pipe leaves
// the tools to the first.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "execserve.hpp"
#include "fileserve.hpp"
#include "peer_fixture.hpp"

namespace corv::e2e {
namespace {

namespace fs = std::filesystem;

class LocalTools : public PeerTest {
  protected:
    void SetUp() override {
        PeerTest::SetUp();
        root = fs::canonical(dir_.path()).string() + "/shared";
        agentDir = fs::canonical(dir_.path()).string() + "/agent";
        fs::create_directories(root);
        fs::create_directories(agentDir);
        testpeer::Options o;
        machineId = o.machineId;
        exec = std::make_shared<testpeer::ExecServer>(o.machineId);
        o.exec = exec;
        fileServe = std::make_shared<testpeer::FileServe>(agentDir);
        o.fileServe = fileServe;
        startPeer(o);
        writeProfile("Host peer\n    Server " + relay_->address() + "\n    Code 123456\n    CA " +
                     dir_.str() + "/ca.pem\n    RemoteTools yes\n    FileRoot " + root +
                     "\n    TrustedSource " + o.machineId + "\n");
    }

    // connect in a terminal, once its broker serves and its tools
    // connection is paired.
    std::unique_ptr<testsupport::Tmux> connectWithTools() {
        auto t = corvaneInTerminal("connect peer", 200, 30);
        EXPECT_TRUE(t->waitText("; local socket " + toolSocket(), 15s)) << t->screen();
        // The id exists once connect has made it.
        EXPECT_NE(t->screen().find("corvane: reverse tools enabled; target id " + ownerId() +
                                   "; local socket " + toolSocket()),
                  std::string::npos)
            << t->screen();
        async::CancelSource bound(async::Token{}, 15s);
        EXPECT_TRUE(relay_->waitPaired(2, bound.token()));
        return t;
    }

    std::vector<std::string> corvexecArgs(std::vector<std::string> command) const {
        std::vector<std::string> args = {"corvexec", "-socket", toolSocket(),
                                         "-target",  machineId, "--"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    // corvexec running "sleep 30" on the Agent's machine, in a terminal of
    // its own; `id` is its request id once the Agent has it.
    std::unique_ptr<testsupport::Tmux> sleepingTool(std::string& id) {
        auto tool = std::make_unique<testsupport::Tmux>(std::string(CORVEXEC_BINARY) + " -socket " +
                                                            toolSocket() + " -target " + machineId +
                                                            " -- sleep 30; echo exec-exit=$?",
                                                        100, 10, env());
        async::CancelSource bound(async::Token{}, 15s);
        auto start = exec->waitRequest("exec_start", "", bound.token());
        EXPECT_TRUE(start) << start.error().text();
        if (start) id = start->getText("request_id");
        return tool;
    }

    testsupport::ChildResult corvcp(const std::string& from, const std::string& to) const {
        return testsupport::runChild(CORVCP_BINARY, {"corvcp", "-socket", toolSocket(), from, to},
                                     envList(), 30s);
    }

    std::string root, agentDir, machineId;
    std::shared_ptr<testpeer::ExecServer> exec;
    std::shared_ptr<testpeer::FileServe> fileServe;
};

TEST_F(LocalTools, CorvexecRunsACommandOnTheAgentMachineWithItsOutputAndStatus) {
    auto t = connectWithTools();
    auto r = testsupport::runChild(CORVEXEC_BINARY,
                                   corvexecArgs({"sh", "-c", "echo out; echo err >&2; exit 3"}),
                                   envList(), 30s);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // The Agent got it as an exec_start of the broker's making.
    auto start = exec->requests();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].type(), "exec_start");
    EXPECT_EQ(start[0].getText("target_id"), machineId);
    EXPECT_EQ(start[0].getText("stdin_mode"), "closed");
    EXPECT_EQ(start[0].getText("request_id").size(), 36u);

    // A command the Agent refuses (no such program) ends with 126.
    r = testsupport::runChild(CORVEXEC_BINARY, corvexecArgs({"/nonexistent/program"}), envList(),
                              30s);
    EXPECT_EQ(r.exitCode, 126) << r.err;
    EXPECT_NE(r.err.find("corvexec: spawn_failed"), std::string::npos) << r.err;

    t->type("~.");
    EXPECT_EQ(t->waitExit(), 0);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(LocalTools, CorvcpPushesAndPullsAFileAndReportsARefusal) {
    auto t = connectWithTools();
    std::string content(300 * 1024 + 5, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string local = dir_.str() + "/local.bin";
    std::ofstream(local, std::ios::binary) << content;
    const std::string size = std::to_string(content.size());

    auto r = corvcp(local, machineId + ":" + agentDir + "/pushed.bin");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(slurp(agentDir + "/pushed.bin"), content);
    EXPECT_NE(r.err.find("/" + size + " bytes (100.0%)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("corvcp: complete " + size + " bytes\n")) << r.err;

    r = corvcp(machineId + ":" + agentDir + "/pushed.bin", dir_.str() + "/pulled.bin");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(slurp(dir_.str() + "/pulled.bin"), content);
    EXPECT_TRUE(r.err.ends_with("corvcp: complete " + size + " bytes\n")) << r.err;

    // The Agent refuses a path outside its directory; nothing lands there.
    r = corvcp(local, machineId + ":" + dir_.str() + "/elsewhere.bin");
    EXPECT_EQ(r.exitCode, 126) << r.err;
    EXPECT_NE(r.err.find("corvcp: path_outside_root"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_.str() + "/elsewhere.bin"));

    t->type("~.");
    EXPECT_EQ(t->waitExit(), 0);
}

TEST_F(LocalTools, CtrlCCancelsTheRemoteCommand) {
    auto t = connectWithTools();
    std::string id;
    auto tool = sleepingTool(id);
    ASSERT_FALSE(id.empty());
    tool->keys("C-c");
    EXPECT_TRUE(tool->waitText("exec-exit=130", 15s)) << tool->screen();
    async::CancelSource bound(async::Token{}, 15s);
    auto cancel = exec->waitRequest("exec_cancel", id, bound.token());
    ASSERT_TRUE(cancel) << cancel.error().text();
    EXPECT_EQ(cancel->getText("signal"), "TERM");
    t->type("~.");
    EXPECT_EQ(t->waitExit(), 0);
}

TEST_F(LocalTools, ALostToolsConnectionEndsTheRunningCommandsOfTheTools) {
    auto t = connectWithTools();
    std::string id;
    auto tool = sleepingTool(id);
    ASSERT_FALSE(id.empty());
    EXPECT_GE(relay_->dropAll(0, "network gone"), 2u);
    EXPECT_TRUE(tool->waitText("exec-exit=125", 15s)) << tool->screen();
    EXPECT_NE(tool->screen().find("corvexec: connection_lost"), std::string::npos)
        << tool->screen();
    t->type("~.");
    EXPECT_EQ(t->waitExit(), 0);
}

TEST_F(LocalTools, WithoutABrokerTheToolIsUnavailable) {
    auto r = testsupport::runChild(CORVEXEC_BINARY, corvexecArgs({"true"}), envList(), 30s);
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_NE(r.err.find("corvexec: daemon unavailable: "), std::string::npos) << r.err;
    EXPECT_TRUE(exec->requests().empty());
}

TEST_F(LocalTools, ASecondConnectLeavesTheToolsToTheFirst) {
    auto first = connectWithTools();
    auto second = corvaneInTerminal("connect peer", 200, 30);
    const std::string id = ownerId();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(second->waitText(
        "corvane: reverse tools are served by another local corvane; target id " + id, 15s))
        << second->screen();
    // Two terminals and one tools connection.
    async::CancelSource bound(async::Token{}, 15s);
    EXPECT_TRUE(relay_->waitPaired(3, bound.token()));
    EXPECT_EQ(relay_->connections(), 3u);
    // The first one still serves the tools.
    auto r = testsupport::runChild(CORVEXEC_BINARY, corvexecArgs({"sh", "-c", "exit 7"}), envList(),
                                   30s);
    EXPECT_EQ(r.exitCode, 7) << r.err;
    second->type("~.");
    EXPECT_EQ(second->waitExit(), 0);
    first->type("~.");
    EXPECT_EQ(first->waitExit(), 0);
    // Once it ended, nobody serves the pipe.
    r = testsupport::runChild(CORVEXEC_BINARY, corvexecArgs({"true"}), envList(), 30s);
    EXPECT_EQ(r.exitCode, 125) << r.err;
}

TEST_F(LocalTools, AToolSocketTheBrokerCannotServeEndsConnect) {
    writeProfile("Host peer\n    Server " + relay_->address() + "\n    Code 123456\n    CA " +
                 dir_.str() + "/ca.pem\n    RemoteTools yes\n    FileRoot " + root +
                 "\n    TrustedSource " + machineId + "\n    ToolSocket relative.sock\n");
    auto t = corvaneInTerminal("connect peer; echo connect-exit=$?", 200, 30);
    EXPECT_TRUE(t->waitText("connect-exit=255", 15s)) << t->screen();
    EXPECT_NE(t->screen().find("corvane: start remote-tools IPC: named pipe path must start with "
                               "\\\\.\\pipe\\ : relative.sock"),
              std::string::npos)
        << t->screen();
    EXPECT_EQ(relay_->connections(), 0u);
}

}  // namespace
}  // namespace corv::e2e
