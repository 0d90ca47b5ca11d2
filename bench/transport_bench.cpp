// Throughput of QUIC streams through the test peer (on loopback, or across
// a real path with CORV_BENCH_RELAY): the client
// pushes a large body to "SINK" streams (upload), or pulls one from "SRCE"
// streams (download), on one stream or on four at once, with TLS and the
// Relay's settings. scripts/bench-bulk sets these beside ssh.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay.hpp"
#include "transport/client.hpp"

namespace {

using namespace corv;
using namespace std::chrono_literals;

struct Setup {
    std::unique_ptr<testpeer::Relay> relay;
    std::unique_ptr<transport::Client> client;
};

// The Relay: the test peer's, started in this process, or the one that
// CORV_BENCH_RELAY (host:port) names, running elsewhere (another network
// namespace) with the certificate whose SHA-256 CORV_BENCH_FINGERPRINT gives.
Setup& setup() {
    static Setup* s = [] {
        auto* st = new Setup;
        std::string address, fingerprint;
        if (const char* external = std::getenv("CORV_BENCH_RELAY"); external && *external) {
            address = external;
            const char* fp = std::getenv("CORV_BENCH_FINGERPRINT");
            fingerprint = fp ? fp : "";
        } else {
            auto relay = testpeer::Relay::Start({});
            if (!relay) {
                std::fprintf(stderr, "relay: %s\n", relay.error().text().c_str());
                std::exit(1);
            }
            st->relay = std::move(*relay);
            address = st->relay->address();
            fingerprint = st->relay->certificates().fingerprint;
        }
        async::CancelSource bound(async::Token{}, 15s);
        auto client =
            transport::Client::Dial(bound.token(), address, false, "", fingerprint, "123456");
        if (!client) {
            std::fprintf(stderr, "dial: %s\n", client.error().text().c_str());
            std::exit(1);
        }
        st->client = std::move(*client);
        auto sent = st->client->Send(protocol::Value{
            {"type", "pair"}, {"code", "123456"}, {"proto_ver", "2.3.0"}, {"client_id", "bench"}});
        auto paired = st->client->Receive();
        if (!sent || !paired || paired->type() != "paired") {
            std::fprintf(stderr, "pairing failed\n");
            std::exit(1);
        }
        return st;
    }();
    return *s;
}

// A data stream with a generous deadline, or the reason none could be opened.
Result<transport::StreamPtr> openStream(Setup& s) {
    async::CancelSource bound(async::Token{}, 10s);
    auto stream = s.client->OpenStream(bound.token());
    if (stream) (*stream)->setDeadline(transport::Clock::now() + 120s);
    return stream;
}

constexpr uint64_t kBody = 256ull << 20;
constexpr uint64_t kReadBatch = 128 << 10;

// Pushes `body` bytes to a "SINK" stream in writes of `chunk` bytes and checks
// the count the peer reports. Empty on success, else what went wrong.
std::string upload(Setup& s, uint64_t body, size_t chunk) {
    auto stream = openStream(s);
    if (!stream) return stream.error().text();
    std::vector<uint8_t> data(chunk, 0xa5);
    if (auto st = (*stream)->write("SINK"); !st) return st.error().text();
    for (uint64_t sent = 0; sent < body; sent += chunk) {
        if (auto st = (*stream)->write(data); !st) return st.error().text();
    }
    (void)(*stream)->closeWrite();
    std::string reply;
    std::array<uint8_t, 64> buf;
    for (;;) {
        auto n = (*stream)->read(buf);
        if (!n) {
            if (!n.error().is(kEOF)) reply += " (" + n.error().text() + ")";
            break;
        }
        reply.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    if (reply != std::to_string(body) + "\n") return "the peer counted " + reply;
    return "";
}

// Pulls `body` bytes from a "SRCE" stream. Their values are checked by the
// transport tests; here a check would be counted against the transport.
std::string download(Setup& s, uint64_t body) {
    auto stream = openStream(s);
    if (!stream) return stream.error().text();
    const auto req = testpeer::sourceRequest(body);
    if (auto st = (*stream)->write({req.data(), req.size()}); !st) return st.error().text();
    (void)(*stream)->closeWrite();
    std::vector<uint8_t> buf(256 << 10);
    uint64_t got = 0;
    for (;;) {
        // A bulk reader's batch, as the file receivers ask for.
        auto n = (*stream)->read(buf, std::min<uint64_t>(body - got, kReadBatch));
        if (!n) {
            if (!n.error().is(kEOF)) return n.error().text();
            break;
        }
        got += *n;
    }
    if (got != body) return "short body: " + std::to_string(got) + " bytes";
    return "";
}

// Runs `transfer` on `streams` streams at once, kBody bytes in all.
std::string parallel(int streams, const std::function<std::string(uint64_t)>& transfer) {
    std::vector<std::string> errors(static_cast<size_t>(streams));
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back(
            [&, i] { errors[static_cast<size_t>(i)] = transfer(kBody / streams); });
    }
    for (auto& t : threads)
        t.join();
    for (auto& e : errors) {
        if (!e.empty()) return e;
    }
    return "";
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBody) / 1e6, benchmark::Counter::kIsRate);
}

// Arguments: streams, write size.
void BM_StreamUpload(benchmark::State& state) {
    auto& s = setup();
    const auto chunk = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        auto err = parallel(static_cast<int>(state.range(0)),
                            [&](uint64_t body) { return upload(s, body, chunk); });
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
    }
    report(state);
}
BENCHMARK(BM_StreamUpload)
    ->Args({1, 64 << 10})
    ->Args({1, 1 << 20})
    ->Args({4, 1 << 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Argument: streams.
void BM_StreamDownload(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto err = parallel(static_cast<int>(state.range(0)),
                            [&](uint64_t body) { return download(s, body); });
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
    }
    report(state);
}
BENCHMARK(BM_StreamDownload)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
