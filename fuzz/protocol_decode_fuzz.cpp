// Feeds arbitrary bytes to the control message decoder and checks what it
// promises: the same results however the stream is cut into reads, only
// well-formed messages come out, and every message survives an encode and
// decode unchanged.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/codec.hpp"

using namespace corv;
using namespace corv::protocol;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Lets small inputs reach the size limit: 0x01 0x01 n c stands for
// (n + 1) * 2048 copies of c. Two bytes, so that random mutations rarely make
// the slow huge inputs; the whole stream is cut at a little over two lines
// of the largest size.
constexpr std::size_t kMaxStream = 2 * (kMaxMessageSize + 2) + 4096;
std::string expand(const std::uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size && out.size() < kMaxStream; ++i) {
        if (data[i] == 0x01 && i + 3 < size && data[i + 1] == 0x01) {
            const std::size_t run = (static_cast<std::size_t>(data[i + 2]) + 1) * 2048;
            out.append(std::min(run, kMaxStream - out.size()), static_cast<char>(data[i + 3]));
            i += 3;
        } else {
            out += static_cast<char>(data[i]);
        }
    }
    return out;
}

ReadFn source(const std::string& stream, std::size_t chunk) {
    return
        [&stream, chunk, pos = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
            if (pos == stream.size()) return std::unexpected(Error(kEOF));
            const std::size_t n = std::min({chunk, buf.size(), stream.size() - pos});
            std::memcpy(buf.data(), stream.data() + pos, n);
            pos += n;
            return n;
        };
}

// One entry per Decode until the end of the stream, or the first 1000.
std::vector<Result<Message>> decodeAll(const std::string& stream, std::size_t chunk,
                                       std::size_t buffer) {
    Decoder dec(source(stream, chunk), buffer);
    std::vector<Result<Message>> out;
    while (out.size() < 1000) {
        auto r = dec.Decode();
        const bool end = !r && r.error().is(kEOF);
        out.push_back(std::move(r));
        if (end) break;
    }
    return out;
}

// Same value and the same JSON type at every level: integers that came in
// signed or unsigned stay so.
bool sameTree(const Value& a, const Value& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (const auto& [key, v] : a.items()) {
            if (!b.contains(key) || !sameTree(v, b.at(key))) return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTree(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, by the
// Unicode table of well-formed byte sequences; 0 when there is none.
std::size_t wellFormed(std::string_view s) {
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned b = at(0);
    auto within = [&](std::size_t i, unsigned lo, unsigned hi) {
        return at(i) >= lo && at(i) <= hi;
    };
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return within(1, 0x80, 0xbf) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        const unsigned lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
        return within(1, lo, hi) && within(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        const unsigned lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
        return within(1, lo, hi) && within(2, 0x80, 0xbf) && within(3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// What the decoder reads instead of invalid UTF-8: U+FFFD for every byte
// that begins no well-formed sequence.
std::string replaced(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const std::size_t n = wellFormed(s);
        out += n == 0 ? std::string_view("\xef\xbf\xbd") : s.substr(0, n);
        s.remove_prefix(n == 0 ? 1 : n);
    }
    return out;
}

bool holdsInfinity(const Value& v) {
    if (v.is_structured()) return std::any_of(v.begin(), v.end(), holdsInfinity);
    return v.is_number_float() && std::isinf(v.get<double>());
}

// Whatever line the decoder accepts, the general JSON library reads to the
// same tree once invalid UTF-8 is replaced, unless the line holds a number
// beyond a double's range, which the library refuses and the decoder keeps as
// an infinity; and encoding gives the library's own compact text, escaped.
void checkAgainstLibrary(std::string_view line) {
    auto got = parseMessage(line);
    if (!got) return;
    const Value want = Value::parse(replaced(line), nullptr, /*allow_exceptions=*/false);
    if (want.is_discarded()) {
        check(holdsInfinity(got->value()));
        return;
    }
    check(!holdsInfinity(got->value()) && sameTree(got->value(), want));

    auto encoded = encodeLine(want);
    if (!encoded) return;
    std::string dumped = want.dump(-1, ' ', false, Value::error_handler_t::replace);
    std::string escaped;
    for (const char c : dumped) {
        if (c == '<') {
            escaped += "\\u003c";
        } else if (c == '>') {
            escaped += "\\u003e";
        } else if (c == '&') {
            escaped += "\\u0026";
        } else {
            escaped += c;
        }
    }
    check(*encoded == escaped + "\n");
}

void checkMessage(const Message& m) {
    const auto type = m.type();
    check(!type.empty() && type.size() <= kMaxTypeSize);
    for (const auto& [key, value] : m.value().items()) {
        (void)asString(&value);
        (void)asInt(&value);
        (void)integer(&value);
        (void)toDouble(value);
        (void)m.readInteger(key);
    }

    auto line = encodeLine(m.value());
    if (!line) {
        // Escapes may push a message that arrived within the limit over it.
        check(line.error().is(kMessageTooLarge));
        return;
    }
    check(line->size() <= kMaxMessageSize + 1 && line->back() == '\n');
    check(std::count(line->begin(), line->end(), '\n') == 1);
    check(line->find_first_of("<>&") == std::string::npos);
    auto again = parseMessage(std::string_view(*line).substr(0, line->size() - 1));
    check(again.has_value() && *again == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 97;
    const std::string stream = expand(data + 1, size - 1);

    // The first few lines, each read alone by both parsers.
    std::string_view rest = stream;
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        if (line.size() <= kMaxMessageSize) checkAgainstLibrary(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }

    const auto whole = decodeAll(stream, stream.size() + 1, 64 * 1024);
    const auto pieces = decodeAll(stream, chunk, 1 + data[0] % 61);
    check(whole.size() == pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        check(whole[i].has_value() == pieces[i].has_value());
        if (whole[i]) {
            check(*whole[i] == *pieces[i]);
            checkMessage(*whole[i]);
        } else {
            check(whole[i].error().text() == pieces[i].error().text());
        }
    }
    return 0;
}
