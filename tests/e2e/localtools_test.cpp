// The local tools through corvane connect's broker: corvexec runs commands
// on the test peer's Agent machine (this machine, as real child processes)
// over the tools connection, and a second connect on the same pipe leaves
// the tools to the first.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "crypto/crypto.hpp"
#include "execserve.hpp"
#include "fileserve.hpp"
#include "peer_fixture.hpp"
#include "syncserve.hpp"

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
        o.sync = std::make_shared<testpeer::SyncServer>(agentDir, true);
        fileServe->setBarrier([sync = o.sync] { return sync->pendingDirectoryWork(); });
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

    testsupport::ChildResult corvsync(std::vector<std::string> args) const {
        args.insert(args.begin(), {"corvsync", "-socket", toolSocket()});
        return testsupport::runChild(CORVSYNC_BINARY, args, envList(), 60s);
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
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string out(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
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

namespace corv::e2e {
namespace {

// What a tree holds, as `diff -r` and a size+mtime listing would tell:
// every directory and file by path, with size, mtime and content.
std::map<std::string, std::string> listing(const std::string& top) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = fs::relative(it->path(), top).string();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[rel] = "dir";
        } else if (S_ISREG(st.st_mode)) {
            out[rel] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " " +
                       std::to_string(st.st_mode & 0777) + " " +
                       crypto::hexEncode(crypto::sha256(slurp(it->path().string())));
        } else {
            out[rel] = "other";
        }
    }
    return out;
}

int sh(const std::string& command) {
    return std::system(command.c_str());
}

TEST_F(LocalTools, CorvsyncLeavesWhatRsyncWouldInBothDirections) {
    auto t = connectWithTools();
    const std::string src = dir_.str() + "/src";
    auto put = [&](const std::string& rel, const std::string& content, int mode = 0644) {
        fs::create_directories(fs::path(src + "/" + rel).parent_path());
        std::ofstream(src + "/" + rel, std::ios::binary) << content;
        fs::permissions(src + "/" + rel, static_cast<fs::perms>(mode));
    };
    put("top.txt", "top");
    put("empty", "");
    put("a b/ünï cödé.txt", "utf8", 0600);
    {
        // 100 MB of bytes that differ from block to block.
        std::string big(100'000'000, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 131) ^ (i >> 12));
        put("a b/deep/er/file", big);
    }
    put("build/out.o", "obj");
    put("a b/x.tmp", "tmp");
    fs::create_directories(src + "/bare/dir");
    fs::create_symlink("/etc/passwd", src + "/link");
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);

    // What rsync makes of the same source, links and specials left out.
    const std::string want = dir_.str() + "/want";
    ASSERT_EQ(sh("rsync -aq --no-links --no-specials --exclude build/ --exclude '*.tmp' '" + src +
                 "/' '" + want + "/'"),
              0);
    const std::string pushed = agentDir + "/pushed";
    auto r = corvsync({"-exclude", "build/", "-exclude", "*.tmp", src, machineId + ":" + pushed});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("corvsync: sent 4, skipped 0, failed 0, deleted 0, dirs 5, "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listing(pushed), listing(want));

    // Unchanged: nothing is sent again.
    r = corvsync({"-exclude", "build/", "-exclude", "*.tmp", src, machineId + ":" + pushed});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("corvsync: sent 0, skipped 4, failed 0"), std::string::npos) << r.err;

    // A pull with deletion into a directory with extra entries, against
    // rsync --delete from the same source.
    const std::string pulled = dir_.str() + "/pulled", wantPulled = dir_.str() + "/want-pulled";
    for (const auto& d : {pulled, wantPulled}) {
        fs::create_directories(d + "/stale/dir");
        std::ofstream(d + "/stale/dir/f") << "old";
        std::ofstream(d + "/top.txt") << "changed locally";
    }
    ASSERT_EQ(sh("rsync -aq --delete '" + pushed + "/' '" + wantPulled + "/'"), 0);
    // The dry run lists what rsync's --dry-run would move and delete.
    r = corvsync({"-delete", "-dry-run", machineId + ":" + pushed, pulled});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "transfer a b/deep/er/file\ntransfer a b/ünï cödé.txt\ntransfer empty\n"
              "transfer top.txt\ndelete stale/dir/f\ndelete stale/dir\ndelete stale\n");
    EXPECT_TRUE(fs::exists(pulled + "/stale/dir/f"));
    r = corvsync({"-delete", machineId + ":" + pushed, pulled});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listing(pulled), listing(wantPulled));

    // A push outside the Agent's directory is refused.
    r = corvsync({src, machineId + ":" + dir_.str() + "/elsewhere"});
    EXPECT_EQ(r.exitCode, 126) << r.err;
    EXPECT_NE(r.err.find("corvsync: path_outside_root unsafe file path"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_.str() + "/elsewhere"));

    t->type("~.");
    EXPECT_EQ(t->waitExit(), 0);
}

}  // namespace
}  // namespace corv::e2e
