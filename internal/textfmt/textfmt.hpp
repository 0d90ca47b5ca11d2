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

// `s` as it may safely reach a terminal: the escapes of quote() for control
// characters (C0, DEL, C1), other characters that are not printable and
// invalid UTF-8, without the quotes; backslashes and quotes stay as they
// are. Every text a peer controls goes through it before it is shown.
std::string visible(std::string_view s);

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

// The simple case folding of `cp` (Unicode CaseFolding, statuses C and S);
// code points without a folding map to themselves.
char32_t simpleFold(char32_t cp);

// Whether `a` and `b` are equal under simple case folding, as Go's
// strings.EqualFold: "K" matches the Kelvin sign, "ß" does not match "ss".
// Bytes that are not valid UTF-8 match only the same byte.
bool equalFold(std::string_view a, std::string_view b);

// `s` without Unicode white space at either end (Go's strings.TrimSpace).
std::string_view trimSpace(std::string_view s);

}  // namespace corv::textfmt
