// Feeds arbitrary bytes to the console frame reader and checks what it
// promises: a frame it accepts passes every check again once written back,
// and reading never depends on how the stream is cut into reads.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resourcesideband/frame.hpp"

using namespace corv;
using namespace corv::resourcesideband;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

FrameReader::ReadFn source(const std::string& stream, size_t chunk) {
    return [&stream, chunk, pos = size_t{0}](std::span<uint8_t> buf) mutable -> Result<size_t> {
        if (pos == stream.size()) return std::unexpected(Error(kEOF));
        const size_t n = std::min({chunk, buf.size(), stream.size() - pos});
        std::memcpy(buf.data(), stream.data() + pos, n);
        pos += n;
        return n;
    };
}

std::vector<Result<Frame>> readAll(const std::string& stream, size_t chunk) {
    FrameReader reader(source(stream, chunk));
    std::vector<Result<Frame>> out;
    while (out.size() < 100) {
        auto f = reader.next();
        const bool end = !f && (f.error().is(kEOF) || f.error().is(kBufferFull));
        out.push_back(std::move(f));
        if (end) break;
    }
    return out;
}

void checkFrame(const Frame& f) {
    check(!f.Op.empty());
    auto line = frameLine(f);
    if (!line) return;  // escapes may push it over the limit
    check(line->back() == '\n');
    auto again = parseFrame(std::string_view(*line).substr(0, line->size() - 1));
    check(again.has_value() && *again == f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 97;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto whole = readAll(stream, stream.size() + 1);
    const auto pieces = readAll(stream, chunk);
    check(whole.size() == pieces.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        check(whole[i].has_value() == pieces[i].has_value());
        if (whole[i]) {
            check(*whole[i] == *pieces[i]);
            checkFrame(*whole[i]);
        } else {
            check(whole[i].error().text() == pieces[i].error().text());
        }
    }
    return 0;
}
