// The broker over a real local pipe: tools are pipe connections of this
// test, the tools connection is a sender that records what it is given, and
// the file and sync initiators are handlers that return what a case chooses.

#include "ipc/broker.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "async/event.hpp"
#include "crypto/crypto.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "protocol/codec.hpp"
#include "testsupport.hpp"

namespace corv::ipc {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;

std::string freshPipe() {
    return std::string(platform::kPipePrefix) + "corv-broker-test-" + crypto::newUUID();
}

bool isUUID(const std::string& s) {
    auto parsed = crypto::parseUUID(s);
    return s.size() == 36 && parsed && crypto::formatUUID(*parsed) == s;
}

// One local tool: a pipe connection that writes lines and reads the
// broker's lines, each wait bounded.
class Tool {
  public:
    explicit Tool(platform::PipeConn conn)
        : conn_(std::move(conn)),
          dec_([this](std::span<char> b) -> Result<size_t> { return conn_.read(b); }) {
        conn_.setDeadline(std::chrono::steady_clock::now() + 30s);
    }
    static std::unique_ptr<Tool> dial(const std::string& path) {
        auto c = platform::dialPipe(path, 5s);
        EXPECT_TRUE(c) << c.error().text();
        if (!c) return nullptr;
        return std::make_unique<Tool>(std::move(*c));
    }

    void writeRaw(std::string_view bytes) { ASSERT_TRUE(conn_.writeAll(bytes)); }
    void write(const Value& v) { writeRaw(v.dump() + "\n"); }
    Result<Message> read() { return dec_.Decode(); }
    // Every line up to the end of the connection.
    std::vector<Message> readAll() {
        std::vector<Message> out;
        for (;;) {
            auto m = read();
            if (!m) {
                EXPECT_TRUE(m.error().is(kEOF)) << m.error().text();
                return out;
            }
            out.push_back(std::move(*m));
        }
    }
    // The one line the broker answers with before it closes the pipe.
    std::optional<Message> onlyLine() {
        auto lines = readAll();
        EXPECT_EQ(lines.size(), 1u);
        if (lines.size() != 1) return std::nullopt;
        return std::move(lines[0]);
    }
    void closeWrite() { conn_.closeWrite(); }
    void close() { conn_.close(); }
    void deadlineIn(std::chrono::seconds d) {
        conn_.setDeadline(std::chrono::steady_clock::now() + d);
    }

  private:
    platform::PipeConn conn_;
    protocol::Decoder dec_;
};

// What the broker sent on the tools connection.
class Recorder {
  public:
    Sender sender() {
        return [this](const Message& m) -> Status {
            std::lock_guard lock(mu_);
            sent_.push_back(m);
            cv_.notify_all();
            return {};
        };
    }
    // The first message sent with this type (and request id, when given).
    std::optional<Message> wait(std::string_view type, const std::string& id = "",
                                std::chrono::milliseconds within = 10s) {
        std::unique_lock lock(mu_);
        std::optional<Message> found;
        cv_.wait_for(lock, within, [&] {
            auto it = find(type, id);
            if (it != sent_.end()) found = *it;
            return found.has_value();
        });
        return found;
    }
    // Like wait, and the message is gone: the next take finds the next one.
    std::optional<Message> take(std::string_view type, std::chrono::milliseconds within = 10s) {
        std::unique_lock lock(mu_);
        std::optional<Message> found;
        cv_.wait_for(lock, within, [&] {
            auto it = find(type, "");
            if (it == sent_.end()) return false;
            found = *it;
            sent_.erase(it);
            return true;
        });
        return found;
    }
    bool waitCount(std::string_view type, size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return countLocked(type, "") >= n; });
    }
    size_t count(std::string_view type, const std::string& id = "") {
        std::lock_guard lock(mu_);
        return countLocked(type, id);
    }

  private:
    std::vector<Message>::iterator find(std::string_view type, const std::string& id) {
        return std::find_if(sent_.begin(), sent_.end(), [&](const Message& m) {
            return m.type() == type && (id.empty() || m.getText("request_id") == id);
        });
    }
    size_t countLocked(std::string_view type, const std::string& id) {
        return static_cast<size_t>(std::count_if(sent_.begin(), sent_.end(), [&](const Message& m) {
            return m.type() == type && (id.empty() || m.getText("request_id") == id);
        }));
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> sent_;
};

// Handlers that hold every call until released, counting the calls that
// have begun, and finish with `final` (or a cancellation answer when
// `honourToken` and their token ends).
class HeldHandler {
  public:
    Message run(const async::Token& token, const std::string& id, const Message& request) {
        {
            std::lock_guard lock(mu_);
            ++entered_;
            mostActive_ = std::max(mostActive_, entered_ - left_);
            lastID_ = id;
            lastRequest_ = request;
            tokens_.push_back(token);
        }
        cv_.notify_all();
        async::CancelSource until(honourToken ? token : async::Token());
        (void)release.wait(until.token());
        {
            std::lock_guard lock(mu_);
            ++left_;
        }
        if (token.done() && honourToken)
            return Message("file_error", {{"request_id", id}, {"code", "cancelled"}});
        return Message(finalType, {{"request_id", id}});
    }
    bool waitEntered(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard lock(mu_);
        return entered_;
    }
    // The most calls that were running at once.
    int mostActive() {
        std::lock_guard lock(mu_);
        return mostActive_;
    }
    std::string lastID() {
        std::lock_guard lock(mu_);
        return lastID_;
    }
    Message lastRequest() {
        std::lock_guard lock(mu_);
        return lastRequest_;
    }
    // Whether every call's token has ended, waiting for that a while.
    bool allCancelled(std::chrono::milliseconds within = 5s) {
        std::vector<async::Token> tokens;
        {
            std::lock_guard lock(mu_);
            tokens = tokens_;
        }
        const auto until = async::Clock::now() + within;
        return !tokens.empty() && std::all_of(tokens.begin(), tokens.end(),
                                              [&](const auto& t) { return t.waitUntil(until); });
    }

    async::Event release;
    bool honourToken = false;
    std::string finalType = "file_complete";

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    int left_ = 0;
    int mostActive_ = 0;
    std::string lastID_;
    Message lastRequest_;
    std::vector<async::Token> tokens_;
};

const Value kExec = {{"target_id", "m1"}, {"argv", {"true"}}, {"timeout_ms", 1000}};

class BrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        broker = std::make_unique<Broker>(path);
        auto st = broker->Start();
        ASSERT_TRUE(st) << st.error().text();
    }
    void TearDown() override {
        file.release.set();
        sync.release.set();
        broker->Close();
    }
    void online() { broker->SetSender(sent.sender()); }
    void withFiles() {
        broker->SetFileHandler([this](const async::Token& t, const std::string& id, Message request,
                                      std::function<void(int64_t, int64_t)> progress) {
            for (auto [done, total] : progressSteps)
                progress(done, total);
            return file.run(t, id, request);
        });
    }
    void withSyncs() {
        broker->SetSyncHandler(
            [this](const async::Token& t, const std::string& id, Message request,
                   std::function<void(const Message&)> progress) {
                progress(Message("sync_progress", {{"request_id", id}, {"phase", "scan"}}));
                return sync.run(t, id, request);
            },
            [this](const std::string& id) {
                std::lock_guard lock(mu);
                syncCancelled.push_back(id);
            });
    }
    std::unique_ptr<Tool> tool() { return Tool::dial(path); }
    // Starts an exec request and returns the exec_start it became.
    std::optional<Message> startExec(Tool& t, Value request) {
        t.write(request);
        return sent.take("exec_start");
    }
    // A tool whose exec request is in flight, and the request's id.
    std::pair<std::unique_ptr<Tool>, std::string> runningExec() {
        auto t = tool();
        auto start = startExec(*t, kExec);
        EXPECT_TRUE(start);
        return {std::move(t), start ? start->getText("request_id") : ""};
    }

    std::string path = freshPipe();
    std::unique_ptr<Broker> broker;
    Recorder sent;
    HeldHandler file, sync;
    std::vector<std::pair<int64_t, int64_t>> progressSteps;
    std::mutex mu;
    std::vector<std::string> syncCancelled;
};

TEST(BrokerPath, OnlyPipePathsAndAbsoluteSocketPathsAreServed) {
    testsupport::TempDir dir;
    const std::string name = "corv-broker-case-" + crypto::newUUID();
    struct Case {
        std::string path;
        std::string dialPath;  // empty: Start must fail
    } cases[] = {
        {"\\\\.\\PIPE\\" + name, std::string(platform::kPipePrefix) + name},
        {"\\\\.\\Pipe\\" + name + "x", std::string(platform::kPipePrefix) + name + "x"},
        // A socket path of its own is a POSIX facility; Win32 serves pipes only.
        {dir.str() + "/tools.sock", platform::kWindows ? "" : dir.str() + "/tools.sock"},
        {"tools.sock", ""},
        {"\\\\.\\pipe", ""},
        {"\\\\.\\pipes\\" + name, ""},
        {"\\\\.\\pipe/" + name, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Broker b(c.path);
        auto st = b.Start();
        if (c.dialPath.empty()) {
            ASSERT_FALSE(st) << c.path;
            EXPECT_EQ(st.error().text(),
                      "named pipe path must start with \\\\.\\pipe\\ : " + c.path);
            continue;
        }
        ASSERT_TRUE(st) << c.path << ": " << st.error().text();
        auto t = Tool::dial(c.dialPath);
        ASSERT_TRUE(t) << c.path;
        t->write(kExec);
        auto line = t->onlyLine();
        ASSERT_TRUE(line) << c.path;
        EXPECT_EQ(line->getText("message"), "relay is offline") << c.path;
    }
}

TEST_F(BrokerTest, ASecondBrokerOnThePathIsRefusedAsInUse) {
    Broker second(path);
    auto st = second.Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(platform::kPipeInUse)) << st.error().text();
    EXPECT_EQ(st.error().text(), "IPC endpoint is already in use: " + path);
    // The first one still serves.
    auto t = tool();
    t->write(kExec);
    EXPECT_EQ(t->readAll().size(), 1u);
}

TEST_F(BrokerTest, ARequestLineOfTheLimitIsReadAndOneByteMoreIsRefused) {
    // {"argv":["true"],"pad":"xxx..."} padded to exactly `size` bytes.
    auto line = [](size_t size) {
        std::string head = R"({"argv":["true"],"pad":")";
        std::string tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    for (size_t size : {kMaxRequestLine, kMaxRequestLine + 1}) {
        auto t = tool();
        t->writeRaw(line(size) + "\n");
        auto line = t->onlyLine();
        ASSERT_TRUE(line) << size;
        if (size == kMaxRequestLine) {
            EXPECT_EQ(line->getText("code"), "connection_lost");
            EXPECT_EQ(line->getText("message"), "relay is offline");
        } else {
            EXPECT_EQ(line->value(), Value::parse(R"({"type":"exec_error","request_id":"",
                "code":"protocol_error","message":"control message exceeds 512 KiB"})"));
        }
    }
}

TEST_F(BrokerTest, ARequestThatIsNoJSONObjectGetsAProtocolErrorWithoutId) {
    struct Case {
        std::string bytes;
        bool closeAfter;
    } cases[] = {
        {"\n", false},        {"[1,2]\n", false}, {"not json\n", false}, {"\"text\"\n", false},
        {"{\"argv\":", true}, {"", true},         {"{} {}\n", false},
    };
    online();
    for (const auto& c : cases) {
        auto t = tool();
        t->writeRaw(c.bytes);
        if (c.closeAfter && platform::kWindows) {
            // A named pipe cannot half-close: the broker sees the end of the
            // tool's input only when the tool closes, and then no answer can
            // reach it. What is left to check is that nothing was started.
            t->close();
            continue;
        }
        if (c.closeAfter) t->closeWrite();
        auto line = t->onlyLine();
        ASSERT_TRUE(line) << c.bytes;
        EXPECT_EQ(line->type(), "exec_error") << c.bytes;
        EXPECT_EQ(line->getText("code"), "protocol_error") << c.bytes;
        EXPECT_EQ(line->find("request_id")->get<std::string>(), "") << c.bytes;
        EXPECT_FALSE(line->getText("message").empty()) << c.bytes;
    }
    EXPECT_EQ(sent.count("exec_start"), 0u);
}

TEST_F(BrokerTest, EveryOtherOpIsAnExecRequestRewrittenForTheAgent) {
    online();
    const Value ops[] = {Value(), 5, "other", "FILE_COPY"};
    std::set<std::string> ids;
    for (const auto& op : ops) {
        Value request = {{"target_id", "m1"},   {"argv", {"sh", "-c", "exit 3"}},
                         {"timeout_ms", 2500},  {"cwd", "/srv"},
                         {"env", {{"A", "1"}}}, {"request_id", "chosen-by-tool"},
                         {"tty", true}};
        if (!op.is_null()) request["op"] = op;
        auto t = tool();
        auto start = startExec(*t, request);
        ASSERT_TRUE(start) << op;
        const std::string id = start->getText("request_id");
        EXPECT_TRUE(ids.insert(id).second);
        EXPECT_TRUE(isUUID(id)) << id;
        Value want = request;
        want["type"] = "exec_start";
        want["request_id"] = id;
        want["stdin_mode"] = "closed";
        want["tty"] = false;
        EXPECT_EQ(start->value(), want);
        // The Agent's answers reach the tool in order; the exit ends it.
        const Value answers[] = {
            {{"type", "exec_accepted"}, {"request_id", id}, {"remote_pid", 42}},
            {{"type", "exec_output"},
             {"request_id", id},
             {"stream", "stdout"},
             {"seq", 0},
             {"data", "b3V0Cg=="}},
            {{"type", "exec_exit"}, {"request_id", id}, {"exit_code", 3}},
        };
        for (const auto& a : answers)
            EXPECT_TRUE(broker->HandleRemote(Message::fromObject(a)));
        auto lines = t->readAll();
        ASSERT_EQ(lines.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(lines[i].value(), answers[i]);
        // The request is over: later answers are not the broker's.
        EXPECT_FALSE(broker->HandleRemote(Message::fromObject(answers[2])));
    }
}

TEST_F(BrokerTest, HandleRemoteTakesOnlyAnswersToItsOwnRequests) {
    online();
    auto [t, id] = runningExec();
    ASSERT_FALSE(id.empty());
    const Value others[] = {
        {{"type", "exec_exit"}},
        {{"type", "exec_exit"}, {"request_id", ""}},
        {{"type", "exec_exit"}, {"request_id", 5}},
        {{"type", "exec_exit"}, {"request_id", crypto::newUUID()}},
    };
    for (const auto& m : others)
        EXPECT_FALSE(broker->HandleRemote(Message::fromObject(m))) << m;
    EXPECT_TRUE(
        broker->HandleRemote(Message("exec_rejected", {{"request_id", id}, {"reason", "busy"}})));
    auto line = t->onlyLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->getText("reason"), "busy");
}

TEST_F(BrokerTest, AToolThatGoesAwayOrCancelsStopsTheCommand) {
    online();
    struct Case {
        std::string cancelLine;  // empty: the tool closes instead
        std::string signal;
    } cases[] = {
        {"", "TERM"},
        {R"({"type":"exec_cancel","signal":"INT"})", "INT"},
        {R"({"type":"exec_cancel","signal":""})", "TERM"},
        {R"({"type":"exec_cancel","signal":9})", "TERM"},
        {R"({"type":"exec_cancel"})", "TERM"},
        {"[not an object", "TERM"},
    };
    for (const auto& c : cases) {
        auto t = tool();
        auto start = startExec(*t, kExec);
        ASSERT_TRUE(start) << c.cancelLine;
        const std::string id = start->getText("request_id");
        if (c.cancelLine.empty()) {
            t->close();
        } else {
            t->writeRaw(c.cancelLine + "\n");
        }
        auto cancel = sent.wait("exec_cancel", id);
        ASSERT_TRUE(cancel) << c.cancelLine;
        EXPECT_EQ(cancel->value(),
                  (Value{{"type", "exec_cancel"}, {"request_id", id}, {"signal", c.signal}}));
        // The request still waits for its end; the exit closes it.
        EXPECT_TRUE(broker->HandleRemote(Message("exec_exit", {{"request_id", id}})));
        if (!c.cancelLine.empty()) {
            auto lines = t->readAll();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().type(), "exec_exit");
        }
    }
}

TEST_F(BrokerTest, WithoutToolsConnectionExecFailsAndGoingOfflineEndsRunningRequests) {
    auto t = tool();
    t->write(kExec);
    auto line = t->onlyLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->getText("type"), "exec_error");
    EXPECT_TRUE(isUUID(line->getText("request_id")));
    EXPECT_EQ(line->getText("code"), "connection_lost");
    EXPECT_EQ(line->getText("message"), "relay is offline");

    online();
    auto [running, id] = runningExec();
    broker->Offline();
    line = running->onlyLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->value(),
              (Value{{"type", "exec_error"}, {"request_id", id}, {"code", "connection_lost"}}));
    EXPECT_FALSE(broker->HandleRemote(Message("exec_exit", {{"request_id", id}})));
    // The sender went with the connection.
    auto after = tool();
    after->write(kExec);
    line = after->onlyLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->getText("message"), "relay is offline");
}

TEST_F(BrokerTest, AFailedSendEndsTheRequestWithItsError) {
    broker->SetSender([](const Message&) -> Status { return fail("stream reset by peer"); });
    auto t = tool();
    t->write(kExec);
    auto line = t->onlyLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->getText("code"), "connection_lost");
    EXPECT_EQ(line->getText("message"), "stream reset by peer");
}

TEST_F(BrokerTest, AToolThatDoesNotReadGetsItsCommandKilledWithoutStallingTheConnection) {
    online();
    auto [t, id] = runningExec();
    ASSERT_FALSE(id.empty());
    // Large answers fill the pipe while the tool reads nothing; then the
    // queue fills, and the next answer kills the command.
    const std::string data(48 * 1024, 'A');
    bool killed = false;
    for (int i = 0; i < 20000 && !killed; ++i) {
        auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(broker->HandleRemote(
            Message("exec_output",
                    {{"request_id", id}, {"stream", "stdout"}, {"seq", i}, {"data", data}})));
        ASSERT_LT(std::chrono::steady_clock::now() - begun, 2s);
        killed = sent.wait("exec_cancel", id, 0ms).has_value();
    }
    ASSERT_TRUE(killed);
    EXPECT_EQ(sent.wait("exec_cancel", id)->getText("signal"), "KILL");
}

// A tool whose reader pauses (corvexec | less) while more answers arrive than
// the queue holds: the command is killed once, and the request still ends,
// with the queued output and then an error that says output was lost.
TEST_F(BrokerTest, AToolThatFellBehindStillGetsTheEndOfItsRequest) {
    const std::function<void(Broker&, const std::string&)> ends[] = {
        [](Broker& b, const std::string& id) {
            EXPECT_TRUE(b.HandleRemote(Message(
                "exec_exit", {{"request_id", id}, {"exit_code", 137}, {"cancelled", true}})));
        },
        [](Broker& b, const std::string&) { b.Offline(); },
    };
    const std::string data(48 * 1024, 'A');
    for (size_t which = 0; which < std::size(ends); ++which) {
        SCOPED_TRACE(which);
        online();
        auto [t, id] = runningExec();
        ASSERT_FALSE(id.empty());
        int64_t seq = 0;
        auto output = [&] {
            return broker->HandleRemote(Message(
                "exec_output",
                {{"request_id", id}, {"stream", "stdout"}, {"seq", seq++}, {"data", data}}));
        };
        while (seq < 20000 && !sent.wait("exec_cancel", id, 0ms))
            ASSERT_TRUE(output());
        auto kill = sent.wait("exec_cancel", id, 0ms);
        ASSERT_TRUE(kill) << "the queue never filled";
        EXPECT_EQ(kill->getText("signal"), "KILL");
        // Well past the queue's size: every one of these is dropped too.
        for (size_t i = 0; i < 2 * kExecQueue; ++i)
            ASSERT_TRUE(output());
        ends[which](*broker, id);

        // The tool reads again; readAll fails on the deadline if the request
        // never ends.
        t->deadlineIn(10s);
        auto lines = t->readAll();
        ASSERT_FALSE(lines.empty());
        int64_t last = -1;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            ASSERT_EQ(lines[i].type(), "exec_output");
            EXPECT_GT(lines[i].getInt("seq"), last);
            last = lines[i].getInt("seq");
        }
        EXPECT_GE(lines.size(), kExecQueue);
        EXPECT_LT(lines.size(), static_cast<size_t>(seq));
        const Message& end = lines.back();
        EXPECT_EQ(end.type(), "exec_error");
        EXPECT_EQ(end.getText("request_id"), id);
        EXPECT_EQ(end.getText("code"), "output_dropped");
        const std::string lost = std::to_string(seq - static_cast<int64_t>(lines.size() - 1));
        EXPECT_EQ(end.getText("message"),
                  "the local tool did not keep up: " + lost + " messages were dropped");
        EXPECT_EQ(sent.count("exec_cancel", id), 1u);
        EXPECT_FALSE(broker->HandleRemote(Message("exec_exit", {{"request_id", id}})));
    }
}

TEST_F(BrokerTest, SixtyFiveExecRequestsInFlightAreOneTooMany) {
    online();
    std::vector<std::unique_ptr<Tool>> tools;
    for (size_t i = 0; i < kMaxExecRequests; ++i) {
        tools.push_back(tool());
        tools.back()->write(kExec);
    }
    ASSERT_TRUE(sent.waitCount("exec_start", kMaxExecRequests));
    auto extra = tool();
    extra->write(kExec);
    auto line = extra->onlyLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->getText("type"), "exec_rejected");
    EXPECT_EQ(line->getText("reason"), "busy");
    EXPECT_TRUE(isUUID(line->getText("request_id")));
}

TEST_F(BrokerTest, FileAndSyncRequestsWithoutHandlersAreUnavailable) {
    const Value requests[] = {
        {{"op", "file_copy"}, {"type", "file_offer"}, {"path", "/a"}},
        {{"op", "sync_dir"}, {"type", "sync_start"}, {"path", "/a"}},
    };
    const char* texts[] = {"file service unavailable", "sync service unavailable"};
    const char* types[] = {"file_error", "sync_error"};
    online();
    for (int i = 0; i < 2; ++i) {
        auto t = tool();
        t->write(requests[i]);
        auto line = t->onlyLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->getText("type"), types[i]);
        EXPECT_TRUE(isUUID(line->getText("request_id")));
        EXPECT_EQ(line->getText("code"), "connection_lost");
        EXPECT_EQ(line->getText("message"), texts[i]);
    }
    EXPECT_EQ(sent.count("exec_start"), 0u);
}

TEST_F(BrokerTest, AFileCopyReportsProgressAndItsFinalLine) {
    withFiles();
    progressSteps = {{0, 200}, {50, 200}, {200, 200}, {0, 0}};
    file.release.set();
    Value request = {{"op", "file_copy"},  {"type", "file_offer"},  {"overwrite", true},
                     {"timeout_ms", 5000}, {"target_id", "m1"},     {"direction", "push"},
                     {"path", "/srv/a"},   {"local_path", "/tmp/a"}};
    auto t = tool();
    t->write(request);
    auto lines = t->readAll();
    ASSERT_EQ(lines.size(), 5u);
    const std::string id = file.lastID();
    EXPECT_TRUE(isUUID(id));
    const double percents[] = {0, 25, 100, 100};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].getText("type"), "file_progress");
        EXPECT_EQ(lines[i].getText("request_id"), id);
        EXPECT_EQ(lines[i].getInt("bytes"), progressSteps[i].first);
        EXPECT_EQ(lines[i].getInt("total"), progressSteps[i].second);
        EXPECT_DOUBLE_EQ(lines[i].find("percent")->get<double>(), percents[i]);
    }
    EXPECT_EQ(lines[4].value(), (Value{{"type", "file_complete"}, {"request_id", id}}));
    // The handler gets the request without "op" and with nothing added.
    request.erase("op");
    EXPECT_EQ(file.lastRequest().value(), request);
}

TEST_F(BrokerTest, TheNinthCopyAndTheThirdSyncAreBusyAtOnce) {
    withFiles();
    withSyncs();
    struct Case {
        HeldHandler& handler;
        int slots;
        Value request;
        std::string errorType, text;
    } cases[] = {
        {file,
         int(kFileSlots),
         {{"op", "file_copy"}, {"type", "file_offer"}},
         "file_error",
         "local file request limit reached"},
        {sync,
         int(kSyncSlots),
         {{"op", "sync_dir"}, {"type", "sync_start"}},
         "sync_error",
         "local sync request limit reached"},
    };
    for (auto& c : cases) {
        std::vector<std::unique_ptr<Tool>> running;
        for (int i = 0; i < c.slots; ++i) {
            running.push_back(tool());
            running.back()->write(c.request);
        }
        ASSERT_TRUE(c.handler.waitEntered(c.slots));
        auto extra = tool();
        auto begun = std::chrono::steady_clock::now();
        extra->write(c.request);
        auto line = extra->onlyLine();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->getText("type"), c.errorType);
        EXPECT_EQ(line->getText("code"), "busy");
        EXPECT_EQ(line->getText("message"), c.text);
        // Once they end, the slots are free again.
        c.handler.release.set();
        for (auto& r : running)
            EXPECT_EQ(r->readAll().back().getText("type"), c.handler.finalType);
        auto again = tool();
        again->write(c.request);
        EXPECT_EQ(again->readAll().back().getText("type"), c.handler.finalType);
    }
}

TEST_F(BrokerTest, ACancelledCopyEndsWithTheHandlersAnswerOrAfterTheCleanupWait) {
    withFiles();
    withSyncs();
    sync.finalType = "sync_complete";
    struct Case {
        HeldHandler& handler;
        bool honour;
        Value request;
        std::string cancelLine;  // empty: the tool goes away
        std::string want;        // the last line's code
    } cases[] = {
        {file, true, {{"op", "file_copy"}}, R"({"type":"file_cancel"})", "cancelled"},
        {file, true, {{"op", "file_copy"}}, "", ""},
        {file, false, {{"op", "file_copy"}}, R"({"type":"file_cancel"})", "cancelled"},
        {sync, false, {{"op", "sync_dir"}}, R"({"type":"sync_cancel"})", "cancelled"},
    };
    for (auto& c : cases) {
        c.handler.honourToken = c.honour;
        const int before = c.handler.entered();
        auto t = tool();
        t->write(c.request);
        ASSERT_TRUE(c.handler.waitEntered(before + 1));
        auto begun = std::chrono::steady_clock::now();
        if (c.cancelLine.empty()) {
            t->close();
            EXPECT_TRUE(c.handler.allCancelled());
            continue;
        }
        t->writeRaw(c.cancelLine + "\n");
        auto lines = t->readAll();
        const auto took = std::chrono::steady_clock::now() - begun;
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(c.handler.allCancelled());
        EXPECT_EQ(lines.back().getText("code"), c.want);
        if (c.honour) {
            EXPECT_LT(took, 5s);  // the handler's own answer, at once
            EXPECT_EQ(lines.back().getText("message"), "");
        } else {
            EXPECT_GE(took, kCleanupWait - 500ms);
            EXPECT_LT(took, kCleanupWait + 10s);
            EXPECT_EQ(lines.back().getText("message"), "cleanup confirmation timeout");
            EXPECT_EQ(lines.back().getText("type"),
                      &c.handler == &file ? "file_error" : "sync_error");
        }
        if (&c.handler == &sync) {
            std::lock_guard lock(mu);
            ASSERT_EQ(syncCancelled.size(), 1u);
            EXPECT_EQ(syncCancelled[0], sync.lastID());
        }
    }
}

TEST_F(BrokerTest, RequestsThatOutliveTheirCleanupWaitKeepTheirSlots) {
    withFiles();
    withSyncs();
    struct Case {
        HeldHandler& handler;
        int slots;
        Value request;
        std::string cancelLine, errorType, busyText;
        std::vector<std::unique_ptr<Tool>> tools;
    } cases[] = {
        {file,
         int(kFileSlots),
         {{"op", "file_copy"}},
         R"({"type":"file_cancel"})",
         "file_error",
         "local file request limit reached",
         {}},
        {sync,
         int(kSyncSlots),
         {{"op", "sync_dir"}},
         R"({"type":"sync_cancel"})",
         "sync_error",
         "local sync request limit reached",
         {}},
    };
    // Every slot is taken by a handler that pays its token no heed.
    for (auto& c : cases) {
        for (int i = 0; i < c.slots; ++i) {
            c.tools.push_back(tool());
            c.tools.back()->write(c.request);
        }
        ASSERT_TRUE(c.handler.waitEntered(c.slots));
    }
    for (auto& c : cases) {
        for (auto& t : c.tools)
            t->writeRaw(c.cancelLine + "\n");
    }
    // The tools hear the end in bounded time; the handlers run on.
    for (auto& c : cases) {
        for (auto& t : c.tools) {
            auto lines = t->readAll();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().getText("message"), "cleanup confirmation timeout");
        }
    }
    for (auto& c : cases) {
        auto extra = tool();
        extra->write(c.request);
        auto line = extra->onlyLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->getText("type"), c.errorType);
        EXPECT_EQ(line->getText("code"), "busy");
        EXPECT_EQ(line->getText("message"), c.busyText);
        EXPECT_EQ(c.handler.entered(), c.slots);
        EXPECT_EQ(c.handler.mostActive(), c.slots);
    }
}

TEST_F(BrokerTest, CloseEndsEveryConnection) {
    online();
    withFiles();
    file.honourToken = true;
    auto exec = tool();
    ASSERT_TRUE(startExec(*exec, kExec));
    auto copy = tool();
    copy->write({{"op", "file_copy"}});
    ASSERT_TRUE(file.waitEntered(1));
    auto idle = tool();  // connected, no request yet
    auto begun = std::chrono::steady_clock::now();
    broker->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    for (auto* t : {exec.get(), copy.get(), idle.get()}) {
        auto m = t->read();
        while (m)
            m = t->read();
    }
    EXPECT_TRUE(file.allCancelled());
    // The path is free for the next broker.
    Broker next(path);
    EXPECT_TRUE(next.Start());
}

#ifndef _WIN32
// A process out of descriptors cannot accept a tool for a while; the broker
// must still serve the tools once it has room again, not end its accepting.
// (Only POSIX limits a process's descriptors this way.)
TEST_F(BrokerTest, AcceptingOutlastsAMomentWithoutDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // Their runtime checks memory through a pipe of its own, which the
    // exhausted table refuses, and then reports sound objects as bad.
    GTEST_SKIP() << "needs a process without the sanitizers";
#endif
    online();
    async::Event refused;
    logging::setSink([&](const logging::Record& r) {
        if (r.message == "local tools broker cannot accept") refused.set();
    });
    struct Restore {
        rlimit old{};
        bool lowered = false;
        ~Restore() {
            if (lowered) ::setrlimit(RLIMIT_NOFILE, &old);
            logging::discard();
        }
    } restore;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &restore.old), 0);
    async::CancelSource bound(async::Token(), 10s);

    // The tool's socket is made first; then no descriptor is left, so the
    // broker's accept of it fails.
    auto endpoint = platform::localPipeEndpoint(path);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(endpoint->size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, endpoint->c_str(), endpoint->size());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closing{sock};
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit none = restore.old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    restore.lowered = true;
    ASSERT_EQ(::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(refused.wait(bound.token()));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &restore.old), 0);
    restore.lowered = false;

    // Room again: the waiting tool is served.
    const std::string request = R"({"op":"file_copy","type":"file_offer","path":"/a"})"
                                "\n";
    ASSERT_EQ(::write(sock, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer; so far: " << reply;
        char buf[4096];
        const ssize_t n = ::read(sock, buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ASSERT_FALSE(reply.empty());
    auto line = Value::parse(reply.substr(0, reply.find('\n')), nullptr, false);
    ASSERT_TRUE(line.is_object()) << reply;
    EXPECT_EQ(line.value("type", ""), "file_error");
    EXPECT_EQ(line.value("message", ""), "file service unavailable");
}
#endif

}  // namespace
}  // namespace corv::ipc
