// Throughput of the control message codec for the two shapes that dominate
// traffic: terminal output (about 4 KiB of data, base64-encoded) and small
// probes and replies, and the base64 decoding of the output itself.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "protocol/codec.hpp"

namespace {

using corv::protocol::Decoder;
using corv::protocol::Message;

Message ptyData() {
    return Message(
        "PTY_DATA",
        {{"pty_id", 3}, {"data", corv::crypto::base64Encode(corv::crypto::randomBytes(4096))}});
}

Message smallMessage() {
    return Message("e2e_pong", {{"probe_id", corv::crypto::newUUID()},
                                {"rtt_ver", 1},
                                {"agent_rtt_status", "ok"},
                                {"agent_rtt_ms", 23},
                                {"agent_rtt_age_ms", 1180}});
}

void encode(benchmark::State& state, const Message& m) {
    std::size_t bytes = 0;
    const corv::protocol::WriteFn sink = [&](std::string_view line) -> corv::Status {
        bytes += line.size();
        return {};
    };
    for (auto _ : state) {
        auto ok = corv::protocol::Encode(sink, m);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}

// Decodes from an endless stream that repeats one message's line.
void decode(benchmark::State& state, const Message& m) {
    const std::string line = corv::protocol::encodeLine(m.value()).value();
    std::string block;
    while (block.size() < (1u << 20))
        block += line;
    std::size_t pos = 0;
    Decoder dec([&](std::span<char> buf) -> corv::Result<std::size_t> {
        const std::size_t n = std::min(buf.size(), block.size() - pos);
        std::memcpy(buf.data(), block.data() + pos, n);
        pos = (pos + n) % block.size();
        return n;
    });
    for (auto _ : state) {
        auto got = dec.Decode();
        if (!got) {
            state.SkipWithError(got.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
    state.SetItemsProcessed(state.iterations());
}

void BM_EncodePTYData(benchmark::State& state) {
    encode(state, ptyData());
}
void BM_DecodePTYData(benchmark::State& state) {
    decode(state, ptyData());
}
void BM_EncodeSmall(benchmark::State& state) {
    encode(state, smallMessage());
}
void BM_DecodeSmall(benchmark::State& state) {
    decode(state, smallMessage());
}

// Terminal output is decoded from base64 once more after the message.
void BM_Base64DecodeOutput(benchmark::State& state) {
    const std::string text = corv::crypto::base64Encode(corv::crypto::randomBytes(4096));
    for (auto _ : state) {
        auto bytes = corv::crypto::base64Decode(text);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Base64DecodeOutput);
BENCHMARK(BM_EncodePTYData);
BENCHMARK(BM_DecodePTYData);
BENCHMARK(BM_EncodeSmall);
BENCHMARK(BM_DecodeSmall);

}  // namespace

BENCHMARK_MAIN();
