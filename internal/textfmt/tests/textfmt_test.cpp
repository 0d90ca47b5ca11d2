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

TEST(Visible, EscapesWhatCouldSteerATerminal) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"/home/u/src", "/home/u/src"},
        {"C:\\Users\\u \"x\"", "C:\\Users\\u \"x\""},  // kept: no quoting here
        {"caf\u00e9 \u65e5\u672c \U0001f600", "caf\u00e9 \u65e5\u672c \U0001f600"},
        {"a\x1b[31mred\x1b]0;title\x07", "a\\x1b[31mred\\x1b]0;title\\a"},
        {"row\nforged\trow\r", "row\\nforged\\trow\\r"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"del\x7f", "del\\x7f"},
        {"c1\u009b31m", "c1\\u009b31m"},            // the one-byte CSI, written in UTF-8
        {"raw\x9b\xff\xc3", "raw\\x9b\\xff\\xc3"},  // invalid UTF-8, byte by byte
        {"bidi\u202eevil", "bidi\\u202eevil"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visible(c.in), c.want) << quote(c.in);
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

TEST(EqualFold, MatchesSimpleCaseFoldingOrbits) {
    struct Case {
        std::string a, b;
        bool want;
    } cases[] = {
        {"", "", true},
        {"C:\\Work", "c:\\WORK", true},
        {"a", "ab", false},
        {"ab", "a", false},
        {"a-b", "a_b", false},
        {"@", "`", false},            // differ by 0x20 but are not letters
        {"K", "\xe2\x84\xaa", true},  // Kelvin sign
        {"k", "\xe2\x84\xaa", true},
        {"\xc3\x85", "\xe2\x84\xab", true},  // Å and the Angstrom sign
        {"s", "\xc5\xbf", true},             // long s
        {"\xc3\x9f", "ss", false},           // ß has only a full folding
        {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß and capital sharp s
        {"\xcf\x83", "\xcf\x82", true},      // σ and final ς
        {"\xce\xa3", "\xcf\x82", true},      // Σ and ς
        {"\xcd\x85", "\xce\x99", true},      // ypogegrammeni and Ι
        {"\xe1\xbe\xbe", "\xce\xb9", true},  // prosgegrammeni and ι
        {"\xc7\x85", "\xc7\x84", true},      // title case Dž and DŽ
        {"\xc7\x85", "\xc7\x86", true},      // Dž and dž
        {"\xc4\xb0", "i", false},            // dotted capital I has no simple folding
        {"\xc4\xb1", "I", false},            // dotless i neither
        {"\xc4\xb0", "\xc4\xb0", true},
        {"\xe1\x8e\xa0", "\xea\xad\xb0", true},          // Cherokee, capital and small
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret, four bytes each
        {"\xd0\x96", "\xd0\xb6", true},                  // Cyrillic Ж ж
        {"\xd0\x96", "\xd0\xb7", false},
        {"\xff", "\xff", true},  // invalid bytes match themselves only
        {"\xff", "\xfe", false},
        {"\xff", "\xef\xbf\xbd", false},  // not the replacement character
        {"x\xc3", "X\xc3", true},         // truncated sequence at the end
        {"x\xc3", "X", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalFold(c.a, c.b), c.want) << quote(c.a) << " vs " << quote(c.b);
        EXPECT_EQ(equalFold(c.b, c.a), c.want) << quote(c.b) << " vs " << quote(c.a);
    }
}

TEST(EqualFold, TableFoldsToFixedPoints) {
    // A folded code point folds to itself; otherwise equality of folds
    // would not be an equivalence.
    for (char32_t cp = 0; cp <= 0x1FFFF; ++cp)
        ASSERT_EQ(simpleFold(simpleFold(cp)), simpleFold(cp)) << std::hex << uint32_t(cp);
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  ~  ", "~"},
        {"\xc2\xa0x y\xe3\x80\x80", "x y"},  // no-break and ideographic spaces
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
        {"x\xc2", "x\xc2"},                  // a truncated sequence stays
        {"\xc2\x85x\xe2\x80\xa8", "x"},      // NEL and line separator
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(TrimSpace, UnicodeWhiteSpaceOnlyAndInvalidBytesStop) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \t\v\f\r\n a b \n", "a b"},
        {"\xc2\x85\xc2\xa0x\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe3\x80\x80", "x"},
        {"\xe2\x80\x8bx\xe2\x80\x8b",
         "\xe2\x80\x8bx\xe2\x80\x8b"},    // zero width space is not space
        {" \xff x \xa0", "\xff x \xa0"},  // invalid bytes stop trimming
        {" \xc2", "\xc2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corv::textfmt
