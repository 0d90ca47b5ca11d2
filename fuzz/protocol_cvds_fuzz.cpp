// Parses arbitrary bytes as a data stream header: anything accepted must be
// exactly what the marshaller writes for the parsed fields, and parsing and
// validation must agree on the fields.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "protocol/cvds.hpp"

using namespace corv::protocol;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto parsed = ParseCVDSHeader(bytes);
    if (parsed) {
        check(parsed->Validate().has_value());
        auto wire = parsed->MarshalBinary();
        check(wire.has_value() && std::ranges::equal(*wire, bytes));
        return 0;
    }
    if (size != kCVDSHeaderSize) {
        check(parsed.error().is(kCVDSBadSize));
        return 0;
    }
    // Framing intact: the refusal is the fields' own validation error.
    const bool framed =
        std::ranges::equal(bytes.first(4), kCVDSMagic) && bytes[4] == kCVDSVersion &&
        std::ranges::all_of(bytes.subspan(40), [](std::uint8_t b) { return b == 0; });
    if (!framed) return 0;
    CVDSHeader h;
    h.Kind = bytes[5];
    h.Direction = bytes[6];
    h.Flags = bytes[7];
    std::ranges::copy(bytes.subspan(8, 16), h.RequestID.begin());
    for (int i = 0; i < 8; ++i)
        h.Offset = (h.Offset << 8) | bytes[24 + i];
    auto v = h.Validate();
    check(!v && v.error().text() == parsed.error().text());
    check(!h.MarshalBinary().has_value());
    return 0;
}
