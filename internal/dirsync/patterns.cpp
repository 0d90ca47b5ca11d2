// Exclude patterns: compiled once into segments, matched against the
// "/"-separated relative paths of a walk.

#include <algorithm>
#include <span>

#include "dirsync/dirsync.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::dirsync {

namespace {

std::vector<std::string> splitSegments(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        const auto slash = s.find('/');
        out.emplace_back(s.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        s.remove_prefix(slash + 1);
    }
}

std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    while (!s.empty()) {
        auto r = textfmt::decodeRune(s);
        out.push_back(r.cp);
        s.remove_prefix(r.size);
    }
    return out;
}

// "*" (a run counts as one) matches any run of code points within the
// segment, "?" exactly one; everything else matches itself.
bool globSegment(const std::vector<char32_t>& pat, const std::vector<char32_t>& name) {
    size_t p = 0, n = 0;
    // The last "*" seen and the name position it was tried at: on a
    // mismatch the star takes one more code point (linear backtracking).
    size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == U'*') {
            while (p < pat.size() && pat[p] == U'*')
                ++p;
            starP = p;
            starN = n;
        } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            p = starP;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == U'*')
        ++p;
    return p == pat.size();
}

bool matchSegment(const std::string& pat, const std::string& name) {
    if (pat.find_first_of("*?") == std::string::npos) return pat == name;
    return globSegment(codePoints(pat), codePoints(name));
}

// Whether the pattern segments match the whole path. The table holds one
// cell per pattern position and path position, each worked out once from
// the row after it: a peer's "**"-laden pattern costs at most its length
// times the path's, where trying every split would be exponential.
bool matchSegments(std::span<const std::string> pat, std::span<const std::string> path) {
    const size_t n = path.size();
    // next[j]: the pattern after the current segment matches path[j..].
    std::vector<char> next(n + 1, 0), row(n + 1, 0);
    next[n] = 1;
    for (size_t i = pat.size(); i-- > 0;) {
        if (pat[i] == "**") {
            // Zero or more whole segments; consecutive ones change nothing.
            row[n] = next[n];
            for (size_t j = n; j-- > 0;)
                row[j] = next[j] || row[j + 1];
        } else {
            row[n] = 0;
            for (size_t j = 0; j < n; ++j)
                row[j] = next[j + 1] && matchSegment(pat[i], path[j]);
        }
        std::swap(row, next);
    }
    return next[0] != 0;
}

}  // namespace

Result<Matcher> NewMatcher(const std::vector<std::string>& patterns) {
    if (patterns.size() > kMaxPatterns) return fail(kInvalidPattern);
    Matcher m;
    for (const auto& raw : patterns) {
        if (raw.empty() || raw.size() > kMaxPatternBytes || raw.find('\0') != std::string::npos)
            return fail(kInvalidPattern);
        std::string_view text = raw;
        const bool dirOnly = text.ends_with('/');
        if (dirOnly) text.remove_suffix(1);
        const bool anchored = text.starts_with('/');
        if (anchored) text.remove_prefix(1);
        if (text.empty()) return fail(kInvalidPattern);
        auto segments = splitSegments(text);
        if (std::ranges::any_of(segments, [](const std::string& s) { return s.empty(); }))
            return fail(kInvalidPattern);
        if (!anchored) segments.insert(segments.begin(), "**");
        m.patterns_.push_back({std::move(segments), dirOnly, raw});
    }
    return m;
}

bool Matcher::Match(std::string_view rel, bool isDir) const {
    if (rel.empty() || patterns_.empty()) return false;
    const auto path = splitSegments(rel);
    return std::ranges::any_of(patterns_, [&](const pattern& p) {
        return (isDir || !p.dirOnly) && matchSegments(p.segments, path);
    });
}

}  // namespace corv::dirsync
