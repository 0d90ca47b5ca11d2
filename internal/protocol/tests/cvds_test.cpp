#include "protocol/cvds.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corv::protocol {
namespace {

CVDSHeader validHeader() {
    CVDSHeader h;
    h.Kind = kCVDSKindFile;
    h.Direction = kCVDSDirectionPush;
    h.Flags = kCVDSFlags;
    for (std::size_t i = 0; i < h.RequestID.size(); ++i) {
        h.RequestID[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    h.Length = 0x0102030405060708;
    return h;
}

TEST(CVDSHeader, WireLayout) {
    auto bytes = validHeader().MarshalBinary();
    ASSERT_TRUE(bytes);
    const CVDSBytes want = {
        'C',  'V',  'D',  'S',  1,    0x10, 1,    1,  // magic, version, kind, dir, flags
        0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab,  // request id
        0xac, 0xad, 0xae, 0xaf,                                                  //
        0,    0,    0,    0,    0,    0,    0,    0,                             // offset
        1,    2,    3,    4,    5,    6,    7,    8,                             // length
        0,    0,    0,    0,    0,    0,    0,    0,                             // reserved
    };
    EXPECT_EQ(*bytes, want);
}

TEST(CVDSHeader, RoundTrip) {
    std::vector<CVDSHeader> headers;
    for (auto dir : {kCVDSDirectionPush, kCVDSDirectionPull}) {
        for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 32,
                                     std::numeric_limits<std::uint64_t>::max()}) {
            CVDSHeader h = validHeader();
            h.Direction = dir;
            h.Length = length;
            headers.push_back(h);
        }
    }
    CVDSHeader lastByteOnly = validHeader();
    lastByteOnly.RequestID = {};
    lastByteOnly.RequestID[15] = 1;
    headers.push_back(lastByteOnly);

    for (const auto& h : headers) {
        auto bytes = h.MarshalBinary();
        ASSERT_TRUE(bytes) << bytes.error().text();
        auto back = ParseCVDSHeader(*bytes);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, h);
    }
}

struct FieldCase {
    const char* name;
    void (*change)(CVDSHeader&);
    const char* want;
};

class CVDSValidate : public testing::TestWithParam<FieldCase> {};

TEST_P(CVDSValidate, RefusedByValidateMarshalAndParse) {
    const auto& c = GetParam();
    CVDSHeader h = validHeader();
    c.change(h);

    auto v = h.Validate();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);

    auto m = h.MarshalBinary();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);

    // The same fields arriving on the wire.
    CVDSBytes wire = validHeader().MarshalBinary().value();
    wire[5] = h.Kind;
    wire[6] = h.Direction;
    wire[7] = h.Flags;
    std::copy(h.RequestID.begin(), h.RequestID.end(), wire.begin() + 8);
    wire[31] = static_cast<std::uint8_t>(h.Offset);
    auto p = ParseCVDSHeader(wire);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CVDSValidate,
    testing::Values(
        FieldCase{"KindZero", [](CVDSHeader& h) { h.Kind = 0; }, "unsupported CVDS kind"},
        FieldCase{"KindOther", [](CVDSHeader& h) { h.Kind = 0x11; }, "unsupported CVDS kind"},
        FieldCase{"KindBeforeEverything",
                  [](CVDSHeader& h) {
                      h = CVDSHeader{};
                      h.Offset = 5;
                  },
                  "unsupported CVDS kind"},
        FieldCase{"DirectionZero", [](CVDSHeader& h) { h.Direction = 0; },
                  "invalid CVDS direction"},
        FieldCase{"DirectionThree", [](CVDSHeader& h) { h.Direction = 3; },
                  "invalid CVDS direction"},
        FieldCase{"DirectionBeforeFlags",
                  [](CVDSHeader& h) {
                      h.Direction = 3;
                      h.Flags = 0;
                  },
                  "invalid CVDS direction"},
        FieldCase{"FlagsZero", [](CVDSHeader& h) { h.Flags = 0; }, "invalid CVDS flags"},
        FieldCase{"FlagsTwo", [](CVDSHeader& h) { h.Flags = 2; }, "invalid CVDS flags"},
        FieldCase{"FlagsBeforeRequest",
                  [](CVDSHeader& h) {
                      h.Flags = 0;
                      h.RequestID = {};
                  },
                  "invalid CVDS flags"},
        FieldCase{"ZeroRequestID", [](CVDSHeader& h) { h.RequestID = {}; }, "invalid request UUID"},
        FieldCase{"RequestBeforeOffset",
                  [](CVDSHeader& h) {
                      h.RequestID = {};
                      h.Offset = 5;
                  },
                  "invalid request UUID"},
        FieldCase{"Offset", [](CVDSHeader& h) { h.Offset = 5; }, "non-zero v1 offset"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseCVDSHeader, FramingChecks) {
    const CVDSBytes good = validHeader().MarshalBinary().value();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* want;
    };
    auto with = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> b(good.begin(), good.end());
        b[at] = value;
        return b;
    };
    auto badKindAnd = [&](std::size_t at, std::uint8_t value) {
        auto b = with(at, value);
        b[5] = 0;
        return b;
    };
    const Case cases[] = {
        {"Empty", {}, "CVDS header must be 48 bytes"},
        {"Short", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
         "CVDS header must be 48 bytes"},
        {"Long",
         [&] {
             std::vector<std::uint8_t> b(good.begin(), good.end());
             b.push_back(0);
             return b;
         }(),
         "CVDS header must be 48 bytes"},
        {"Magic", with(0, 'c'), "invalid CVDS magic/version"},
        {"MagicLast", with(3, 'T'), "invalid CVDS magic/version"},
        {"Version0", with(4, 0), "invalid CVDS magic/version"},
        {"Version2", with(4, 2), "invalid CVDS magic/version"},
        {"ReservedFirst", with(40, 1), "non-zero CVDS reserved field"},
        {"ReservedLast", with(47, 0x80), "non-zero CVDS reserved field"},
        {"VersionBeforeReserved",
         [&] {
             auto b = with(4, 2);
             b[47] = 1;
             return b;
         }(),
         "invalid CVDS magic/version"},
        {"ReservedBeforeFields", badKindAnd(44, 1), "non-zero CVDS reserved field"},
        {"FieldsLast", badKindAnd(0, 'C'), "unsupported CVDS kind"},
    };
    for (const auto& c : cases) {
        auto got = ParseCVDSHeader(c.bytes);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
}

TEST(ParseCVDSHeader, KindsCanBeTested) {
    CVDSHeader h = validHeader();
    h.Offset = 1;
    EXPECT_TRUE(h.Validate().error().is(kCVDSOffset));
    EXPECT_TRUE(ParseCVDSHeader(std::vector<std::uint8_t>(3)).error().is(kCVDSBadSize));
}

}  // namespace
}  // namespace corv::protocol
