#pragma once
// The fixed 48-byte header that opens every data stream: what the stream
// carries and which request it belongs to. Integers are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "errors/error.hpp"

namespace corv::protocol {

inline constexpr std::size_t kCVDSHeaderSize = 48;
inline constexpr std::array<std::uint8_t, 4> kCVDSMagic{'C', 'V', 'D', 'S'};
inline constexpr std::uint8_t kCVDSVersion = 1;
inline constexpr std::uint8_t kCVDSKindFile = 0x10;
// From the side that started a transfer to its target, and back.
inline constexpr std::uint8_t kCVDSDirectionPush = 1;
inline constexpr std::uint8_t kCVDSDirectionPull = 2;
inline constexpr std::uint8_t kCVDSFlags = 1;

inline const Kind kCVDSBadSize{"CVDS header must be 48 bytes"};
inline const Kind kCVDSBadMagic{"invalid CVDS magic/version"};
inline const Kind kCVDSReserved{"non-zero CVDS reserved field"};
inline const Kind kCVDSBadKind{"unsupported CVDS kind"};
inline const Kind kCVDSBadDirection{"invalid CVDS direction"};
inline const Kind kCVDSBadFlags{"invalid CVDS flags"};
inline const Kind kCVDSBadRequestID{"invalid request UUID"};
inline const Kind kCVDSOffset{"non-zero v1 offset"};

using CVDSBytes = std::array<std::uint8_t, kCVDSHeaderSize>;

struct CVDSHeader {
    std::uint8_t Kind = 0;
    std::uint8_t Direction = 0;
    std::uint8_t Flags = 0;
    std::array<std::uint8_t, 16> RequestID{};
    std::uint64_t Offset = 0;
    // Number of data bytes that follow the header.
    std::uint64_t Length = 0;

    // The first failing check, in the order kind, direction, flags, request
    // id, offset.
    Status Validate() const;
    // The wire form of a valid header; nothing for an invalid one.
    Result<CVDSBytes> MarshalBinary() const;

    friend bool operator==(const CVDSHeader&, const CVDSHeader&) = default;
};

// Checks size, magic and version, and the reserved bytes before the fields.
Result<CVDSHeader> ParseCVDSHeader(std::span<const std::uint8_t> bytes);

}  // namespace corv::protocol
