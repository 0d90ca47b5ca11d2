#include "protocol/cvds.hpp"

#include <algorithm>

namespace corv::protocol {
namespace {

void putU64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

std::uint64_t getU64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | in[i];
    return v;
}

}  // namespace

Status CVDSHeader::Validate() const {
    if (Kind != kCVDSKindFile) return fail(kCVDSBadKind);
    if (Direction != kCVDSDirectionPush && Direction != kCVDSDirectionPull) {
        return fail(kCVDSBadDirection);
    }
    if (Flags != kCVDSFlags) return fail(kCVDSBadFlags);
    if (std::ranges::all_of(RequestID, [](std::uint8_t b) { return b == 0; })) {
        return fail(kCVDSBadRequestID);
    }
    if (Offset != 0) return fail(kCVDSOffset);
    return {};
}

Result<CVDSBytes> CVDSHeader::MarshalBinary() const {
    if (auto ok = Validate(); !ok) return std::unexpected(std::move(ok.error()));
    CVDSBytes out{};  // reserved bytes 40-47 stay zero
    std::ranges::copy(kCVDSMagic, out.begin());
    out[4] = kCVDSVersion;
    out[5] = Kind;
    out[6] = Direction;
    out[7] = Flags;
    std::ranges::copy(RequestID, out.begin() + 8);
    putU64(out.data() + 24, Offset);
    putU64(out.data() + 32, Length);
    return out;
}

Result<CVDSHeader> ParseCVDSHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kCVDSHeaderSize) return fail(kCVDSBadSize);
    if (!std::ranges::equal(bytes.first(4), kCVDSMagic) || bytes[4] != kCVDSVersion) {
        return fail(kCVDSBadMagic);
    }
    if (!std::ranges::all_of(bytes.subspan(40), [](std::uint8_t b) { return b == 0; })) {
        return fail(kCVDSReserved);
    }
    CVDSHeader h;
    h.Kind = bytes[5];
    h.Direction = bytes[6];
    h.Flags = bytes[7];
    std::ranges::copy(bytes.subspan(8, 16), h.RequestID.begin());
    h.Offset = getU64(bytes.data() + 24);
    h.Length = getU64(bytes.data() + 32);
    if (auto ok = h.Validate(); !ok) return std::unexpected(std::move(ok.error()));
    return h;
}

}  // namespace corv::protocol
