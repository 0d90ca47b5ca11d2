// corvane connect with remote tools: the test peer's Agent pushes files into
// and pulls files out of the allowed root through the tools connection.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "crypto/crypto.hpp"
#include "digest.hpp"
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

// Writes `size` bytes of the peer's source pattern into `path`, a block at a
// time, and returns their SHA-256.
std::string writePattern(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    crypto::Sha256 digest;
    std::string block;
    for (uint64_t at = 0; at < size; at += block.size()) {
        block.resize(std::min<uint64_t>(size - at, 1 << 20));
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(testpeer::sourceByte(at + i));
        digest.update(block);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.flush();
    EXPECT_TRUE(out.good()) << path;
    return crypto::hexEncode(digest.finish());
}

// Watches a directory for the temporary files that pushes write beside
// their targets: which ones appeared, and whether any is left. It waits on
// the directory's removal events, not on a clock.
class TemporaryFiles {
  public:
    explicit TemporaryFiles(std::string dir)
        : dir_(std::move(dir)), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_GE(::inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM), 0);
    }
    ~TemporaryFiles() { ::close(fd_); }

    static bool isTemporary(const std::string& name) {
        return name.starts_with(".") && name.find(".corvcp-") != std::string::npos;
    }
    // Temporary files created since the watch began.
    std::set<std::string> created() {
        drain();
        return created_;
    }
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (isTemporary(e.path().filename().string())) out.push_back(e.path().string());
        }
        return out;
    }
    // Waits at most `limit` until no temporary file is left.
    bool waitNoneLeft(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!left().empty()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            (void)::poll(
                &p, 1,
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() +
                    1));
            drain();
        }
        return true;
    }

  private:
    void drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if ((e->mask & IN_CREATE) != 0 && e->len > 0 && isTemporary(e->name)) {
                    created_.insert(e->name);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    std::string dir_;
    int fd_;
    std::set<std::string> created_;
};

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

    Result<testpeer::FileOutcome> pushFile(const std::string& path, const std::string& source,
                                           testpeer::PushOptions options = {}) {
        async::CancelSource bound(async::Token{}, 60s);
        return files->pushFile(path, source, options, bound.token());
    }

    // corvane connect in a terminal, once its terminal and tools
    // connections have paired; nullptr (and a failure) when they did not.
    std::unique_ptr<testsupport::Tmux> connectWithTools() {
        auto t = std::make_unique<testsupport::Tmux>(
            std::string(CORVANE_BINARY) + " connect peer; echo connect-exit=$?; sleep 600", 100, 30,
            env());
        EXPECT_TRUE(t->waitText("reverse tools enabled; target id " + ownerId(), 15s))
            << t->screen();
        async::CancelSource bound(async::Token{}, 15s);
        auto paired = relay_->waitPaired(2, bound.token());
        EXPECT_TRUE(paired) << paired.error().text();
        return paired ? std::move(t) : nullptr;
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

TEST_F(RemoteTools, FilesOfAnySizeGoBothWaysWithTheirBytesModeAndTime) {
    auto t = connectWithTools();
    ASSERT_TRUE(t);
    struct Case {
        const char* name;
        uint64_t size;
        int64_t mode;
        int64_t mtimeMs;
    } cases[] = {
        // A stream that carries its header and nothing else.
        {"empty", 0, 0600, 0},
        {"one byte", 1, 0640, 1000},
        // Large enough that every buffer and window on the way fills many
        // times over; the odd tail ends in a partial block.
        {"100 MiB", (100 << 20) + 5, 0604, 1700000000123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir_.str() + "/" + c.name + ".src";
        const std::string sha = writePattern(source, c.size);
        TemporaryFiles temporaries(root + "/in");

        testpeer::PushOptions modeAndTime;
        modeAndTime.mode = c.mode;
        modeAndTime.mtimeMs = c.mtimeMs;
        const std::string landed = root + "/in/" + c.name + ".bin";
        // A file that arrived, either way: the bytes, mode and time sent.
        auto expectKept = [&](const std::string& what, const Result<testpeer::FileOutcome>& outcome,
                              const std::string& path) {
            ASSERT_TRUE(outcome) << what << ": " << outcome.error().text();
            ASSERT_TRUE(outcome->ok()) << what << ": " << outcome->code << " " << outcome->message;
            EXPECT_EQ(outcome->size, c.size) << what;
            EXPECT_EQ(outcome->sha256, sha) << what;
            EXPECT_EQ(testsupport::fileDigest(path), sha) << what;
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << what;
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size) << what;
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << what;
            EXPECT_EQ(st.st_mtim.tv_sec, c.mtimeMs / 1000) << what;
            EXPECT_EQ(st.st_mtim.tv_nsec, c.mtimeMs % 1000 * 1000000) << what;
        };
        expectKept("pushed", pushFile(landed, source, modeAndTime), landed);
        // It was written beside its target and moved into place.
        EXPECT_EQ(temporaries.created().size(), 1u);
        EXPECT_TRUE(temporaries.left().empty());

        // Pulled back, it comes with the same bytes, mode and time.
        const std::string saved = dir_.str() + "/" + c.name + ".pulled";
        async::CancelSource bound(async::Token{}, 60s);
        expectKept("pulled", files->pullFile(landed, saved, "", bound.token()), saved);
    }

    t->type("~.");
    EXPECT_TRUE(t->waitText("connect-exit=0", 20s)) << t->screen();
}

TEST_F(RemoteTools, AToolsConnectionLostInMidPushLeavesNothingAndServesAgain) {
    auto t = connectWithTools();
    ASSERT_TRUE(t);
    const uint64_t size = 32 << 20;
    const std::string source = dir_.str() + "/cut.src";
    const std::string sha = writePattern(source, size);
    const std::string target = root + "/in/cut.bin";
    TemporaryFiles temporaries(root + "/in");

    // The first 4 MiB have reached the client when the connection goes.
    testpeer::PushOptions cut;
    cut.dropToolsAfter = 4 << 20;
    auto lost = pushFile(target, source, cut);
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().text().find("dropped"), std::string::npos) << lost.error().text();
    EXPECT_EQ(temporaries.created().size(), 1u);
    EXPECT_TRUE(temporaries.waitNoneLeft(10s)) << temporaries.left().front();
    EXPECT_FALSE(fs::exists(target));

    // The runner pairs a new tools connection after its back-off; the
    // terminal connection was not touched.
    {
        async::CancelSource bound(async::Token{}, 20s);
        auto again = relay_->waitPaired(3, bound.token());
        ASSERT_TRUE(again) << again.error().text();
    }
    EXPECT_EQ(relay_->pairedNow(), 2u);
    auto pushed = pushFile(target, source);
    ASSERT_TRUE(pushed) << pushed.error().text();
    ASSERT_TRUE(pushed->ok()) << pushed->code << " " << pushed->message;
    EXPECT_EQ(testsupport::fileDigest(target), sha);
    EXPECT_TRUE(temporaries.left().empty());

    t->type("~.");
    EXPECT_TRUE(t->waitText("connect-exit=0", 20s)) << t->screen();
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
