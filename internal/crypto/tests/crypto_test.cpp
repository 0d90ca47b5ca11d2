#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corv::crypto {
namespace {

TEST(Sha256, KnownVectorsOneShotAndIncremental) {
    EXPECT_EQ(hexEncode(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexEncode(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(hexEncode(h.finish()), hexEncode(sha256("abc")));
    EXPECT_EQ(hexEncode(h.finish()), hexEncode(sha256("")));  // starts over
}

TEST(Hex, DecodeAcceptsEitherCaseAndRefusesJunk) {
    EXPECT_EQ(*hexDecode("00fFaB"), (Bytes{0x00, 0xff, 0xab}));
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
    EXPECT_EQ(*hexDecode(""), Bytes{});
}

TEST(Base64, RoundTripAndStrictness) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        auto d = base64Decode(c.encoded);
        ASSERT_TRUE(d) << c.encoded;
        EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
    }
    // Non-canonical forms leave padding bits set: "Zh==", "AB==", "Zm9=".
    for (std::string bad : {"Zg=", "Zm9", "Zm 9v", "Zm9v\n", "Zh==", "AB==", "Zm9=", "Z===", "Zm-v",
                            "=Zm9", "Zm9v*m9v", "Zm9vZg=A", "Zm9v===="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    // Every length's last quantum, with all byte values, round-trips; long
    // texts are decoded in blocks, and every length of tail after them too.
    for (size_t n = 0; n <= 200; ++n) {
        Bytes plain = randomBytes(n);
        auto back = base64Decode(base64Encode(plain));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, plain);
    }
}

// A byte outside the alphabet is found wherever it falls in a long text,
// in a block or in the tail, whichever side of each range of the alphabet
// it lies on.
TEST(Base64, NamesTheFirstByteOutsideTheAlphabet) {
    const std::string good = base64Encode(randomBytes(75));  // 100 characters
    for (char bad :
         {'@', '[', '`', '{', '.', ':', '*', '-', '=', ' ', '\0', '\x7f', '\x80', '\xc1', '\xff'}) {
        for (size_t at = 0; at < 96; ++at) {
            std::string text = good;
            text[at] = bad;
            auto d = base64Decode(text);
            ASSERT_FALSE(d) << at << " " << int(bad);
            EXPECT_EQ(d.error().text(), "illegal base64 data at input byte " + std::to_string(at));
        }
    }
}

TEST(UUID, NewIsCanonicalVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = newUUID();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(formatUUID(*parseUUID(id)), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ParsesEveryAcceptedForm) {
    const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    for (std::string form :
         {canonical, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "{" + canonical + "}",
          "urn:uuid:" + canonical, std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
        auto u = parseUUID(form);
        ASSERT_TRUE(u) << form;
        EXPECT_EQ(formatUUID(*u), canonical);
    }
    for (std::string bad :
         {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
          "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "urn:xxxx:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
          "6ba7b810-9dad-11d1-80b4-00c04fd430cg"})
        EXPECT_FALSE(parseUUID(bad)) << bad;
}

}  // namespace
}  // namespace corv::crypto
