#include <algorithm>
#include <array>
#include <iterator>

#include "textfmt/textfmt.hpp"

namespace corv::textfmt {
namespace {

struct Range {
    char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "textfmt/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrint(char32_t cp) {
    auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                               [](char32_t c, const Range& r) { return c < r.lo; });
    if (it == std::begin(kPrintable)) return false;
    --it;
    return cp <= it->hi;
}

Rune decodeRune(std::string_view s) {
    constexpr Rune kBad{0xFFFD, 1, false};
    if (s.empty()) return kBad;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    size_t n;
    char32_t cp, min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kBad;
    }
    if (s.size() < n) return kBad;
    for (size_t i = 1; i < n; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return kBad;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
    return {cp, n, true};
}

void appendRune(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Appends `s` with every character that is not printable written as an
// escape; `quoted` also escapes the quote and the backslash.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (!r.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[0]), 2);
            s.remove_prefix(1);
            continue;
        }
        std::string_view raw = s.substr(0, r.size);
        s.remove_prefix(r.size);
        if (quoted && (r.cp == '"' || r.cp == '\\')) {
            out += '\\';
            out += static_cast<char>(r.cp);
            continue;
        }
        if (isPrint(r.cp)) {
            out += raw;
            continue;
        }
        switch (r.cp) {
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (r.cp < ' ' || r.cp == 0x7F) {
            out += "\\x";
            appendHex(out, r.cp, 2);
        } else if (r.cp < 0x10000) {
            out += "\\u";
            appendHex(out, r.cp, 4);
        } else {
            out += "\\U";
            appendHex(out, r.cp, 8);
        }
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    appendEscaped(out, s, true);
    out += '"';
    return out;
}

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendEscaped(out, s, false);
    return out;
}

}  // namespace corv::textfmt
