// The client against an independent QUIC stack: a Relay and Agent on
// quic-go (quicgo/), reached over loopback and over a veth pair between two
// network namespaces with Ethernet's MTU. Our own test peer runs our own
// QUIC engine, so only a peer like this one shows what a standard server
// makes of our packets, transport parameters, streams and closes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "certs.hpp"
#include "child.hpp"
#include "content.hpp"
#include "digest.hpp"
#include "netns.hpp"
#include "quicgo_server.hpp"
#include "testsupport.hpp"
#include "tmux.hpp"

namespace corv::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kMachine = "interop-machine";
constexpr const char* kHome = "/home/interop";
constexpr int64_t kBulk = int64_t{64} << 20;

enum class Path { Loopback, Veth };

const char* name(Path p) {
    return p == Path::Loopback ? "Loopback" : "Veth";
}
void PrintTo(Path p, std::ostream* out) {
    *out << name(p);
}
std::string pathName(const ::testing::TestParamInfo<Path>& info) {
    return name(info.param);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// `size` bytes of the shared content, into a file.
void writeContent(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> block(1 << 20);
    for (uint64_t at = 0; at < size;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        fill({block.data(), n}, at);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        at += n;
    }
    ASSERT_TRUE(out.good()) << path;
}

class Interop : public ::testing::TestWithParam<Path> {
  protected:
    void SetUp() override {
        if (GetParam() == Path::Veth) {
            if (::geteuid() != 0 || ipProgram().empty()) {
                const char* why =
                    "the veth cases need root and iproute2 to make network namespaces";
                // CI has both: there a missing one is a failure, not a skip.
                if (std::getenv("CI") != nullptr) GTEST_FAIL() << why;
                GTEST_SKIP() << why;
            }
            auto made = VethPair::Make();
            ASSERT_TRUE(made) << made.error().text();
            veth_ = std::move(*made);
        }
        auto certs = testpeer::makeCertificates({"127.0.0.1", VethPair::kServerAddress}, false);
        ASSERT_TRUE(certs) << certs.error().text();
        auto other = testpeer::makeCertificates({"127.0.0.1", VethPair::kServerAddress}, false);
        ASSERT_TRUE(other) << other.error().text();
        fingerprint_ = certs->fingerprint;
        otherFingerprint_ = other->fingerprint;
        writeFile(ca(), certs->caPEM);
        writeFile(otherCA(), other->caPEM);
        writeFile(dir_.str() + "/cert.pem", certs->certPEM);
        writeFile(dir_.str() + "/key.pem", certs->keyPEM);
        fs::create_directories(dir_.str() + "/xdg");
    }
    void TearDown() override {
        // Whatever the test looked at, the server met nothing it could not
        // read.
        if (server_) {
            const std::string log = server_->log();
            for (const char* bad :
                 {"\"protocol_error\"", "\"control_error\"", "\"stream_refused\"", "\"fatal\""}) {
                EXPECT_FALSE(contains(log, bad)) << log;
            }
        }
        // The server runs inside the namespaces: it goes first.
        server_.reset();
        veth_.reset();
    }

    std::string ca() const { return dir_.str() + "/ca.pem"; }
    std::string otherCA() const { return dir_.str() + "/other-ca.pem"; }

    void startServer(const std::vector<std::string>& flags = {}) {
        const bool veth = GetParam() == Path::Veth;
        auto s =
            QuicGoServer::Start(veth ? veth_->inServer({}) : std::vector<std::string>{},
                                std::string(veth ? VethPair::kServerAddress : "127.0.0.1") + ":0",
                                dir_.str() + "/cert.pem", dir_.str() + "/key.pem", flags);
        ASSERT_TRUE(s) << s.error().text();
        server_ = std::move(*s);
    }

    // Runs a program of ours to its end, on the client's host.
    testsupport::ChildResult run(const std::string& binary, const std::vector<std::string>& args,
                                 std::chrono::seconds timeout = 60s) const {
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        if (veth_) argv = veth_->inClient(argv);
        return testsupport::runChild(argv.front(), argv, env(), timeout);
    }
    testsupport::ChildResult client(const std::vector<std::string>& args,
                                    std::chrono::seconds timeout = 60s) const {
        std::vector<std::string> all{"-server", server_->address()};
        all.insert(all.end(), args.begin(), args.end());
        return run(INTEROP_CLIENT_BINARY, all, timeout);
    }

    // The shell command that runs corvane with `args` on the client's host.
    std::string corvaneCommand(const std::string& args) const {
        std::string prefix;
        if (veth_) {
            for (const auto& a : veth_->inClient({}))
                prefix += a + " ";
        }
        return prefix + CORVANE_BINARY + " " + args;
    }

    void writeProfile(const std::string& extra = "") const {
        writeFile(dir_.str() + "/config", "Host interop\n    Server " + server_->address() +
                                              "\n    Code 123456\n    CA " + ca() + "\n" + extra);
    }
    testsupport::Tmux::Env tmuxEnv() const {
        return {{"CORVANE_CONFIG", dir_.str() + "/config"},
                {"CORVANE_CONTROLLER_SOCKET", dir_.str() + "/tools.sock"},
                {"XDG_CONFIG_HOME", dir_.str() + "/xdg"},
                {"HOME", dir_.str()},
                {"LANG", "C.UTF-8"}};
    }
    std::vector<std::string> env() const {
        std::vector<std::string> out{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const auto& [k, v] : tmuxEnv())
            out.push_back(k + "=" + v);
        return out;
    }
    std::string ownerId() const {
        std::ifstream in(dir_.str() + "/xdg/Corvane/client-id.txt");
        std::string id;
        in >> id;
        return id;
    }

    // The server saw the client close the connection with code 0
    // "shutdown".
    void expectShutdown() {
        auto closed = server_->waitEvent("closed", 20s);
        ASSERT_TRUE(closed) << closed.error().text() << "\n" << server_->log();
        EXPECT_EQ(protocol::asString(*closed, "reason"), "shutdown") << closed->dump();
        EXPECT_EQ(protocol::asInt(*closed, "code"), 0) << closed->dump();
        EXPECT_EQ(closed->value("remote", false), true) << closed->dump();
    }

    testsupport::TempDir dir_;
    std::unique_ptr<VethPair> veth_;
    std::unique_ptr<QuicGoServer> server_;
    std::string fingerprint_, otherFingerprint_;
};

TEST_P(Interop, EachTrustModeHandshakesAndPairsAndTheWrongOnesFailCleanly) {
    startServer();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error;  // empty: it pairs
        bool handshakes;    // the server got a connection
    };
    const std::vector<Case> cases = {
        {"CA file", {"-ca", ca()}, "", true},
        {"fingerprint", {"-fingerprint", fingerprint_}, "", true},
        {"fingerprint upper case with colons",
         {"-fingerprint", testsupport::upperWithColons(fingerprint_)},
         "",
         true},
        {"insecure", {"-insecure"}, "", true},
        {"wrong fingerprint",
         {"-fingerprint", otherFingerprint_},
         "dial: server certificate fingerprint mismatch",
         false},
        {"wrong fingerprint, also insecure",
         {"-insecure", "-fingerprint", otherFingerprint_},
         "dial: server certificate fingerprint mismatch",
         false},
        {"a CA that did not sign it",
         {"-ca", otherCA()},
         "dial: The certificate is NOT trusted",
         false},
        {"the system's CAs only", {}, "dial: The certificate is NOT trusted", false},
        {"a code the server does not serve",
         {"-ca", ca(), "-code", "654321"},
         "pair: the Relay has no session for this pairing code",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client(c.args, 30s);
        ASSERT_FALSE(r.timedOut) << r.out << r.err << "\n" << server_->log();
        if (c.error.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out,
                      "handshake ok\npaired interop-machine linux /home/interop\n"
                      "control ok ptys 2\nclosed\n");
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_TRUE(contains(r.err, "corv-interop-client: " + c.error)) << r.err;
        }
        if (!c.handshakes) {
            // The client ends the handshake with an alert, so the server
            // does not wait for it to time out.
            auto closed = server_->waitEvent("quic_closed", 20s, [](const protocol::Value& e) {
                return contains(protocol::asString(e, "error"), "tls: bad certificate");
            });
            EXPECT_TRUE(closed) << closed.error().text() << "\n" << server_->log();
        } else {
            auto connected = server_->waitEvent("connected", 20s);
            ASSERT_TRUE(connected) << connected.error().text();
            EXPECT_EQ(protocol::asString(*connected, "server_name"),
                      "ctrl-" + (c.error.empty() ? std::string("123456") : std::string("654321")));
            EXPECT_EQ(protocol::asString(*connected, "alpn"), "corvane-ctrl");
            expectShutdown();
        }
    }
}

TEST_P(Interop, AHandshakeWithARetryPairs) {
    startServer({"-retry"});
    auto r = client({"-ca", ca()}, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << server_->log();
    EXPECT_TRUE(contains(r.out, "control ok")) << r.out;
    expectShutdown();
}

TEST_P(Interop, DataStreamsMove64MiBEachWayWithTheirDigestsCheckedOnBothEnds) {
    startServer();
    const std::string want = contentDigest(kBulk);
    auto r =
        client({"-ca", ca(), "-up", std::to_string(kBulk), "-down", std::to_string(kBulk)}, 180s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << "\n" << server_->log();
    EXPECT_TRUE(contains(r.out, "up " + std::to_string(kBulk) + " " + want + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "down " + std::to_string(kBulk) + " " + want + "\n")) << r.out;
    auto seen = server_->waitEvent("stream_received", 10s);
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(protocol::asString(*seen, "sha256"), want);
    EXPECT_EQ(protocol::asInt(*seen, "size"), kBulk);
    expectShutdown();
}

TEST_P(Interop, TheClientFollowsTheKeyUpdatesThatTheServerStarts) {
    startServer();
    // quic-go moves to new keys after 100000 packets sent or received with
    // the current ones: 160 MiB from the server is more than that.
    const int64_t size = int64_t{160} << 20;
    auto r = client({"-ca", ca(), "-down", std::to_string(size)}, 180s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << "\n" << server_->log();
    EXPECT_TRUE(contains(r.out, "down " + std::to_string(size) + " " + contentDigest(size) + "\n"))
        << r.out;
    auto closed = server_->waitEvent("closed", 20s);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_GE(protocol::asInt(*closed, "key_updates_local"), 1) << closed->dump();
    EXPECT_EQ(protocol::asString(*closed, "reason"), "shutdown") << closed->dump();
}

TEST_P(Interop, AQuietConnectionOutlivesAShortIdleTimeoutOfTheServer) {
    // A Relay may announce a shorter idle timeout than ours; the
    // connection's own keep-alive must come within it.
    startServer({"-idle", "3s"});
    auto r = client({"-ca", ca(), "-quiet", "7"}, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << "\n" << server_->log();
    EXPECT_TRUE(contains(r.out, "control ok ptys 2\ncontrol ok ptys 2\nclosed\n")) << r.out;
    expectShutdown();
}

TEST_P(Interop, StreamsBeyondBothStreamLimitsWaitForCreditAndAllArrive) {
    startServer();
    // Three times the 100 streams that each side lets the other have open.
    auto r = client({"-ca", ca(), "-streams", "300"}, 120s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << "\n" << server_->log();
    EXPECT_TRUE(contains(r.out, "up streams 300\ndown streams 300\n")) << r.out;
    expectShutdown();
}

TEST_P(Interop, LsPrintsTheAgentsTable) {
    startServer();
    writeProfile();
    auto r = run(CORVANE_BINARY, {"ls", "interop"}, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << server_->log();
    EXPECT_EQ(r.out,
              "PTY  STATE    WHOSE           DIRECTORY\n"
              "1    running  other:3f2a9c1e  /srv/build\n"
              "12   exited   unknown         /srv\n");
    EXPECT_EQ(r.err, "");
    expectShutdown();
}

TEST_P(Interop, ConnectAttachesEchoesTypedTextAndLeavesWithTildeDot) {
    startServer();
    writeProfile();
    testsupport::Tmux t(corvaneCommand("connect interop") + "; echo connect-exit=$?; sleep 600",
                        100, 30, tmuxEnv());
    // The listed terminals run elsewhere: connect makes the next one in the
    // Agent's home.
    ASSERT_TRUE(t.waitText("interop echo terminal 2 in /home/interop", 20s)) << t.screen() << "\n"
                                                                             << server_->log();
    auto created = server_->waitEvent("pty_created", 10s);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(protocol::asString(*created, "cwd"), kHome);
    EXPECT_EQ(protocol::asString(*created, "client_id"), ownerId());
    // The console is raw: what shows is what the Agent echoed.
    t.type("typed-through-quic-go");
    t.keys("Enter");
    ASSERT_TRUE(t.waitText("typed-through-quic-go")) << t.screen();
    t.type("~.");
    ASSERT_TRUE(t.waitText("connect-exit=0")) << t.screen() << "\n" << server_->log();
    expectShutdown();
}

TEST_P(Interop, TheToolsConnectionTakesAPushAndServesAPull) {
    const std::string root = fs::canonical(dir_.path()).string() + "/shared";
    fs::create_directories(root + "/in");
    fs::create_directories(root + "/out");
    const uint64_t pushSize = (uint64_t{16} << 20) + 1;
    const uint64_t pullSize = (uint64_t{16} << 20) + 12345;
    const std::string pushed = root + "/in/pushed.bin", source = root + "/out/source.bin";
    writeContent(source, pullSize);
    startServer({"-push", pushed, "-push-size", std::to_string(pushSize), "-pull", source});
    writeProfile("    RemoteTools yes\n    FileRoot " + root + "\n    TrustedSource " + kMachine +
                 "\n");
    testsupport::Tmux t(corvaneCommand("connect interop") + "; echo connect-exit=$?; sleep 600",
                        100, 30, tmuxEnv());
    ASSERT_TRUE(t.waitText("reverse tools enabled", 20s)) << t.screen() << "\n" << server_->log();

    auto push = server_->waitEvent("push", 120s);
    ASSERT_TRUE(push) << push.error().text() << "\n" << server_->log();
    EXPECT_EQ(push->value("ok", false), true) << push->dump();
    auto pull = server_->waitEvent("pull", 120s);
    ASSERT_TRUE(pull) << pull.error().text() << "\n" << server_->log();
    EXPECT_EQ(pull->value("ok", false), true) << pull->dump();

    // The pushed file is in place with its bytes, mode and time, and
    // nothing else is left beside it.
    EXPECT_EQ(testsupport::fileDigest(pushed), contentDigest(pushSize));
    EXPECT_EQ(protocol::asString(*push, "sha256"), contentDigest(pushSize));
    struct stat st {};
    ASSERT_EQ(::stat(pushed.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), pushSize);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, 1700000000123);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root + "/in"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"pushed.bin"});

    // The pulled file reached the Agent whole.
    EXPECT_EQ(protocol::asInt(*pull, "size"), int64_t(pullSize));
    EXPECT_EQ(protocol::asString(*pull, "sha256"), contentDigest(pullSize));

    t.type("~.");
    ASSERT_TRUE(t.waitText("connect-exit=0")) << t.screen() << "\n" << server_->log();
    // Both connections, the terminal's and the tools one.
    expectShutdown();
    expectShutdown();
}

INSTANTIATE_TEST_SUITE_P(Paths, Interop, ::testing::Values(Path::Loopback, Path::Veth), pathName);

}  // namespace
}  // namespace corv::interop
