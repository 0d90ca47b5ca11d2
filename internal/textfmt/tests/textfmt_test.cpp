#include "textfmt/textfmt.hpp"

#include <gtest/gtest.h>

namespace corv::textfmt {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesStrconvQuote) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
        {"\xff\xfe", R"("\xff\xfe")"},
        {"\xc3", R"("\xc3")"},                    // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
        {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
        {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},      // no-break space is not printable
        {"\xc2\x85", R"("\u0085")"},              // C1 control
        {"zw\xe2\x80\x8bj", R"("zw\u200bj")"},    // format character
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is printable
        {"C:\\Users\\ann", R"("C:\\Users\\ann")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, MatchesGoDurationString) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string want;
    } cases[] = {
        {0ns, "0s"},        {1ns, "1ns"},      {1500ns, "1.5\xc2\xb5s"}, {800ms, "800ms"},
        {1600ms, "1.6s"},   {4s, "4s"},        {25600ms, "25.6s"},       {30s, "30s"},
        {90s, "1m30s"},     {3600s, "1h0m0s"}, {3723500ms, "1h2m3.5s"},  {-1500ms, "-1.5s"},
        {1001ms, "1.001s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Runes, DecodeAndEncodeRoundTrip) {
    for (char32_t cp : {U'A', U'\u00e9', U'\u2014', U'\U0001F600', U'\U0010FFFF'}) {
        std::string s;
        appendRune(s, cp);
        Rune r = decodeRune(s);
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.cp, cp);
        EXPECT_EQ(r.size, s.size());
    }
}

}  // namespace
}  // namespace corv::textfmt
