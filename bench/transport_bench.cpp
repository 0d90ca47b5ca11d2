// Throughput of one QUIC stream on loopback through the test peer: the
// client pushes a large body to a "SINK" stream (upload), or pulls one from
// a "SRCE" stream (download), both with TLS and the Relay's settings.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

Setup& setup() {
    static Setup* s = [] {
        auto* st = new Setup;
        auto relay = testpeer::Relay::Start({});
        if (!relay) {
            std::fprintf(stderr, "relay: %s\n", relay.error().text().c_str());
            std::exit(1);
        }
        st->relay = std::move(*relay);
        async::CancelSource bound(async::Token{}, 15s);
        auto client = transport::Client::Dial(bound.token(), st->relay->address(), false, "",
                                              st->relay->certificates().fingerprint, "123456");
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

// A data stream with a generous deadline; null (and the benchmark marked
// failed) when none could be opened.
transport::StreamPtr openStream(benchmark::State& state, Setup& s) {
    async::CancelSource bound(async::Token{}, 10s);
    auto stream = s.client->OpenStream(bound.token());
    if (!stream) {
        state.SkipWithError(stream.error().text().c_str());
        return nullptr;
    }
    (*stream)->setDeadline(transport::Clock::now() + 120s);
    return *stream;
}

constexpr uint64_t kBody = 256ull << 20;

void BM_StreamUpload(benchmark::State& state) {
    auto& s = setup();
    std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0xa5);
    for (auto _ : state) {
        auto stream = openStream(state, s);
        if (!stream) return;
        (void)stream->write("SINK");
        for (uint64_t sent = 0; sent < kBody; sent += chunk.size()) {
            if (auto st = stream->write(chunk); !st) {
                state.SkipWithError(st.error().text().c_str());
                return;
            }
        }
        (void)stream->closeWrite();
        std::string reply;
        std::array<uint8_t, 64> buf;
        for (;;) {
            auto n = stream->read(buf);
            if (!n) {
                if (!n.error().is(kEOF)) reply += " (" + n.error().text() + ")";
                break;
            }
            reply.append(buf.begin(), buf.begin() + static_cast<long>(*n));
        }
        if (reply != std::to_string(kBody) + "\n") {
            state.SkipWithError(("the peer counted " + reply).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBody) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamUpload)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamDownload(benchmark::State& state) {
    auto& s = setup();
    std::vector<uint8_t> buf(256 << 10);
    for (auto _ : state) {
        auto stream = openStream(state, s);
        if (!stream) return;
        const auto req = testpeer::sourceRequest(kBody);
        (void)stream->write({req.data(), req.size()});
        (void)stream->closeWrite();
        uint64_t got = 0;
        for (;;) {
            auto n = stream->read(buf);
            if (!n) break;
            got += *n;
        }
        if (got != kBody) {
            state.SkipWithError("short body");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBody) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamDownload)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
