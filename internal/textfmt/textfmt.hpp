#pragma once
// Text formatting that user-facing messages rely on to the byte.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corv::textfmt {

// A double-quoted literal of `s`: backslash escapes for '\\', '"', control
// characters, invalid UTF-8 and code points that are not printable; printable
// characters (letters, marks, numbers, punctuation, symbols, the ASCII space)
// are kept as they are.
std::string quote(std::string_view s);

// Whether the code point is printable in the sense of quote().
bool isPrint(char32_t cp);

// A duration as "1h2m3.5s", "4s", "800ms", "1.5µs", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length in bytes; invalid or truncated input yields {U+FFFD, 1}.
struct Rune {
    char32_t cp;
    size_t size;
    bool valid;
};
Rune decodeRune(std::string_view s);
// Appends the UTF-8 encoding of `cp`.
void appendRune(std::string& out, char32_t cp);

}  // namespace corv::textfmt
