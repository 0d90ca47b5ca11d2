#include "protocol/codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <utility>

#include "textfmt/textfmt.hpp"

namespace corv::protocol {
namespace {

// Line feed included.
constexpr std::size_t kMaxLineSize = kMaxMessageSize + 1;

}  // namespace

// Peers read standard JSON; escaping these keeps a message inert if some
// tool along the way renders it as HTML. Outside strings JSON text never
// holds these bytes, and no UTF-8 sequence contains them, so a byte-wise
// pass over the whole text is exact.
std::string escapeHTML(std::string json) {
    if (json.find_first_of("<>&") == std::string::npos) return json;
    std::string out;
    out.reserve(json.size() + 32);
    for (const char c : json) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string parserMessage(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with('[')) {
        if (const auto end = what.find("] "); end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
    }
    return std::string(what);
}

namespace {

// Reads a string view in place; tells how far the parser got.
class ViewBuf : public std::streambuf {
  public:
    explicit ViewBuf(std::string_view s) {
        char* p = const_cast<char*>(s.data());  // never written: get area only
        setg(p, p, p + s.size());
    }
    std::size_t consumed() const { return static_cast<std::size_t>(gptr() - eback()); }
};

// The parser's error for a number beyond a double's range (out_of_range.406).
constexpr int kNumberOverflow = 406;

// A number of the line that a double cannot hold: its place among the line's
// numbers, and its sign.
struct Overflow {
    std::size_t ordinal;
    bool negative;
};

// Builds a Value from parser events, refusing nesting beyond kMaxDepth. The
// numbers named in `overflows` become infinities of their sign.
class Builder {
  public:
    explicit Builder(Value& root, std::span<const Overflow> overflows = {})
        : root_(root), overflows_(overflows) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool b) { return put(b) != nullptr; }
    bool number_integer(Value::number_integer_t n) { return number(n); }
    bool number_unsigned(Value::number_unsigned_t n) { return number(n); }
    bool number_float(Value::number_float_t x, const std::string&) { return number(x); }
    bool string(std::string& s) { return put(std::move(s)) != nullptr; }
    bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Value::exception& e) {
        overflowed_ = e.id == kNumberOverflow;
        return fail(parserMessage(e));
    }

    const std::string& error() const { return error_; }
    // Whether the parse stopped at a number beyond a double's range.
    bool overflowed() const { return overflowed_; }

  private:
    template <class N>
    bool number(N n) {
        if (next_ < overflows_.size() && overflows_[next_].ordinal == ordinal_) {
            const double inf = std::numeric_limits<double>::infinity();
            ++ordinal_;
            return put(overflows_[next_++].negative ? -inf : inf) != nullptr;
        }
        ++ordinal_;
        return put(n) != nullptr;
    }
    Value* put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Value& slot = parent[key_];  // a repeated key: the last one wins
        slot = std::move(v);
        return &slot;
    }
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    Value& root_;
    std::span<const Overflow> overflows_;
    std::size_t next_ = 0;     // the next entry of overflows_
    std::size_t ordinal_ = 0;  // numbers seen so far
    std::vector<Value*> stack_;
    std::string key_;
    std::string error_;
    bool overflowed_ = false;
};

// Walks a value without keeping it.
struct Skipper {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Value::number_integer_t) { return true; }
    bool number_unsigned(Value::number_unsigned_t) { return true; }
    bool number_float(Value::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Value::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const Value::exception& e) {
        error = parserMessage(e);
        overflowed = e.id == kNumberOverflow;
        return false;
    }
    std::string error;
    bool overflowed = false;
};

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes that stand for themselves inside a JSON string: printable ASCII
// other than the quote and the backslash. Written out, "<", ">" and "&" are
// not plain either: they go out escaped.
struct PlainBytes {
    std::array<bool, 256> read{}, written{};
    constexpr PlainBytes() {
        for (int c = 0x20; c <= 0x7e; ++c)
            read[c] = written[c] = c != '"' && c != '\\';
        written['<'] = written['>'] = written['&'] = false;
    }
};
constexpr PlainBytes kPlain;

// A terminal's output arrives as tens of KiB of base64 per message, and a
// byte-at-a-time look at it was the costliest part of reading one: runs of
// plain bytes are found sixteen bytes at a time where the processor has
// the instructions for it, and the byte that ends a run is then found one at
// a time.
#if defined(__SSE2__) || defined(_M_X64)
std::size_t plainPrefix(std::string_view s, bool written) {
    // Signed compares: bytes from 0x80 up count as negative, so "above 0x1f
    // and below 0x7f" is exactly printable ASCII.
    const __m128i low = _mm_set1_epi8(0x1f), high = _mm_set1_epi8(0x7f);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    std::size_t i = 0;
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(high, x), _mm_cmpgt_epi8(x, low));
        __m128i special = _mm_andnot_si128(printable, _mm_set1_epi8(-1));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(x, quote));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(x, backslash));
        if (written) {
            special = _mm_or_si128(special, _mm_cmpeq_epi8(x, lt));
            special = _mm_or_si128(special, _mm_cmpeq_epi8(x, gt));
            special = _mm_or_si128(special, _mm_cmpeq_epi8(x, amp));
        }
        if (_mm_movemask_epi8(special) != 0) break;
    }
    return i;
}
#else
std::size_t plainPrefix(std::string_view, bool) {
    return 0;
}
#endif

// The length of the run of plain bytes at the start of `s`; with `written`,
// of bytes that also go out unescaped.
std::size_t plainRun(std::string_view s, bool written = false) {
    const auto& table = written ? kPlain.written : kPlain.read;
    std::size_t i = plainPrefix(s, written);
    while (i < s.size() && table[static_cast<unsigned char>(s[i])])
        ++i;
    return i;
}

// The messages that carry terminal output are flat objects of plain strings
// and integers, and the general parser takes each of their bytes one at a
// time. This reads that shape directly into the same Value the parser would
// build, and gives up (nullopt) on anything else: escapes, non-ASCII text,
// fractions, literals, nesting, white space, malformed text. The parser then
// reads the line and owns every error text.
std::optional<Value> parseFlatObject(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto plainString = [&](std::string_view& out) {
        if (i >= n || text[i] != '"') return false;
        const std::size_t start = ++i;
        i += plainRun(text.substr(i));
        if (i >= n || text[i] != '"') return false;
        out = text.substr(start, i - start);
        ++i;
        return true;
    };
    if (n < 2 || text[i++] != '{') return std::nullopt;
    Value object = Value::object();
    if (text[i] == '}') {
        ++i;
    } else {
        for (;;) {
            std::string_view key;
            if (!plainString(key) || i >= n || text[i++] != ':' || i >= n) return std::nullopt;
            Value& slot = object[std::string(key)];  // a repeated key: the last one wins
            if (text[i] == '"') {
                std::string_view value;
                if (!plainString(value)) return std::nullopt;
                slot = std::string(value);
            } else {
                const bool negative = text[i] == '-';
                if (negative) ++i;
                const std::size_t start = i;
                while (i < n && text[i] >= '0' && text[i] <= '9')
                    ++i;
                const std::size_t digits = i - start;
                // At most 18 digits always fit; leading zeros are not JSON.
                if (digits == 0 || digits > 18 || (digits > 1 && text[start] == '0')) {
                    return std::nullopt;
                }
                std::uint64_t v = 0;
                for (std::size_t k = start; k < i; ++k)
                    v = v * 10 + static_cast<std::uint64_t>(text[k] - '0');
                if (negative) {
                    slot = -static_cast<Value::number_integer_t>(v);
                } else {
                    slot = static_cast<Value::number_unsigned_t>(v);
                }
            }
            if (i >= n) return std::nullopt;
            const char c = text[i++];
            if (c == '}') break;
            if (c != ',') return std::nullopt;
        }
    }
    if (i != n) return std::nullopt;
    return object;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `token` is a JSON number of a magnitude too large for a double.
bool beyondDouble(std::string_view token) {
    std::string_view s = token;
    if (s.starts_with('-')) s.remove_prefix(1);
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && isDigit(s[i]))
            ++i;
        return s.substr(start, i - start);
    };
    const std::string_view whole = digits();
    if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return false;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
        if (fraction.empty()) return false;
    }
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool negative = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const std::string_view e = digits();
        if (e.empty()) return false;
        // Held at a bound no line's digits reach, so that `lead + exponent`
        // below keeps its sign.
        constexpr std::int64_t kFar = 100000000;
        for (const char c : e)
            exponent = std::min(kFar, exponent * 10 + (c - '0'));
        if (negative) exponent = -exponent;
    }
    if (i != s.size()) return false;
    double d = 0;
    if (std::from_chars(token.data(), token.data() + token.size(), d).ec !=
        std::errc::result_out_of_range) {
        return false;
    }
    // Out of range is also a number too close to zero, which the parser
    // takes as zero; only one of magnitude 1 or more is too large. `lead` is
    // the power of ten just above the first significant digit.
    std::int64_t lead = static_cast<std::int64_t>(whole.size());
    if (whole == "0") {
        const auto first = fraction.find_first_not_of('0');
        if (first == std::string_view::npos) return false;
        lead = -static_cast<std::int64_t>(first);
    }
    return lead + exponent > 0;
}

// The parser stops at the first number beyond a double's range. Such numbers
// are rewritten in `text` as "0" and blanks to their length, so that every
// other byte keeps its offset and an error elsewhere its column; the builder
// then puts infinities in their place. Returns where they stood.
std::vector<Overflow> rewriteOverflows(std::string& text) {
    std::vector<Overflow> found;
    std::size_t ordinal = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && !isDigit(c)) continue;
        // A valid line has one number in each such run; in any other the
        // parse fails before a miscount could matter.
        std::size_t end = i;
        while (end < text.size() &&
               (isDigit(text[end]) ||
                std::string_view("+-.eE").find(text[end]) != std::string_view::npos)) {
            ++end;
        }
        if (beyondDouble(std::string_view(text).substr(i, end - i))) {
            found.push_back({ordinal, c == '-'});
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(i),
                      text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            text[i] = '0';
        }
        ++ordinal;
        i = end - 1;
    }
    return found;
}

// One pass over a line. `overflows` names the numbers that stand for
// infinities; `overflowed` tells whether the parse stopped at a number beyond
// a double's range.
Result<Value> parseObjectOnce(std::string_view text, std::span<const Overflow> overflows,
                              bool& overflowed) {
    Value root;
    std::size_t used = 0;
    std::optional<Value> flat;
    if (overflows.empty()) flat = parseFlatObject(text);
    if (flat) {
        root = std::move(*flat);
        used = text.size();
    } else {
        ViewBuf buf(text);
        std::istream in(&buf);
        Builder builder(root, overflows);
        if (!Value::sax_parse(in, &builder, Value::input_format_t::json, /*strict=*/false)) {
            overflowed = builder.overflowed();
            return fail(Error(kInvalidJSON, "invalid JSON: " + builder.error()));
        }
        used = buf.consumed();
    }
    if (!root.is_object() && !root.is_null()) {
        return fail(Error(kInvalidJSON, std::string("invalid JSON: expected an object, not ") +
                                            root.type_name()));
    }

    std::string_view rest = text.substr(used);
    while (!rest.empty() && isJSONSpace(rest.front()))
        rest.remove_prefix(1);
    if (!rest.empty()) {
        ViewBuf buf(rest);
        std::istream in(&buf);
        Skipper skipper;
        if (Value::sax_parse(in, &skipper, Value::input_format_t::json, /*strict=*/false)) {
            return fail(kMultipleValues);
        }
        overflowed = skipper.overflowed;
        return fail(Error(kInvalidTrailingJSON, "invalid trailing JSON: " + skipper.error));
    }

    if (root.is_null()) return fail(kNotAnObject);
    return root;
}

// Numbers stay numbers whatever their size: a line is not refused for one
// that a double cannot hold; its reader refuses the number instead. Only a
// line that stopped the parser at such a number is looked at again.
Result<Value> parseObjectChecked(std::string_view text) {
    bool overflowed = false;
    auto first = parseObjectOnce(text, {}, overflowed);
    if (first || !overflowed) return first;
    std::string rewritten(text);
    const auto overflows = rewriteOverflows(rewritten);
    if (overflows.empty()) return first;
    return parseObjectOnce(rewritten, overflows, overflowed);
}

Result<Message> parseChecked(std::string_view text) {
    auto root = parseObjectChecked(text);
    if (!root) return std::unexpected(std::move(root.error()));
    const Value* type = field(*root, "type");
    if (type == nullptr || !type->is_string()) return fail(kInvalidType);
    const auto size = type->get_ref<const std::string&>().size();
    if (size == 0 || size > kMaxTypeSize) return fail(kInvalidType);
    return Message::fromObject(std::move(*root));
}

// Writes a flat object of plain strings and integers the way the general
// encoder would, byte for byte, without its per-byte escaping machinery;
// false for any other value, which the general encoder then takes.
bool encodeFlatObject(const Value& value, std::string& out) {
    if (!value.is_object()) return false;
    auto plain = [](const std::string& s) { return plainRun(s, /*written=*/true) == s.size(); };
    std::size_t size = 2;
    for (const auto& [key, v] : value.items()) {
        if (!plain(key)) return false;
        if (v.is_string()) {
            if (!plain(v.get_ref<const std::string&>())) return false;
            size += v.get_ref<const std::string&>().size() + 2;
        } else if (!v.is_number_integer()) {  // unsigned numbers included
            return false;
        }
        size += key.size() + 24;
    }
    out.reserve(size);
    out += '{';
    for (const auto& [key, v] : value.items()) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        if (v.is_string()) {
            out += '"';
            out += v.get_ref<const std::string&>();
            out += '"';
        } else {
            char digits[24];
            const auto r = v.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits,
                                                                  v.get<Value::number_unsigned_t>())
                                                  : std::to_chars(digits, digits + sizeof digits,
                                                                  v.get<Value::number_integer_t>());
            out.append(digits, r.ptr);
        }
    }
    out += '}';
    return true;
}

bool holdsInfinity(const Value& v) {
    if (v.is_structured()) return std::any_of(v.begin(), v.end(), holdsInfinity);
    return v.is_number_float() && std::isinf(v.get<double>());
}

// The library writes an infinity as null; this writes it as numberText does
// and everything else as the library would.
void writeValue(const Value& v, std::string& out) {
    auto scalar = [&out](const Value& s) {
        out += s.dump(-1, ' ', false, Value::error_handler_t::replace);
    };
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) out += ',';
            first = false;
            scalar(Value(key));
            out += ':';
            writeValue(member, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            writeValue(item, out);
        }
        out += ']';
    } else if (v.is_number()) {
        out += numberText(v);
    } else {
        scalar(v);
    }
}

}  // namespace

Result<std::string> encodeLine(const Value& value) {
    std::string json;
    if (encodeFlatObject(value, json)) {
        if (json.size() > kMaxMessageSize) return fail(kMessageTooLarge);
        json += '\n';
        return json;
    }
    try {
        if (holdsInfinity(value)) {
            writeValue(value, json);
            json = escapeHTML(std::move(json));
        } else {
            json = escapeHTML(value.dump(-1, ' ', false, Value::error_handler_t::replace));
        }
    } catch (const std::exception& e) {
        return fail("cannot encode control message: " + parserMessage(e));
    }
    if (json.size() > kMaxMessageSize) return fail(kMessageTooLarge);
    json += '\n';
    return json;
}

Status Encode(const WriteFn& write, const Value& value) {
    auto line = encodeLine(value);
    if (!line) return std::unexpected(std::move(line.error()));
    return write(*line);
}

namespace {

template <class T>
Result<T> parseGuarded(Result<T> (*parse)(std::string_view), std::string_view text) {
    try {
        return parse(text);
    } catch (const std::exception& e) {
        return fail(Error(kInvalidJSON, "invalid JSON: " + parserMessage(e)));
    }
}

// `text` with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD, one replacement per byte; nullopt when there is none.
std::optional<std::string> replaceInvalidUTF8(std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const textfmt::Rune r = textfmt::decodeRune(text.substr(i));
        if (r.valid) {
            i += r.size;
            continue;
        }
        if (!out) out.emplace().reserve(text.size() + 16);
        out->append(text.substr(copied, i - copied));
        out->append("\xef\xbf\xbd");
        copied = ++i;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

// The JSON decoders of our peers read invalid UTF-8 in a string as U+FFFD
// rather than refuse the message, and so do we: one odd byte in a directory
// name must not end the connection. Only a line that failed is looked at
// again, so valid lines pay nothing for it.
template <class T>
Result<T> parseLenient(Result<T> (*parse)(std::string_view), std::string_view text) {
    auto m = parseGuarded(parse, text);
    if (!m) {
        if (auto repaired = replaceInvalidUTF8(text)) return parseGuarded(parse, *repaired);
    }
    return m;
}

}  // namespace

Result<Message> parseMessage(std::string_view text) {
    return parseLenient(&parseChecked, text);
}

Result<Value> parseObject(std::string_view text) {
    return parseLenient(&parseObjectChecked, text);
}

Decoder::Decoder(ReadFn read, std::size_t bufferSize)
    : read_(std::move(read)), buf_(std::max<std::size_t>(bufferSize, 1)) {}

Result<std::string_view> Decoder::readLine() {
    line_.clear();
    std::size_t total = 0;
    bool discarding = false;
    for (;;) {
        if (begin_ == end_) {
            auto n = read_(std::span<char>(buf_));
            if (!n || *n == 0 || *n > buf_.size()) {
                if (discarding) return fail(kMessageTooLarge);
                Error err = !n        ? std::move(n.error())
                            : *n == 0 ? Error(kEOF)
                                      : Error("read reported more bytes than it was given");
                if (err.is(kEOF) && total > 0) return fail(kUnexpectedEOF);
                return std::unexpected(std::move(err));
            }
            begin_ = 0;
            end_ = *n;
        }

        const char* piece = buf_.data() + begin_;
        const std::size_t avail = end_ - begin_;
        const auto* lf = static_cast<const char*>(std::memchr(piece, '\n', avail));
        const std::size_t size = lf != nullptr ? static_cast<std::size_t>(lf - piece) + 1 : avail;
        begin_ += size;

        if (!discarding && total + size > kMaxLineSize) {
            // Drop what we have and skip to the end of this line.
            discarding = true;
            line_.clear();
        }
        total += size;
        if (discarding) {
            if (lf != nullptr) return fail(kMessageTooLarge);
            continue;
        }
        if (lf != nullptr && line_.empty()) return std::string_view(piece, size);
        if (line_.size() + size > line_.capacity()) {
            line_.reserve(
                std::min(std::max(line_.size() + size, 2 * line_.capacity()), kMaxLineSize));
        }
        line_.append(piece, size);
        if (lf != nullptr) return std::string_view(line_);
    }
}

Result<Message> Decoder::Decode() {
    auto line = readLine();
    if (!line) return std::unexpected(std::move(line.error()));
    const std::string_view text = line->substr(0, line->size() - 1);
    if (text.empty()) return fail(kEmptyMessage);
    return parseMessage(text);
}

}  // namespace corv::protocol
