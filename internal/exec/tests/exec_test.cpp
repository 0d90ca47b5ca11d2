#include "exec/exec.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "async/taskset.hpp"
#include "controller/conn.hpp"
#include "crypto/crypto.hpp"
#include "relay.hpp"
#include "remotetools.hpp"
#include "testsupport.hpp"

namespace corv::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;
using testpeer::ExecRecord;
using testsupport::TempDir;

// Every wait of these tests ends within this bound; the behaviours bounded
// by the grace period are checked against bounds of their own.
constexpr auto kBound = 30s;
const std::string kEndpoint = "endpoint-1";

Value shellArgv(const std::string& script) {
    return Value::array({"sh", "-c", script});
}

// A valid request for `argv`, before the test spoils it.
Value request(Value argv, const std::string& cwd) {
    return Value{{"type", "exec_start"},    {"request_id", crypto::newUUID()},
                 {"target_id", kEndpoint},  {"source_id", "agent-1"},
                 {"argv", std::move(argv)}, {"cwd", cwd}};
}

// A service whose messages land in a recorder, as the Agent would see them.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::canonical(tmp.path()).string();
        service = make(true, kDefaultMaxOutput);
    }
    // Closing waits for every command; then each request has had at most
    // one final message and no answer broke the protocol.
    void TearDown() override {
        if (service) service->Close();
        for (const auto& id : rec.ids()) {
            auto r = rec.get(id);
            EXPECT_LE(r.ends, 1u) << id;
            EXPECT_TRUE(r.faults.empty()) << id << ": " << r.faults.front();
            if (r.pid) {
                EXPECT_EQ(r.ends, 1u) << id << " was accepted and never ended";
            }
        }
    }

    std::unique_ptr<Service> make(bool allow, int64_t maxOutput) {
        return std::make_unique<Service>(
            [this](const Message& m) {
                EXPECT_TRUE(rec.record(m)) << "unexpected " << m.value().dump();
                return Status{};
            },
            allow, kDefaultLimit, maxOutput, kEndpoint);
    }

    std::string send(const Value& v) {
        EXPECT_TRUE(service->Handle(Message::fromObject(v)));
        return protocol::asString(v, "request_id");
    }
    ExecRecord waitEnd(const std::string& id) {
        async::CancelSource bound(async::Token{}, kBound);
        auto r = rec.waitEnd(id, bound.token());
        EXPECT_TRUE(r) << "no final message for " << id;
        return r ? *r : ExecRecord{};
    }
    ExecRecord waitFor(const std::string& id, const std::function<bool(const ExecRecord&)>& ready) {
        async::CancelSource bound(async::Token{}, kBound);
        auto r = rec.waitFor(id, ready, bound.token());
        EXPECT_TRUE(r) << "waited in vain on " << id;
        return r ? *r : ExecRecord{};
    }
    ExecRecord run(const Value& v) { return waitEnd(send(v)); }
    void cancel(const std::string& id, const std::string& signal) {
        Value m = {{"type", "exec_cancel"}, {"request_id", id}};
        if (!signal.empty()) m["signal"] = signal;
        EXPECT_TRUE(service->Handle(Message::fromObject(m)));
    }

    TempDir tmp;
    std::string dir;
    testpeer::ExecRecorder rec;
    std::unique_ptr<Service> service;
};

void expectExit(const ExecRecord& r, int64_t code, bool timedOut, bool cancelled,
                const std::string& what) {
    ASSERT_TRUE(r.end) << what;
    EXPECT_EQ(r.end->type(), "exec_exit") << what << ": " << r.end->value().dump();
    EXPECT_EQ(r.end->getInteger("exit_code"), code) << what;
    EXPECT_EQ(r.end->find("timed_out") ? *r.end->find("timed_out") : Value(), timedOut) << what;
    EXPECT_EQ(r.end->find("cancelled") ? *r.end->find("cancelled") : Value(), cancelled) << what;
    EXPECT_TRUE(r.end->getInteger("duration_ms")) << what;
    // Whatever ended the program, a signal included: the code tells it.
    EXPECT_EQ(r.end->find("signal") ? *r.end->find("signal") : Value(), Value("")) << what;
}

TEST_F(ServiceTest, OutputArrivesInOrderNumberedPerStream) {
    // 100000 bytes take more than one chunk; the lines interleave the two
    // streams, each of which counts its own "seq".
    auto r = run(request(shellArgv("head -c 100000 /dev/zero | tr '\\0' a; "
                                   "for i in $(seq 1 300); do echo out$i; echo err$i >&2; done; "
                                   "exit 5"),
                         dir));
    std::string out(100000, 'a'), err;
    for (int i = 1; i <= 300; ++i) {
        out += "out" + std::to_string(i) + "\n";
        err += "err" + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(r.pid);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_GE(r.outChunks, 4);
    EXPECT_LE(r.largestChunk, kChunkSize);
    expectExit(r, 5, false, false, "exit 5");
    EXPECT_EQ(r.end->getString("signal"), "");
}

// A program that a signal ended reports 128 + the signal, as shells do.
TEST_F(ServiceTest, ExitCodes) {
    struct Case {
        Value argv;
        int64_t code;
    } cases[] = {
        {shellArgv("exit 0"), 0},
        {shellArgv("exit 3"), 3},
        {shellArgv("exit 255"), 255},
        {Value::array({"false"}), 1},
        {shellArgv("kill -TERM $$"), 128 + 15},
        {shellArgv("kill -KILL $$"), 128 + 9},
    };
    for (auto& c : cases) {
        expectExit(run(request(c.argv, dir)), c.code, false, false, c.argv.dump());
    }
}

TEST_F(ServiceTest, ShellRequestsRunTheirProgramWithDashC) {
    Value v = request(nullptr, dir);
    v.erase("argv");
    v["shell"] = {{"program", "sh"}, {"command", "echo \"$0|$1\"; pwd"}};
    auto r = run(v);
    EXPECT_EQ(r.out, "sh|\n" + dir + "\n");
    expectExit(r, 0, false, false, "shell");
}

TEST_F(ServiceTest, RefusedRequestsStartNothing) {
    const std::string marker = dir + "/ran";
    const Value base = request(shellArgv("touch " + marker), dir);
    auto with = [&](const char* key, Value v) {
        Value m = base;
        m[key] = std::move(v);
        return m;
    };
    auto without = [&](const char* key) {
        Value m = base;
        m.erase(key);
        return m;
    };
    auto manyEnv = [](size_t n) {
        Value env = Value::object();
        for (size_t i = 0; i < n; ++i)
            env["V" + std::to_string(i)] = "x";
        return env;
    };
    const std::string file = tmp.file("plain", "x");
    Value tooMany = Value::array();
    for (int i = 0; i < 257; ++i)
        tooMany.push_back("a");
    Value tooLong = Value::array({"sh"});
    for (int i = 0; i < 5; ++i)
        tooLong.push_back(std::string(30000, 'a'));
    Value bothCwdAndTty = with("cwd", "/nonexistent");
    bothCwdAndTty["tty"] = true;
    Value shellAndArgv = with("shell", {{"program", "sh"}, {"command", "true"}});
    auto shell = [&](Value s) {
        Value m = without("argv");
        m["shell"] = std::move(s);
        return m;
    };

    struct Case {
        const char* what;
        Value message;
        std::string reason;
    } cases[] = {
        {"request id not a UUID", with("request_id", "not-a-uuid"), "invalid_request"},
        {"request id in capitals", with("request_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"),
         "invalid_request"},
        {"request id missing", without("request_id"), "invalid_request"},
        {"target missing", without("target_id"), "invalid_request"},
        {"target empty", with("target_id", ""), "invalid_request"},
        {"target of 65 bytes", with("target_id", std::string(65, 't')), "invalid_request"},
        {"another target", with("target_id", "endpoint-2"), "invalid_request"},
        {"source missing", without("source_id"), "invalid_request"},
        {"source not UTF-8", with("source_id", "agent\xff"), "invalid_request"},
        {"both argv and shell", shellAndArgv, "invalid_request"},
        {"neither argv nor shell", without("argv"), "invalid_request"},
        {"argv a string", with("argv", "sh"), "invalid_request"},
        {"argv empty", with("argv", Value::array()), "invalid_request"},
        {"argv of 257 elements", with("argv", tooMany), "invalid_request"},
        {"argv with an empty program", with("argv", Value::array({"", "x"})), "invalid_request"},
        {"argv with a number", with("argv", Value::array({"sh", 1})), "invalid_request"},
        {"argv with a zero byte", with("argv", Value::array({"sh", std::string("a\0b", 3)})),
         "invalid_request"},
        {"argument of 32769 bytes", with("argv", Value::array({"sh", std::string(32769, 'a')})),
         "invalid_request"},
        {"arguments above 131072 bytes", with("argv", tooLong), "invalid_request"},
        {"shell not an object", shell("sh -c true"), "invalid_request"},
        {"shell without program", shell({{"command", "true"}}), "invalid_request"},
        {"shell command of 32769 bytes",
         shell({{"program", "sh"}, {"command", std::string(32769, 'a')}}), "invalid_request"},
        {"cwd empty", with("cwd", ""), "invalid_cwd"},
        {"cwd relative", with("cwd", "tmp"), "invalid_cwd"},
        {"cwd missing directory", with("cwd", dir + "/gone"), "invalid_cwd"},
        {"cwd a file", with("cwd", file), "invalid_cwd"},
        {"cwd a number", with("cwd", 7), "invalid_cwd"},
        {"cwd of 4097 bytes", with("cwd", "/" + std::string(4096, 'a')), "invalid_cwd"},
        {"env not an object", with("env", Value::array({"A=1"})), "invalid_request"},
        {"env name starting with a digit", with("env", {{"1A", "x"}}), "invalid_request"},
        {"env name with a dash", with("env", {{"A-B", "x"}}), "invalid_request"},
        {"env name of 129 bytes", with("env", {{std::string(129, 'A'), "x"}}), "invalid_request"},
        {"env of 129 entries", with("env", manyEnv(129)), "invalid_request"},
        {"env value a number", with("env", {{"A", 1}}), "invalid_request"},
        {"env value with a zero byte", with("env", {{"A", std::string("a\0b", 3)}}),
         "invalid_request"},
        {"env above 131072 bytes",
         with("env", {{"A", std::string(32768, 'a')},
                      {"B", std::string(32768, 'a')},
                      {"C", std::string(32768, 'a')},
                      {"D", std::string(32768, 'a')}}),
         "invalid_request"},
        {"timeout 0", with("timeout_ms", 0), "invalid_request"},
        {"timeout above an hour", with("timeout_ms", 3600001), "invalid_request"},
        {"timeout as text", with("timeout_ms", "1000"), "invalid_request"},
        {"timeout with a fraction", with("timeout_ms", 1.5), "invalid_request"},
        {"stdin piped", with("stdin_mode", "pipe"), "unsupported"},
        {"a terminal", with("tty", true), "unsupported"},
        {"cwd decides before tty", bothCwdAndTty, "invalid_cwd"},
    };
    for (auto& c : cases) {
        // Each case its own id, so that its answer is told apart.
        if (c.message.value("request_id", "") == base["request_id"])
            c.message["request_id"] = crypto::newUUID();
        auto r = run(c.message);
        ASSERT_TRUE(r.end) << c.what;
        EXPECT_EQ(r.end->type(), "exec_rejected") << c.what;
        EXPECT_EQ(r.end->getString("reason"), c.reason) << c.what;
        EXPECT_FALSE(r.end->has("message")) << c.what;
        EXPECT_FALSE(r.pid) << c.what;
    }

    // Commands not allowed: even a valid request is refused first.
    service = make(false, kDefaultMaxOutput);
    for (const Value& m : {base, with("request_id", "bad-id")}) {
        auto r = run(m);
        ASSERT_TRUE(r.end);
        EXPECT_EQ(r.end->getString("reason"), "permission_denied");
        EXPECT_FALSE(r.end->has("message"));
    }
    service->Close();
    EXPECT_FALSE(fs::exists(marker)) << "a refused request ran";
}

TEST_F(ServiceTest, LimitsThatAreAcceptedAndAProgramThatIsMissing) {
    Value hour = request(shellArgv("true"), dir);
    hour["timeout_ms"] = 3600000;
    hour["stdin_mode"] = "closed";
    hour["tty"] = false;
    hour["env"] = {{"_A1", ""}};
    expectExit(run(hour), 0, false, false, "an hour, closed input, no terminal");

    auto missing = run(request(Value::array({"corv-no-such-program"}), dir));
    ASSERT_TRUE(missing.end);
    EXPECT_EQ(missing.end->type(), "exec_rejected");
    EXPECT_EQ(missing.end->getString("reason"), "spawn_failed");
    EXPECT_NE(missing.end->getString("message").find("corv-no-such-program"), std::string::npos)
        << missing.end->getString("message");
    EXPECT_FALSE(missing.pid);
}

TEST_F(ServiceTest, AFifthCommandIsBusyAndARunningIdIsADuplicate) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(send(request(Value::array({"sleep", "600"}), dir)));
        waitFor(ids.back(), [](const ExecRecord& r) { return r.pid.has_value(); });
    }
    auto busy = run(request(Value::array({"sleep", "600"}), dir));
    ASSERT_TRUE(busy.end);
    EXPECT_EQ(busy.end->getString("reason"), "busy");

    Value again = request(Value::array({"true"}), dir);
    again["request_id"] = ids[0];
    EXPECT_TRUE(service->Handle(Message::fromObject(again)));
    auto dup = waitFor(ids[0], [](const ExecRecord& r) { return !r.refusedWhileRunning.empty(); });
    ASSERT_EQ(dup.refusedWhileRunning.size(), 1u);
    EXPECT_EQ(dup.refusedWhileRunning[0].getString("reason"), "invalid_request");
    EXPECT_EQ(dup.refusedWhileRunning[0].getString("message"), "duplicate active request");
    EXPECT_EQ(dup.ends, 0u) << "the running command ended with its duplicate";

    // They end by cancellation, and their slots come back.
    for (int i = 0; i < 4; ++i) {
        cancel(ids[i], "");
        expectExit(waitEnd(ids[i]), 128 + 15, false, true, "cancelled sleep");
    }
    expectExit(run(request(Value::array({"true"}), dir)), 0, false, false, "after the slots freed");
}

TEST_F(ServiceTest, OutputLimitStopsTheCommand) {
    struct Case {
        const char* what;
        int64_t limit;
        std::string script;
    } cases[] = {
        {"20 MiB on stdout", kDefaultMaxOutput, "head -c 20971520 /dev/zero"},
        {"both streams together", 100000,
         "head -c 300000 /dev/zero & head -c 300000 /dev/zero >&2; wait"},
        {"a writer that ignores the interrupt", 100000, "trap '' TERM; while :; do echo yes; done"},
    };
    for (auto& c : cases) {
        service = make(true, c.limit);
        auto r = run(request(shellArgv(c.script), dir));
        ASSERT_TRUE(r.end) << c.what;
        EXPECT_EQ(r.end->type(), "exec_error") << c.what;
        EXPECT_EQ(r.end->getString("code"), "output_limit_exceeded") << c.what;
        EXPECT_LE(r.chunkBytes, c.limit) << c.what;
        // It ran up to the limit, less at most the chunk that passed it.
        EXPECT_GT(r.chunkBytes, c.limit - 2 * static_cast<int64_t>(kChunkSize)) << c.what;
        EXPECT_LE(r.largestChunk, kChunkSize) << c.what;
    }
}

TEST_F(ServiceTest, TimeOutAndCancellation) {
    Value timed = request(Value::array({"sleep", "600"}), dir);
    timed["timeout_ms"] = 300;
    expectExit(run(timed), 128 + 15, true, false, "timed out");

    // A cancelled sleep 600 ends within a few seconds.
    auto id = send(request(Value::array({"sleep", "600"}), dir));
    waitFor(id, [](const ExecRecord& r) { return r.pid.has_value(); });
    auto asked = async::Clock::now();
    cancel(id, "TERM");
    auto r = waitEnd(id);
    expectExit(r, 128 + 15, false, true, "cancelled");
    EXPECT_LT(r.endedAt - asked, 5s);

    // A cancellation of a request id that runs nothing is ignored.
    cancel(crypto::newUUID(), "KILL");
}

// A handle on a process that tells when it has ended (pidfd_open), taken
// while it runs: its pid may be reaped and handed out again later.
class Watch {
  public:
    explicit Watch(int64_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    // Whether it ends within `bound`.
    bool endsWithin(std::chrono::milliseconds bound) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
    }

  private:
    int fd_;
};

TEST_F(ServiceTest, KillEndsTheCommandAndItsChildrenAtOnce) {
    // The command and its child ignore the interrupt; only a kill ends them
    // before the grace period would have passed.
    auto id = send(request(shellArgv("trap '' TERM; sleep 600 & echo $!; wait"), dir));
    auto started = waitFor(id, [](const ExecRecord& r) { return !r.out.empty(); });
    Watch child(std::stoll(started.out));
    ASSERT_TRUE(child.valid());
    auto asked = async::Clock::now();
    cancel(id, "KILL");
    auto r = waitEnd(id);
    expectExit(r, 128 + 9, false, true, "killed");
    EXPECT_LT(r.endedAt - asked, kGrace);
    // Its pipe closed, so it is on its way out: a moment, not a grace.
    EXPECT_TRUE(child.endsWithin(500ms)) << "the child outlived the kill";
}

TEST_F(ServiceTest, AStopEscalatesToAKillAfterTheGrace) {
    // A TERM cancellation of a command that ignores it; a later KILL ends
    // it without waiting for the rest of the grace period.
    for (bool thenKill : {false, true}) {
        auto id = send(request(shellArgv("trap '' TERM; echo ready; sleep 600 & wait"), dir));
        waitFor(id, [](const ExecRecord& r) { return !r.out.empty(); });
        auto asked = async::Clock::now();
        cancel(id, "TERM");
        if (thenKill) cancel(id, "KILL");
        auto r = waitEnd(id);
        expectExit(r, 128 + 9, false, true, thenKill ? "term then kill" : "term only");
        if (thenKill) {
            EXPECT_LT(r.endedAt - asked, kGrace);
        }
        if (!thenKill) {
            EXPECT_GE(r.endedAt - asked, kGrace);
        }
    }
}

TEST_F(ServiceTest, DescendantsHoldingThePipesDoNotHoldTheEnd) {
    struct Case {
        const char* what;
        std::string script;
        bool cancel;
        std::chrono::seconds within;
    } cases[] = {
        // The program ends; its child keeps the pipe and is killed with
        // the group once the pipes' grace has passed.
        {"background child", "sleep 600 & echo started", false, 10s},
        // The group is interrupted; the child ignores it and is killed.
        {"child ignoring the interrupt", "(trap '' TERM; sleep 600) & echo started; wait", true,
         10s},
        // The child left the group: its pipe is given up after one more
        // grace period (and it ends by itself later).
        {"child in a session of its own", "setsid sleep 30 & echo started", false, 15s},
    };
    for (auto& c : cases) {
        auto id = send(request(shellArgv(c.script), dir));
        waitFor(id, [](const ExecRecord& r) { return !r.out.empty(); });
        auto since = async::Clock::now();
        if (c.cancel) cancel(id, "");
        auto r = waitEnd(id);
        ASSERT_TRUE(r.end) << c.what;
        EXPECT_EQ(r.end->type(), "exec_exit") << c.what;
        EXPECT_EQ(r.out, "started\n") << c.what;
        EXPECT_LT(r.endedAt - since, c.within) << c.what;
        if (!c.cancel) {
            EXPECT_EQ(r.end->getInteger("exit_code"), 0) << c.what;
        }
    }
}

TEST_F(ServiceTest, CommandsSeeOnlyTheBaseEnvironmentAndTheirOwn) {
    testsupport::EnvGuard guard;
    guard.set("CORV_SECRET", "leak");
    guard.set("SSH_AUTH_SOCK", "/tmp/agent.sock");
    guard.set("TZ", "UTC0");
    guard.set("LANG", "C.UTF-8");
    guard.set("HOME", "/home/someone");
    Value v = request(Value::array({"env"}), dir);
    v["env"] = {{"CORV_ADDED", "a=b"}, {"HOME", "/home/other"}, {"EMPTY", ""}};
    auto r = run(v);
    expectExit(r, 0, false, false, "env");

    std::multiset<std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        got.insert(line);
    // The names the header documents, with the request's entries over them.
    const std::set<std::string> base = {"PATH",     "HOME",       "USER",        "LOGNAME",
                                        "SHELL",    "LANG",       "LANGUAGE",    "LC_ALL",
                                        "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_NUMERIC",
                                        "LC_TIME",  "TZ",         "TMPDIR"};
    std::multiset<std::string> want = {"CORV_ADDED=a=b", "HOME=/home/other", "EMPTY="};
    for (const auto& e : platform::environment()) {
        auto name = e.substr(0, e.find('='));
        if (base.contains(name) && name != "HOME") want.insert(e);
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got.contains("TZ=UTC0"));
}

// Processes whose parent is this one and that have ended unreaped.
size_t zombieChildren() {
    size_t n = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (state == "Z" && ppid == self) ++n;
    }
    return n;
}

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(ServiceTest, ManyShortCommandsLeaveNothingBehind) {
    expectExit(run(request(Value::array({"true"}), dir)), 0, false, false, "warm-up");
    const auto threads = testsupport::threadIds();
    const size_t fds = openDescriptors();
    for (int i = 0; i < 200; ++i) {
        auto r = run(request(shellArgv("echo " + std::to_string(i)), dir));
        ASSERT_EQ(r.out, std::to_string(i) + "\n");
    }
    // Each end is sent after its program was reaped and its pipes closed.
    EXPECT_EQ(zombieChildren(), 0u);
    EXPECT_EQ(openDescriptors(), fds);
    service->Close();
    EXPECT_TRUE(testsupport::threadsAddedSince(threads).empty());
}

TEST_F(ServiceTest, CloseStopsAndAwaitsEveryCommand) {
    std::vector<std::string> ids;
    for (const char* script : {"sleep 600", "trap '' TERM; echo ready; sleep 600 & wait"}) {
        ids.push_back(send(request(shellArgv(script), dir)));
        waitFor(ids.back(), [](const ExecRecord& r) { return r.pid.has_value(); });
    }
    service->Close();
    for (const auto& id : ids) {
        auto r = rec.get(id);
        EXPECT_EQ(r.ends, 1u) << "Close returned before the final message of " << id;
        if (r.end) {
            EXPECT_EQ(r.end->find("cancelled") ? *r.end->find("cancelled") : Value(), true);
        }
    }
    auto late = run(request(Value::array({"true"}), dir));
    ASSERT_TRUE(late.end);
    EXPECT_EQ(late.end->getString("reason"), "spawn_failed");
}

// The same service behind a tools connection over QUIC: the test peer's
// Agent sends the requests, and the test's own dispatch hands them to the
// service.
TEST(ServiceOverQUIC, TheAgentRunsRefusesAndKills) {
    TempDir tmp;
    const std::string dir = fs::canonical(tmp.path()).string();
    auto tools = std::make_shared<testpeer::RemoteTools>();
    testpeer::Options ro;
    ro.tools = tools;
    auto relay = testpeer::Relay::Start(ro);
    ASSERT_TRUE(relay) << relay.error().text();
    (*relay)->setTrace(false);

    controller::Options o;
    o.Server = (*relay)->address();
    o.PairCode = "123456";
    o.Identity = {"owner", "seat-tools"};
    o.Fingerprint = (*relay)->certificates().fingerprint;
    o.Capabilities = {"exec.v1", "data-stream.v1", "file.v1", "sync.v1", "pty-route.v1"};
    async::CancelSource bound(async::Token{}, kBound);
    auto conn = controller::Conn::Dial(bound.token(), {}, o);
    ASSERT_TRUE(conn) << conn.error().text();
    Service service([c = *conn](const Message& m) { return c->Send(m); }, true, kDefaultLimit,
                    kDefaultMaxOutput, kEndpoint);
    async::TaskSet serving;
    ASSERT_TRUE(serving.start([c = *conn, &service](const async::Token& t) {
        (void)c->Serve(t, [&service](const Message& m) { (void)service.Handle(m); });
    }));

    auto ran = tools->startExec({{"target_id", kEndpoint},
                                 {"argv", shellArgv("echo out; echo err >&2; exit 4")},
                                 {"cwd", dir}});
    ASSERT_TRUE(ran) << ran.error().text();
    auto r = tools->exec().waitEnd(*ran, bound.token());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_TRUE(r->faults.empty()) << r->faults.front();
    expectExit(*r, 4, false, false, "over QUIC");

    auto refused = tools->startExec(
        {{"target_id", kEndpoint}, {"argv", Value::array({"true"})}, {"cwd", dir}, {"tty", true}});
    ASSERT_TRUE(refused);
    auto no = tools->exec().waitEnd(*refused, bound.token());
    ASSERT_TRUE(no && no->end);
    EXPECT_EQ(no->end->type(), "exec_rejected");
    EXPECT_EQ(no->end->getString("reason"), "unsupported");

    auto slept = tools->startExec(
        {{"target_id", kEndpoint}, {"argv", Value::array({"sleep", "600"})}, {"cwd", dir}});
    ASSERT_TRUE(slept);
    ASSERT_TRUE(tools->exec().waitFor(
        *slept, [](const ExecRecord& x) { return x.pid.has_value(); }, bound.token()));
    ASSERT_TRUE(tools->cancelExec(*slept, "KILL"));
    auto killed = tools->exec().waitEnd(*slept, bound.token());
    ASSERT_TRUE(killed);
    expectExit(*killed, 128 + 9, false, true, "killed over QUIC");

    service.Close();
    (*conn)->Close();
    serving.close();
}

}  // namespace
}  // namespace corv::exec
