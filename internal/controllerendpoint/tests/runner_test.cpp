#include "controllerendpoint/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "async/channel.hpp"
#include "async/taskset.hpp"
#include "fixture.hpp"
#include "relay.hpp"
#include "testsupport.hpp"

namespace corv::controllerendpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testpeer::PairAnswer;
using testsupport::TempDir;

// What the runner reported through its hooks.
struct Report {
    Error err;
    std::chrono::nanoseconds delay;
};

// A runner dialling the test Relay, with its hooks recorded.
class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = testpeer::Relay::Start({});
        ASSERT_TRUE(r) << r.error().text();
        relay = std::move(*r);
        relay->setTrace(false);
        runner.Options = toolsOptions(*relay);
        runner.Policy = {"owner", {fs::canonical(tmp.path()).string()}, {"agent-1"}, false, false,
                         1 << 20};
        runner.Lost = [this](const Error& e, std::chrono::nanoseconds d) {
            std::lock_guard lock(mu);
            lost.push_back({e, d});
            if (onLost) onLost(lost.size());
        };
        runner.Ready = [this](const controller::Paired& p) { (void)ready.trySend(p.MachineID); };
    }

    // Runs the runner to its end, bounded.
    Error run(std::chrono::seconds bound = 20s) {
        async::CancelSource limit(stop.token(), bound);
        return runner.Run(limit.token());
    }
    std::vector<Report> reports() {
        std::lock_guard lock(mu);
        return lost;
    }

    TempDir tmp;
    std::unique_ptr<testpeer::Relay> relay;
    Runner runner;
    async::CancelSource stop;
    std::mutex mu;
    std::vector<Report> lost;
    std::function<void(size_t)> onLost;  // called with the number of reports so far
    async::Channel<std::string> ready{8};
};

TEST_F(RunnerTest, StopsAtAKickWithANoDelayReport) {
    async::TaskSet kicker;
    kicker.go([this] {
        async::CancelSource bound(async::Token{}, 15s);
        if (ready.receive(bound.token())) relay->kickAll("seat given away");
    });
    Error err = run();
    EXPECT_TRUE(err.is(controller::kKicked)) << err.text();
    auto seen = reports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].err.is(controller::kKicked)) << seen[0].err.text();
    EXPECT_EQ(seen[0].delay, 0ns);
}

TEST_F(RunnerTest, StopsWhenTheRelayRefusesTheVersionOrKicksAtPairing) {
    for (auto answer : {PairAnswer::VersionMismatch, PairAnswer::Kicked}) {
        lost.clear();
        relay->setPairAnswer(answer, "no");
        Error err = run();
        EXPECT_TRUE(err.is(controller::kVersionRefused) || err.is(controller::kKicked))
            << err.text();
        auto seen = reports();
        ASSERT_EQ(seen.size(), 1u) << err.text();
        EXPECT_EQ(seen[0].delay, 0ns);
    }
}

TEST_F(RunnerTest, RetriesAFailedDialAfterTheFirstBackOffDelay) {
    relay->setPairAnswer(PairAnswer::InvalidCode);
    onLost = [this](size_t) { stop.cancel(); };
    Error err = run();
    EXPECT_TRUE(err.is(async::kCanceled)) << err.text();
    auto seen = reports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].err.is(controller::kNoSession)) << seen[0].err.text();
    EXPECT_GE(seen[0].delay, 1600ms);
    EXPECT_LE(seen[0].delay, 2400ms);
}

TEST_F(RunnerTest, RetryInReplacesTheDelayAndALostConnectionStartsItsCountOver) {
    std::vector<int> attempts;
    runner.retryIn = [&](int attempt) {
        attempts.push_back(attempt);
        return std::chrono::milliseconds(attempt);
    };
    relay->setPairAnswer(PairAnswer::InvalidCode);
    onLost = [this](size_t n) {
        if (n == 2) relay->setPairAnswer(PairAnswer::Normal);
        if (n == 3) stop.cancel();
    };
    async::TaskSet dropper;
    dropper.go([this] {
        async::CancelSource bound(async::Token{}, 15s);
        if (ready.receive(bound.token())) relay->dropAll(0, "gone");
    });
    Error err = run();
    EXPECT_TRUE(err.is(async::kCanceled)) << err.text();
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 1}));
    auto seen = reports();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].delay, 1ms);
    EXPECT_EQ(seen[1].delay, 2ms);
    EXPECT_EQ(seen[2].delay, 1ms);
}

TEST_F(RunnerTest, ThePolicyIsRefusedOnceWithoutRetrying) {
    runner.Policy.Roots = {"relative/root"};
    Error err = run();
    EXPECT_EQ(err.text(), "allowed root must be absolute: \"relative/root\"");
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(relay->connections(), 1u);
}

TEST_F(RunnerTest, TheTokenEndsTheWaitBeforeARetry) {
    runner.retryIn = [](int) { return std::chrono::nanoseconds(1h); };
    relay->setPairAnswer(PairAnswer::InvalidCode);
    async::Channel<bool> waiting(1);
    onLost = [&](size_t) { (void)waiting.trySend(true); };
    async::TaskSet tasks;
    tasks.go([&] {
        async::CancelSource bound(async::Token{}, 15s);
        (void)waiting.receive(bound.token());
        stop.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    Error err = run();
    EXPECT_TRUE(err.is(async::kCanceled)) << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    tasks.join();
}

TEST_F(RunnerTest, ServesTheAgentsRequestsWhileTheConnectionIsUp) {
    async::TaskSet agent;
    Result<protocol::Message> answer = fail("no answer");
    agent.go([&] {
        async::CancelSource bound(async::Token{}, 15s);
        auto machine = ready.receive(bound.token());
        if (!machine) return;
        relay->sendAll({{"type", "file_offer"}, {"request_id", "r1"}, {"source_id", "x"}});
        answer = relay->waitMessage("file_error", bound.token());
        stop.cancel();
    });
    Error err = run();
    agent.join();
    EXPECT_TRUE(err.is(async::kCanceled)) << err.text();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->getString("code"), "permission_denied");
    // The runner dials with its own settings.
    auto pair = relay->waitMessage("pair", async::Token{});
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->value()["capabilities"], protocol::Value(kToolsCapabilities));
}

// A line that is valid JSON but holds a number no double can is the
// message's fault, not the connection's: the offer is refused for its field
// and the next message is served on the same connection.
TEST_F(RunnerTest, AnOfferWithANumberBeyondADoubleIsRefusedAndTheConnectionGoesOn) {
    const std::string root = runner.Policy.Roots.front();
    async::TaskSet agent;
    Result<protocol::Message> refused = fail("no answer"), next = fail("no answer");
    agent.go([&] {
        async::CancelSource bound(async::Token{}, 15s);
        if (!ready.receive(bound.token())) return;
        relay->sendLineAll(R"({"type":"file_offer","request_id":"0f8fad5b-d9cb-469f-a165-)"
                           R"(70867728950e","source_id":"agent-1","direction":"push","path":")" +
                           root + R"(/f","size":1,"sha256":")" + std::string(64, '0') +
                           R"(","mode":1e400})"
                           "\n");
        refused = relay->waitMessage("file_error", bound.token());
        relay->sendAll({{"type", "file_offer"}, {"request_id", "r1"}, {"source_id", "x"}});
        next = relay->waitMessage("file_error", bound.token());
        stop.cancel();
    });
    Error err = run();
    agent.join();
    EXPECT_TRUE(err.is(async::kCanceled)) << err.text();
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->getString("code"), "invalid_request");
    EXPECT_EQ(refused->getString("message"), "mode: number out of range");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->getString("code"), "permission_denied");
    EXPECT_TRUE(reports().empty()) << "the connection was lost: " << reports().front().err.text();
    EXPECT_TRUE(fs::is_empty(root)) << "nothing was written for the refused offer";
}

}  // namespace
}  // namespace corv::controllerendpoint
