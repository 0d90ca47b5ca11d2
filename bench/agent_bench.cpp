// Terminal output throughput of the test peer's Agent: a program on a real
// PTY writes a body as fast as it can, and the bytes are counted where they
// arrive. "Agent" counts the PTY_DATA messages the Agent hands to its link
// (PTY reads, base64 and JSON); "Session" carries them through the Relay
// over QUIC on loopback into the client's session output queue.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent.hpp"
#include "async/channel.hpp"
#include "controller/conn.hpp"
#include "controller/session.hpp"
#include "crypto/crypto.hpp"
#include "relay.hpp"

namespace {

using namespace corv;
using namespace std::chrono_literals;

constexpr int64_t kBody = 64ll << 20;

testpeer::AgentOptions options(size_t chunk) {
    testpeer::AgentOptions o;
    o.command = {"/bin/sh", "-c",
                 "head -c " + std::to_string(kBody) + " /dev/zero | tr '\\0' x; exit 7"};
    o.home = std::filesystem::temp_directory_path().string();
    o.readChunk = chunk;
    return o;
}

[[noreturn]] void die(const std::string& what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
    std::exit(1);
}

// Counts the output bytes of PTY_DATA and notices PTY_EXIT.
class Counter : public testpeer::AgentLink {
  public:
    void send(uint64_t, const protocol::Value&) override {}
    void broadcast(bool, const protocol::Value& m) override {
        if (m["type"] == "PTY_DATA") {
            auto bytes = crypto::base64Decode(m["data"].get<std::string>());
            if (bytes) total += bytes->size();
        } else if (m["type"] == "PTY_EXIT") {
            std::lock_guard lock(mu);
            exited = true;
            cv.notify_all();
        }
    }
    // False when the program did not end within a minute.
    bool wait() {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return exited; })) return false;
        exited = false;
        return true;
    }
    std::atomic<int64_t> total{0};
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
};

void BM_AgentOutput(benchmark::State& state) {
    auto agent = testpeer::Agent::Start(options(static_cast<size_t>(state.range(0))));
    if (!agent) die("agent", agent.error());
    Counter counter;
    (void)(*agent)->attach(&counter);
    int64_t id = 0;
    for (auto _ : state) {
        counter.total = 0;
        protocol::Message create("CREATE_PTY", {{"pty_id", ++id}, {"cwd", ""}});
        (*agent)->handle({1, "bench", true}, create, async::Token{});
        if (!counter.wait()) die("no exit", Error("the program did not end within a minute"));
        if (counter.total < kBody) die("short output", Error(std::to_string(counter.total)));
    }
    (*agent)->detach(&counter);
    state.SetBytesProcessed(state.iterations() * kBody);
}
BENCHMARK(BM_AgentOutput)->Arg(4096)->Arg(32 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionOutput(benchmark::State& state) {
    auto agent = testpeer::Agent::Start(options(static_cast<size_t>(state.range(0))));
    if (!agent) die("agent", agent.error());
    testpeer::Options ro;
    ro.agent = *agent;
    auto relay = testpeer::Relay::Start(ro);
    if (!relay) die("relay", relay.error());
    controller::Options co;
    co.Server = (*relay)->address();
    co.PairCode = "123456";
    co.Identity = {"bench-owner", "bench-seat"};
    co.Fingerprint = (*relay)->certificates().fingerprint;
    for (auto _ : state) {
        async::CancelSource bound(async::Token{}, 120s);
        auto conn = controller::Conn::Dial(bound.token(), {}, co);
        if (!conn) die("dial", conn.error());
        auto session = std::make_shared<controller::Session>(*conn, "bench-owner");
        std::thread serve([&] {
            (void)(*conn)->Serve(bound.token(),
                                 [&](const protocol::Message& m) { session->Handle(m); });
        });
        auto opened = session->Open(bound.token(), "", 0, 0, true);
        if (!opened) die("open", opened.error());
        // All of the output comes before the exit.
        int64_t total = 0;
        while (total < kBody) {
            auto chunk = session->Output().receive(bound.token());
            if (!chunk) die("output", chunk.error());
            total += static_cast<int64_t>(chunk->size());
        }
        auto ev = session->Events().receive(bound.token());
        if (!ev) die("exit", ev.error());
        if (total < kBody) die("short output", Error(std::to_string(total)));
        bound.cancel();
        session->Detach();
        serve.join();
    }
    state.SetBytesProcessed(state.iterations() * kBody);
}
BENCHMARK(BM_SessionOutput)
    ->Arg(4096)
    ->Arg(32 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
