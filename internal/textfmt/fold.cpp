#include <algorithm>
#include <iterator>

#include "textfmt/textfmt.hpp"

namespace corv::textfmt {
namespace {

struct Fold {
    char32_t from, to;
};

constexpr Fold kFolds[] = {
#include "textfmt/casefold_table.inc"
};

static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                             [](const Fold& a, const Fold& b) { return a.from < b.from; }));

// Unicode White_Space, as Go's unicode.IsSpace sees it.
bool isSpaceRune(char32_t cp) {
    switch (cp) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The last rune of a non-empty `s`; not valid unless the bytes after the
// last lead byte form exactly one valid sequence.
Rune lastRune(std::string_view s) {
    size_t start = s.size() - 1;
    size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    Rune r = decodeRune(s.substr(start));
    if (start + r.size != s.size()) r.valid = false;
    return r;
}

}  // namespace

char32_t simpleFold(char32_t cp) {
    auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), cp,
                               [](const Fold& f, char32_t c) { return f.from < c; });
    if (it != std::end(kFolds) && it->from == cp) return it->to;
    return cp;
}

bool equalFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        unsigned char a0 = static_cast<unsigned char>(a[0]);
        unsigned char b0 = static_cast<unsigned char>(b[0]);
        if (a0 < 0x80 && b0 < 0x80) {
            if (a0 != b0 && simpleFold(a0) != simpleFold(b0)) return false;
            a.remove_prefix(1);
            b.remove_prefix(1);
            continue;
        }
        Rune ra = decodeRune(a);
        Rune rb = decodeRune(b);
        if (!ra.valid || !rb.valid) {
            // A byte that is not UTF-8 has no case: it matches only itself.
            if (ra.valid || rb.valid || a0 != b0) return false;
        } else if (ra.cp != rb.cp && simpleFold(ra.cp) != simpleFold(rb.cp)) {
            return false;
        }
        a.remove_prefix(ra.size);
        b.remove_prefix(rb.size);
    }
    return a.empty() && b.empty();
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (!r.valid || !isSpaceRune(r.cp)) break;
        s.remove_prefix(r.size);
    }
    while (!s.empty()) {
        Rune r = lastRune(s);
        if (!r.valid || !isSpaceRune(r.cp)) break;
        s.remove_suffix(r.size);
    }
    return s;
}

}  // namespace corv::textfmt
