// Throughput of the keystroke escaper on full console reads (4 KiB), the
// size of a paste: plain text, and the key event sequences a console in
// win32-input-mode sends for the same typing.

#include <benchmark/benchmark.h>

#include <string>

#include "escaper/escaper.hpp"

namespace {

std::string plainText() {
    std::string s;
    while (s.size() < 4096)
        s += "echo 'hello, world' | tr a-z A-Z\r";
    s.resize(4096);
    return s;
}

std::string keyEvents() {
    std::string s;
    const std::string word = "hello\r";
    for (size_t i = 0; s.size() < 4096; ++i) {
        char c = word[i % word.size()];
        for (int kd : {1, 0})
            s += "\x1b[" + std::to_string(static_cast<int>(c)) + ";30;" +
                 std::to_string(static_cast<int>(c)) + ";" + std::to_string(kd) + ";0;1_";
    }
    return s;
}

void feed(benchmark::State& state, const std::string& input) {
    corv::escaper::Escaper e;
    for (auto _ : state) {
        auto r = e.feed(input);
        benchmark::DoNotOptimize(r.output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}

void BM_FeedPlainText(benchmark::State& state) {
    feed(state, plainText());
}
void BM_FeedKeyEvents(benchmark::State& state) {
    feed(state, keyEvents());
}

BENCHMARK(BM_FeedPlainText);
BENCHMARK(BM_FeedKeyEvents);

}  // namespace

BENCHMARK_MAIN();
