// The whole-file digest that precedes a transfer's offer or accept:
// Sha256Of, which reads and hashes one buffer after the other on one
// thread, against the same pass with a second thread reading ahead
// (async::ReadAhead) while the first one hashes. Wall and process CPU time
// of each; the overlap only pays where moving the bytes between cores is
// cheaper than reading them. The file lives in /dev/shm when there is one,
// so the figure is the CPU's and not a disk's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "async/readahead.hpp"
#include "crypto/crypto.hpp"
#include "file/digest.hpp"

namespace {

constexpr int64_t kSize = int64_t{256} << 20;

// A file of kSize random bytes, removed when the program ends. The file and
// its removal live in one object: a separate remover, made before the path
// on first use, would run after the path was gone and leave the file behind.
struct Source {
    std::string path = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                       std::string("/file_bench.") + std::to_string(getpid());
    Source() {
        FILE* f = std::fopen(path.c_str(), "wb");
        const auto block = corv::crypto::randomBytes(1 << 20);
        for (int64_t done = 0; f && done < kSize; done += 1 << 20)
            std::fwrite(block.data(), 1, block.size(), f);
        if (f) std::fclose(f);
    }
    ~Source() { std::remove(path.c_str()); }
};

const std::string& sourcePath() {
    static const Source source;
    return source.path;
}

corv::Result<size_t> readFd(int fd, std::span<uint8_t> buf) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return corv::fail("read: failed");
    return static_cast<size_t>(n);
}

void sha256Of(benchmark::State& state) {
    const int fd = ::open(sourcePath().c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        auto sha = corv::file::Sha256Of([fd](std::span<uint8_t> b) { return readFd(fd, b); }, kSize,
                                        corv::async::Token());
        if (!sha) state.SkipWithError(sha.error().text().c_str());
        benchmark::DoNotOptimize(sha);
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(sha256Of)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Buffers of the same size as Sha256Of's, as many as the argument says.
void readAhead(benchmark::State& state) {
    const int fd = ::open(sourcePath().c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        corv::crypto::Sha256 digest;
        corv::async::ReadAhead ahead([fd](std::span<uint8_t> b) { return readFd(fd, b); },
                                     corv::async::Token(), corv::file::kDigestBuffer,
                                     static_cast<size_t>(state.range(0)));
        for (;;) {
            auto chunk = ahead.next();
            if (!chunk) state.SkipWithError(chunk.error().text().c_str());
            if (!chunk || chunk->empty()) break;
            digest.update(*chunk);
        }
        benchmark::DoNotOptimize(digest.finish());
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(readAhead)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
