// Transfers this machine starts towards the Agent, over a real tools
// connection to the test Relay, whose Agent serves the offers in a
// directory of its own: the host's file service is reached as the local
// tools reach it, through StartLocal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "async/taskset.hpp"
#include "controllerendpoint/host.hpp"
#include "crypto/crypto.hpp"
#include "file/file.hpp"
#include "fileserve.hpp"
#include "fixture.hpp"
#include "relay.hpp"
#include "syncserve.hpp"
#include "testsupport.hpp"

namespace corv::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;
using testsupport::TempDir;

constexpr int64_t kMax = 1 << 20;

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spill(const std::string& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::string sha(std::string_view data) {
    return crypto::hexEncode(crypto::sha256(data));
}

// Bytes where a lost, repeated or moved run shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

int64_t mtimeMs(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

uint32_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void setTimes(const std::string& p, int64_t ms) {
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Names in `dir` that a transfer made for itself.
std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.starts_with(".")) out.push_back(name);
    }
    return out;
}

// The Agent's plain behaviour with one change.
template <class Change>
testpeer::ServeScript scripted(Change change) {
    testpeer::ServeScript s;
    change(s);
    return s;
}

using Progress = std::vector<std::pair<int64_t, int64_t>>;

struct Outcome {
    std::string id;
    Message reply;
    Progress progress;
};

class LocalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        top = fs::canonical(tmp.path()).string();
        local = top + "/local";
        agent = top + "/agent";
        fs::create_directories(local);
        fs::create_directories(agent);
        // The roots bound what the Agent reaches here, not the local tools.
        fs::create_directories(top + "/root");
        serve = std::make_shared<testpeer::FileServe>(agent);
        sync = std::make_shared<testpeer::SyncServer>(agent, false);
        serve->setBarrier([sync = sync] { return sync->pendingDirectoryWork(); });
        testpeer::Options options;
        options.fileServe = serve;
        options.sync = sync;
        auto r = testpeer::Relay::Start(options);
        ASSERT_TRUE(r) << r.error().text();
        relay = std::move(*r);
        relay->setTrace(false);
        async::CancelSource bound(async::Token{}, 15s);
        auto c = controller::Conn::Dial(bound.token(), nullptr,
                                        controllerendpoint::toolsOptions(*relay));
        ASSERT_TRUE(c) << c.error().text();
        conn = *c;
        auto h = controllerendpoint::Host::New(
            controllerendpoint::connectionOf(conn),
            {"endpoint-1", {top + "/root"}, {"agent-machine-1"}, false, false, kMax});
        ASSERT_TRUE(h) << h.error().text();
        host = std::move(*h);
        ASSERT_TRUE(serving.start([this](const async::Token& t) {
            (void)conn->Serve(t, [this](const Message& m) { (void)host->Handle(m); });
        }));
    }
    void TearDown() override {
        serving.close();
        if (host) host->Close();
        if (conn) conn->Close();
    }

    static Message request(std::string_view direction, const std::string& localPath,
                           const std::string& path, Value extra = Value::object()) {
        Value v = {{"direction", direction},
                   {"local_path", localPath},
                   {"path", path},
                   {"target_id", "agent-machine-1"}};
        for (auto& [k, x] : extra.items())
            v[k] = x;
        return Message::fromObject(std::move(v));
    }

    Outcome start(Message req, const async::Token& token = async::Token{},
                  std::string id = crypto::newUUID()) {
        Outcome out;
        out.id = std::move(id);
        out.reply = host->files().StartLocal(
            token, out.id, std::move(req),
            [&](int64_t done, int64_t total) { out.progress.emplace_back(done, total); });
        return out;
    }

    // The Agent's record of `id` once `ready` holds for it.
    testpeer::ServeRecord agentSaw(const std::string& id,
                                   const std::function<bool(const testpeer::ServeRecord&)>& ready) {
        async::CancelSource bound(async::Token{}, 10s);
        auto r = serve->waitFor(id, ready, bound.token());
        EXPECT_TRUE(r) << "the Agent never saw what the test waits for";
        return r ? *r : testpeer::ServeRecord{};
    }
    // Starts `req` on a thread of its own, calls `then` once the Agent's
    // record of it satisfies `when` (by default: it holds the offer), and
    // returns what the request ended with.
    Outcome whenOffered(
        Message req, const async::Token& caller, const std::function<void()>& then,
        const std::function<bool(const testpeer::ServeRecord&)>& when =
            [](const testpeer::ServeRecord& r) { return r.offer.has("type"); }) {
        const std::string id = crypto::newUUID();
        Outcome out;
        std::thread running([&] { out = start(std::move(req), caller, id); });
        agentSaw(id, when);
        then();
        running.join();
        return out;
    }
    static bool sawCancel(const testpeer::ServeRecord& r) {
        return std::any_of(r.later.begin(), r.later.end(),
                           [](const Message& m) { return m.type() == "file_cancel"; });
    }

    TempDir tmp;
    std::string top, local, agent;
    std::shared_ptr<testpeer::FileServe> serve;
    std::shared_ptr<testpeer::SyncServer> sync;
    std::unique_ptr<testpeer::Relay> relay;
    std::shared_ptr<controller::Conn> conn;
    std::unique_ptr<controllerendpoint::Host> host;
    async::TaskSet serving;
};

void expectError(const Outcome& out, const std::string& code,
                 const std::optional<std::string>& message, const std::string& what) {
    EXPECT_EQ(out.reply.type(), "file_error") << what << ": " << out.reply.value().dump();
    EXPECT_EQ(out.reply.getText("request_id"), out.id) << what;
    EXPECT_EQ(out.reply.getText("code"), code) << what;
    EXPECT_EQ(out.reply.has("message") ? std::optional(out.reply.getText("message")) : std::nullopt,
              message)
        << what;
}

TEST_F(LocalTest, PushAndPullCarryBytesModeAndTimeBothWays) {
    struct Case {
        const char* name;
        size_t size;
        uint32_t mode;
        int64_t mtimeMs;
    } cases[] = {
        {"empty", 0, 0600, 1600000000000},
        {"one byte", 1, 0755, 1700000000123},
        {"several stream chunks", 300001, 0640, 1234567890999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern(c.size);
        const std::string source = local + "/" + c.name;
        const std::string remote = agent + "/" + c.name;
        spill(source, content);
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        setTimes(source, c.mtimeMs);
        const auto size = static_cast<int64_t>(c.size);
        // A transfer that ended well, with `path` holding the file as it was.
        auto expectArrived = [&](const Outcome& out, const std::string& path) {
            ASSERT_EQ(out.reply.type(), "file_complete") << out.reply.value().dump();
            EXPECT_EQ(out.reply.getText("request_id"), out.id);
            EXPECT_EQ(out.reply.getInteger("size"), size);
            EXPECT_EQ(out.reply.getText("sha256"), sha(content));
            EXPECT_EQ(out.progress, (Progress{{0, size}, {size, size}}));
            EXPECT_EQ(slurp(path), content);
            EXPECT_EQ(modeOf(path), c.mode);
            EXPECT_EQ(mtimeMs(path), c.mtimeMs);
        };

        auto pushed = start(request("push", source, remote, {{"timeout_ms", 20000}}));
        expectArrived(pushed, remote);
        // The offer the Agent got: the file's facts, the caller's other
        // members unchanged, and nothing of this machine's path.
        const Message offer = serve->record(pushed.id).offer;
        EXPECT_EQ(offer.getText("type"), "file_offer");
        EXPECT_EQ(offer.getText("request_id"), pushed.id);
        EXPECT_EQ(offer.getInteger("size"), size);
        EXPECT_EQ(offer.getText("sha256"), sha(content));
        EXPECT_EQ(offer.getInteger("mode"), c.mode);
        EXPECT_EQ(offer.getInteger("mtime_ms"), c.mtimeMs);
        EXPECT_EQ(offer.getText("target_id"), "agent-machine-1");
        EXPECT_EQ(offer.getInteger("timeout_ms"), 20000);
        EXPECT_FALSE(offer.has("local_path"));

        const std::string back = local + "/back-" + c.name;
        auto pulled = start(request("pull", back, remote));
        expectArrived(pulled, back);
        EXPECT_EQ(serve->record(pulled.id).offer.getInteger("size"), 0);
        // The Agent hears that the file arrived.
        auto seen = agentSaw(pulled.id, [](const testpeer::ServeRecord& r) {
            return !r.later.empty() && r.later.back().type() == "file_complete";
        });
        EXPECT_EQ(seen.later.back().getText("sha256"), sha(content));
    }
    EXPECT_EQ(temporaries(local), std::vector<std::string>{});
    EXPECT_EQ(temporaries(agent), std::vector<std::string>{});
}

TEST_F(LocalTest, APullReplacesAnExistingLocalFileOnlyWhenAskedTo) {
    spill(agent + "/new", "fresh content");
    spill(local + "/old", "old content");
    auto kept = start(request("pull", local + "/old", agent + "/new"));
    expectError(kept, "io_error", "file already exists", "without overwrite");
    EXPECT_EQ(slurp(local + "/old"), "old content");

    auto replaced = start(request("pull", local + "/old", agent + "/new", {{"overwrite", true}}));
    EXPECT_EQ(replaced.reply.type(), "file_complete") << replaced.reply.value().dump();
    EXPECT_EQ(slurp(local + "/old"), "fresh content");
    // The Agent is asked with the caller's wish.
    EXPECT_EQ(serve->record(replaced.id).offer.value().at("overwrite"), true);
    EXPECT_EQ(temporaries(local), std::vector<std::string>{});
}

TEST_F(LocalTest, WhatCannotBeOfferedEndsHereAndNothingReachesTheAgent) {
    fs::create_directories(local + "/dir");
    spill(local + "/real", "x");
    fs::create_symlink(local + "/real", local + "/link");
    struct Case {
        const char* name;
        Message request;
        std::string code;
        std::optional<std::string> message;
    } cases[] = {
        {"a missing file", request("push", local + "/missing", agent + "/a"), "io_error",
         "unsafe file path"},
        {"in a missing directory", request("push", local + "/none/a", agent + "/a"), "io_error",
         "unsafe file path"},
        {"a directory", request("push", local + "/dir", agent + "/a"), "io_error",
         "unsafe file path"},
        {"a link", request("push", local + "/link", agent + "/a"), "io_error", "unsafe file path"},
        {"no local path", request("push", "", agent + "/a"), "io_error", "unsafe file path"},
        {"another direction", request("send", local + "/real", agent + "/a"), "invalid_request",
         "invalid direction"},
    };
    for (auto& c : cases) {
        auto out = start(c.request);
        expectError(out, c.code, c.message, c.name);
        EXPECT_EQ(serve->record(out.id).offer.type(), "") << c.name;
        EXPECT_TRUE(out.progress.empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists(agent + "/a"));
}

TEST_F(LocalTest, ANameBelowALocalRootNeverLeadsOutOfIt) {
    const std::string outside = top + "/outside";
    fs::create_directories(outside);
    spill(outside + "/secret", "not to be sent");
    fs::create_directory_symlink(outside, local + "/link");
    spill(local + "/real", "x");
    fs::create_directories(agent + "/link");
    spill(agent + "/link/x", "through the link");
    auto under = [&](const char* direction, const std::string& name, const std::string& remote) {
        return request(direction, name, remote, {{"local_root", local}});
    };
    struct Case {
        const char* name;
        Message request;
        bool agentAsked;
    } cases[] = {
        {"a pull through a linked directory", under("pull", "link/x", agent + "/link/x"), true},
        {"a pull onto a link", under("pull", "link", agent + "/link/x"), true},
        {"a push through a linked directory", under("push", "link/secret", agent + "/a"), false},
        {"a push of a link", under("push", "link", agent + "/a"), false},
        {"a name that climbs out", under("push", "../outside/secret", agent + "/a"), false},
        {"an absolute name", under("push", outside + "/secret", agent + "/a"), false},
    };
    for (auto& c : cases) {
        auto out = start(c.request);
        expectError(out, "io_error", "unsafe file path", c.name);
        EXPECT_EQ(serve->record(out.id).offer.type(), c.agentAsked ? "file_offer" : "") << c.name;
        EXPECT_FALSE(serve->record(out.id).offer.has("local_root")) << c.name;
    }
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(outside))
        there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"secret"});
    EXPECT_EQ(slurp(outside + "/secret"), "not to be sent");
    EXPECT_FALSE(fs::exists(agent + "/a"));

    // A name without links works both ways.
    auto pushed = start(under("push", "real", agent + "/real"));
    EXPECT_EQ(pushed.reply.type(), "file_complete") << pushed.reply.value().dump();
    auto pulled = start(under("pull", "back", agent + "/real"));
    EXPECT_EQ(pulled.reply.type(), "file_complete") << pulled.reply.value().dump();
    EXPECT_EQ(slurp(local + "/back"), "x");
}

TEST_F(LocalTest, ASyncPullWritesNothingThroughALinkInTheLocalDirectory) {
    // The Agent's tree holds "link/x" and "ok", but its manifest leaves the
    // directory "link" out, so this side is never asked to make it.
    fs::create_directories(agent + "/tree/link");
    spill(agent + "/tree/link/x", "through the link");
    spill(agent + "/tree/ok", "fine");
    sync->rewriteManifests([](Value& entries) {
        Value kept = Value::array();
        for (const auto& e : entries)
            if (e.value("path", "") != "link") kept.push_back(e);
        entries = std::move(kept);
    });
    const std::string outside = top + "/outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, local + "/link");

    const Message request("x", {{"direction", "pull"},
                                {"local_path", local},
                                {"path", agent + "/tree"},
                                {"target_id", "agent-machine-1"},
                                {"timeout_ms", 20000}});
    const Message done = host->sync().RunLocal(async::Token{}, crypto::newUUID(), request, nullptr);
    ASSERT_EQ(done.type(), "sync_complete") << done.value().dump();
    EXPECT_EQ(done.value()["files_sent"], 1);
    EXPECT_EQ(done.value()["files_failed"], 1);
    EXPECT_EQ(slurp(local + "/ok"), "fine");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(local + "/link"));
    EXPECT_EQ(temporaries(local), std::vector<std::string>{});
}

TEST_F(LocalTest, TheAgentsRefusalComesBackUnchanged) {
    spill(local + "/f", "data");
    spill(agent + "/taken", "theirs");
    struct Case {
        const char* name;
        Message request;
        testpeer::ServeScript script;
    } cases[] = {
        {"push outside the Agent's directory",
         request("push", local + "/f", top + "/elsewhere"),
         {}},
        {"push onto an existing file", request("push", local + "/f", agent + "/taken"), {}},
        {"pull of a missing file", request("pull", local + "/g", agent + "/missing"), {}},
        {"scripted refusal", request("push", local + "/f", agent + "/b"), scripted([](auto& s) {
             s.refuseCode = "permission_denied";
             s.refuseMessage = "source is not trusted";
         })},
    };
    for (auto& c : cases) {
        serve->script(c.script);
        auto out = start(c.request);
        auto seen = serve->record(out.id);
        ASSERT_FALSE(seen.answers.empty()) << c.name;
        EXPECT_EQ(seen.answers.back().type(), "file_error") << c.name;
        EXPECT_EQ(out.reply, seen.answers.back()) << c.name;
    }
    EXPECT_EQ(slurp(agent + "/taken"), "theirs");
    EXPECT_FALSE(fs::exists(top + "/elsewhere"));
    EXPECT_FALSE(fs::exists(local + "/g"));
    EXPECT_EQ(temporaries(local), std::vector<std::string>{});
}

TEST_F(LocalTest, APullThatBreaksItsAcceptLeavesNothingBehind) {
    spill(agent + "/f", "the real bytes");
    struct Case {
        const char* name;
        testpeer::ServeScript script;
        std::string code;
        std::optional<std::string> message;
        bool agentTold;
    } cases[] = {
        {"a size above the largest file", scripted([](auto& s) { s.announceSize = kMax + 1; }),
         "invalid_request", "invalid accepted size", false},
        {"a negative size", scripted([](auto& s) { s.announceSize = -1; }), "invalid_request",
         "invalid accepted size", false},
        {"a mode beyond any number",
         scripted([](auto& s) { s.announceMode = std::numeric_limits<double>::infinity(); }),
         "invalid_request", "mode: number out of range", false},
        {"a fractional mode", scripted([](auto& s) { s.announceMode = 420.5; }), "invalid_request",
         "mode: not an integer", false},
        {"a failure after the accept", scripted([](auto& s) { s.failPull = "io_error"; }),
         "io_error", std::nullopt, false},
        {"another digest", scripted([](auto& s) { s.announceSha256 = sha("other bytes"); }),
         "sha256_mismatch", std::nullopt, true},
    };
    for (const auto& c : cases) {
        serve->script(c.script);
        auto out = start(request("pull", local + "/f", agent + "/f"));
        expectError(out, c.code, c.message, c.name);
        EXPECT_FALSE(fs::exists(local + "/f")) << c.name;
        EXPECT_EQ(temporaries(local), std::vector<std::string>{}) << c.name;
        if (c.agentTold) {
            auto seen = agentSaw(out.id, [](const testpeer::ServeRecord& r) { return r.ended(); });
            ASSERT_FALSE(seen.later.empty()) << c.name;
            EXPECT_EQ(seen.later.back().getText("code"), c.code) << c.name;
        }
    }
}

TEST_F(LocalTest, AnAcceptThatNeverComesEndsInTimeAndCancelsTheAgentsSide) {
    spill(local + "/f", "data");
    serve->script(scripted([](auto& s) { s.holdAccept = true; }));
    const std::pair<const char*, std::string> cases[] = {{"push", local + "/f"},
                                                         {"pull", local + "/pulled"}};
    for (const auto& [direction, localPath] : cases) {
        const auto began = async::Clock::now();
        auto out = start(request(direction, localPath, agent + "/f", {{"timeout_ms", 300}}));
        expectError(out, "stream_timeout", "context deadline exceeded", direction);
        EXPECT_LT(async::Clock::now() - began, 5s) << direction;
        agentSaw(out.id, sawCancel);
    }
    EXPECT_FALSE(fs::exists(local + "/pulled"));
}

TEST_F(LocalTest, TheCallerCancelsWhateverTheTimeLimitSays) {
    spill(local + "/f", "data");
    serve->script(scripted([](auto& s) { s.holdAccept = true; }));
    // None of these is a usable limit, so the five minutes apply and only
    // the caller's cancellation ends the wait.
    const std::pair<const char*, Value> limits[] = {
        {"none", Value()},   {"zero", 0},
        {"negative", -5},    {"text", "100"},
        {"a fraction", 1.5}, {"beyond any number", std::numeric_limits<double>::infinity()},
    };
    for (const auto& [name, limit] : limits) {
        Value extra = Value::object();
        if (!limit.is_null()) extra["timeout_ms"] = limit;
        async::CancelSource caller;
        auto out = whenOffered(request("push", local + "/f", agent + "/f", extra), caller.token(),
                               [&] { caller.cancel(); });
        expectError(out, "cancelled", "context canceled", name);
        agentSaw(out.id, sawCancel);
    }
}

TEST_F(LocalTest, APushStoppedMidStreamCancelsTheAgentsSide) {
    // More than the stream's window, so the sender waits for the Agent.
    const std::string content = pattern(8 << 20);
    const auto size = static_cast<int64_t>(content.size());
    spill(local + "/big", content);
    serve->script(scripted([](auto& s) { s.holdStream = true; }));
    const auto streaming = [](const testpeer::ServeRecord& r) { return r.streamed; };

    async::CancelSource caller;
    auto cancelled = whenOffered(
        request("push", local + "/big", agent + "/big"), caller.token(), [&] { caller.cancel(); },
        streaming);
    expectError(cancelled, "cancelled", "context canceled", "by the caller");
    EXPECT_EQ(cancelled.progress, (Progress{{0, size}}));
    agentSaw(cancelled.id, sawCancel);

    auto late = whenOffered(
        request("push", local + "/big", agent + "/big", {{"timeout_ms", 700}}), async::Token{},
        [] {}, streaming);
    expectError(late, "stream_timeout", "context deadline exceeded", "by the time limit");
    EXPECT_EQ(late.progress, (Progress{{0, size}}));
    agentSaw(late.id, sawCancel);
    EXPECT_FALSE(fs::exists(agent + "/big"));
}

TEST_F(LocalTest, AWholeNumberLimitGivenAsFloatingPointCounts) {
    spill(local + "/f", "data");
    serve->script(scripted([](auto& s) { s.holdAccept = true; }));
    auto out = start(request("push", local + "/f", agent + "/f", {{"timeout_ms", 200.0}}));
    expectError(out, "stream_timeout", "context deadline exceeded", "200.0");
}

TEST_F(LocalTest, ClosingTheHostEndsAWaitingRequest) {
    spill(local + "/f", "data");
    serve->script(scripted([](auto& s) { s.holdAccept = true; }));
    auto out = whenOffered(request("push", local + "/f", agent + "/f"), async::Token{},
                           [&] { host->Close(); });
    expectError(out, "connection_lost", "connection closed", "closed while waiting");
}

TEST_F(LocalTest, AnOfferThatCannotBeSentIsALostConnection) {
    spill(local + "/f", "data");
    serving.close();
    conn->Close();
    auto out = start(request("push", local + "/f", agent + "/f"));
    EXPECT_EQ(out.reply.getText("code"), "connection_lost") << out.reply.value().dump();
    EXPECT_NE(out.reply.getText("message"), "");
    EXPECT_TRUE(out.progress.empty());
}

}  // namespace
}  // namespace corv::file
