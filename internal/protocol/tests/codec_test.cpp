#include "protocol/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corv::protocol {
namespace {

// Serves `data` in pieces of at most `chunk` bytes, then `atEnd` (kEOF
// unless told otherwise).
struct ChunkedSource {
    std::string data;
    std::size_t chunk = 1 << 20;
    std::optional<Error> atEnd;
    std::size_t pos = 0;

    Result<std::size_t> operator()(std::span<char> buf) {
        if (pos == data.size()) return std::unexpected(atEnd.value_or(Error(kEOF)));
        const std::size_t n = std::min({chunk, buf.size(), data.size() - pos});
        std::copy_n(data.data() + pos, n, buf.data());
        pos += n;
        return n;
    }
};

Decoder decoderFor(std::string data, std::size_t chunk = 1 << 20, std::size_t buffer = 64 * 1024) {
    return Decoder(ChunkedSource{std::move(data), chunk, std::nullopt}, buffer);
}

// {"type":"t","p":"xxx..."} padded so that the JSON text is `size` bytes.
std::string lineOfSize(std::size_t size) {
    const std::string head = R"({"p":")";
    const std::string tail = R"(","type":"t"})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
}

std::string errorText(const Result<Message>& r) {
    return r ? std::string("ok: ") + std::string(r->type()) : r.error().text();
}

struct LineCase {
    const char* name;
    std::string line;
    std::string want;  // "ok: <type>", or the error text, or its prefix ending in "..."
};

class DecodeLine : public testing::TestWithParam<LineCase> {};

TEST_P(DecodeLine, GivesMessageOrError) {
    const auto& c = GetParam();
    auto dec = decoderFor(c.line);
    const auto got = errorText(dec.Decode());
    if (c.want.ends_with("...")) {
        EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    } else {
        EXPECT_EQ(got, c.want);
    }
}

const std::string k64(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeLine,
    testing::Values(
        LineCase{"Plain", "{\"type\":\"x\"}\n", "ok: x"},
        LineCase{"BlanksAround", " \t{\"type\" : \"x\"}\t \n", "ok: x"},
        LineCase{"DuplicateKeyLastWins",
                 R"({"type":"a","type":"b"})"
                 "\n",
                 "ok: b"},
        LineCase{"OnlyLineFeed", "\n", "empty control message"},
        LineCase{
            "CarriageReturn", "\r\n",
            "invalid JSON: parse error at line 1, column 2: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal"},
        LineCase{"TwoObjects",
                 R"({"type":"a"}{"type":"b"})"
                 "\n",
                 "control message contains multiple JSON values"},
        LineCase{"ObjectThenNumber",
                 R"({"type":"a"} 7)"
                 "\n",
                 "control message contains multiple JSON values"},
        LineCase{"NullThenObject",
                 R"(null {"type":"a"})"
                 "\n",
                 "control message contains multiple JSON values"},
        LineCase{"TrailingGarbage",
                 R"({"type":"a"} })"
                 "\n",
                 "invalid trailing JSON: ..."},
        LineCase{"TrailingOpenObject",
                 R"({"type":"a"} {"type")"
                 "\n",
                 "invalid trailing JSON: ..."},
        LineCase{"Truncated",
                 R"({"type":"a")"
                 "\n",
                 "invalid JSON: parse error ..."},
        LineCase{"Array",
                 R"([{"type":"a"}])"
                 "\n",
                 "invalid JSON: expected an object, not array"},
        LineCase{"String", "\"type\"\n", "invalid JSON: expected an object, not string"},
        LineCase{"Number", "12\n", "invalid JSON: expected an object, not number"},
        LineCase{"Boolean", "true\n", "invalid JSON: expected an object, not boolean"},
        LineCase{"ArrayBeforeSecondValue", "[] {}\n",
                 "invalid JSON: expected an object, not array"},
        LineCase{"Null", "null\n", "control message must be an object"},
        LineCase{"NoType", "{}\n", "invalid message type"},
        LineCase{"NumericType",
                 R"({"type":5})"
                 "\n",
                 "invalid message type"},
        LineCase{"NullType",
                 R"({"type":null})"
                 "\n",
                 "invalid message type"},
        LineCase{"EmptyType",
                 R"({"type":""})"
                 "\n",
                 "invalid message type"},
        LineCase{"Type64", "{\"type\":\"" + k64 + "\"}\n", "ok: " + k64},
        LineCase{"Type65", "{\"type\":\"" + k64 + "b\"}\n", "invalid message type"},
        LineCase{"BadUTF8InType", "{\"type\":\"a\xff\"}\n", "ok: a\xef\xbf\xbd"},
        LineCase{"BadUTF8OutsideStrings", "{\"type\":\"a\"\xff}\n", "invalid JSON: ..."},
        LineCase{"BadUTF8AfterTheObject", "{\"type\":\"a\"}\xff\n", "invalid trailing JSON: ..."},
        LineCase{"BadUTF8NotJSONAtAll", "\xff\xfe\n", "invalid JSON: ..."},
        LineCase{"RawControlCharacter", "{\"type\":\"a\tb\"}\n", "invalid JSON: ..."},
        LineCase{"Comment", "{\"type\":\"a\"} // c\n", "invalid trailing JSON: ..."},
        LineCase{"LeadingZero",
                 R"({"type":"a","n":01})"
                 "\n",
                 "invalid JSON: parse error ..."},
        LineCase{"LoneMinus",
                 R"({"type":"a","n":-})"
                 "\n",
                 "invalid JSON: parse error ..."},
        LineCase{"TrailingComma",
                 R"({"type":"a",})"
                 "\n",
                 "invalid JSON: parse error ..."},
        LineCase{"UnterminatedString",
                 R"({"type":"a)"
                 "\n",
                 "invalid JSON: parse error ..."},
        LineCase{"MissingColon",
                 R"({"type""a"})"
                 "\n",
                 "invalid JSON: parse error ..."},
        LineCase{"NumberBeyondADouble",
                 R"({"type":"a","n":1e999})"
                 "\n",
                 "ok: a"}),
    [](const auto& info) { return info.param.name; });

TEST(Decoder, InvalidUTF8InStringsIsReplaced) {
    struct Case {
        std::string raw, want;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid: unchanged
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},                                                     // a byte that never starts one
        {"\x80", "\xef\xbf\xbd"},                                  // a lone continuation byte
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short: one per byte
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xf4\x90\x80\x80x",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        // In a key and in a value nested in an array, as a PTY_LIST holds them;
        // the connection reads on to the next line.
        auto dec = decoderFor(R"({"type":"PTY_LIST","ptys":[{"cwd":")" + c.raw + R"(",")" + c.raw +
                              "\":1}]}\n{\"type\":\"next\"}\n");
        auto m = dec.Decode();
        ASSERT_TRUE(m) << testing::PrintToString(c.raw) << ": " << m.error().text();
        const Value& pty = m->value().at("ptys").at(0);
        EXPECT_EQ(pty["cwd"], c.want) << testing::PrintToString(c.raw);
        EXPECT_TRUE(pty.contains(c.want)) << testing::PrintToString(c.raw);
        auto next = dec.Decode();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->type(), "next");
    }
}

// A number too large for a double does not cost the line: the decoder keeps
// it as an infinity of its sign for its reader to refuse, reads on, and
// writes it out again as a number beyond a double's range.
TEST(Decoder, KeepsNumbersBeyondADouble) {
    const double inf = std::numeric_limits<double>::infinity();
    auto dec = decoderFor(
        R"({"type":"a","n":1e400,"m":[-1e400,{"k":0.1e400}],"s":"1e400","x":-1.5,"u":1e-400,)"
        R"("w":1)" +
        std::string(400, '0') + "}\n" +
        R"({"type":"b","n":1e400} 2E+308)"
        "\n"
        R"({"type":"c","n":1e400,})"
        "\n"
        R"({"type":"d"})"
        "\n");
    auto a = dec.Decode();
    ASSERT_TRUE(a) << a.error().text();
    const Value& v = a->value();
    EXPECT_EQ(v["n"], inf);
    EXPECT_EQ(v["m"][0], -inf);
    EXPECT_EQ(v["m"][1]["k"], inf);
    EXPECT_EQ(v["s"], "1e400") << "a string that looks like one is still a string";
    EXPECT_EQ(v["x"], -1.5);
    EXPECT_EQ(v["u"], 0.0) << "a number too close to zero is read as zero, as before";
    EXPECT_EQ(v["w"], inf);

    // The rest of the line is checked as before, at the same columns.
    EXPECT_EQ(errorText(dec.Decode()), "control message contains multiple JSON values");
    EXPECT_TRUE(errorText(dec.Decode())
                    .starts_with("invalid JSON: parse error at line 1, column 23: syntax error"));
    EXPECT_EQ(errorText(dec.Decode()), "ok: d");

    auto line = encodeLine(v);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line,
              R"({"m":[-1e999,{"k":1e999}],"n":1e999,"s":"1e400","type":"a","u":0.0,"w":1e999,)"
              R"("x":-1.5})"
              "\n");
    auto again = parseMessage(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->value(), v);
}

std::string nested(std::size_t arrays) {
    return R"({"type":"t","v":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}\n";
}

TEST(Decoder, BoundsNesting) {
    // The object itself is the first level.
    auto ok = decoderFor(nested(kMaxDepth - 1)).Decode();
    EXPECT_TRUE(ok) << ok.error().text();
    auto deep = decoderFor(nested(kMaxDepth)).Decode();
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "invalid JSON: nesting deeper than 1000 levels");
    EXPECT_TRUE(deep.error().is(kInvalidJSON));
}

// Exercised with the default buffer and with small buffers and reads, so the
// limit holds however a line arrives in pieces.
struct Framing {
    std::size_t chunk;
    std::size_t buffer;
};

class DecoderFraming : public testing::TestWithParam<Framing> {};

TEST_P(DecoderFraming, SizeLimitAndRecovery) {
    const auto [chunk, buffer] = GetParam();
    const std::string good = "{\"type\":\"next\"}\n";
    std::string stream = lineOfSize(kMaxMessageSize) + lineOfSize(kMaxMessageSize + 1) + good +
                         std::string(3 * kMaxMessageSize, 'z') + "\n" + good;
    auto dec = decoderFor(stream, chunk, buffer);

    auto largest = dec.Decode();
    ASSERT_TRUE(largest) << largest.error().text();
    EXPECT_EQ(largest->getString("p").size(), kMaxMessageSize - 19);

    for (int i = 0; i < 2; ++i) {
        auto tooLong = dec.Decode();
        ASSERT_FALSE(tooLong);
        EXPECT_EQ(tooLong.error().text(), "control message exceeds 512 KiB");
        EXPECT_TRUE(tooLong.error().is(kMessageTooLarge));

        auto next = dec.Decode();
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(next->type(), "next");
    }
    auto end = dec.Decode();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(kEOF));
}

TEST_P(DecoderFraming, EndOfStream) {
    const auto [chunk, buffer] = GetParam();
    struct Case {
        std::string stream;
        std::vector<std::string> want;  // one entry per Decode
    };
    const std::string msg = "{\"type\":\"a\"}";
    const Case cases[] = {
        {"", {"EOF", "EOF"}},
        {msg + "\n", {"ok: a", "EOF"}},
        {msg, {"unexpected EOF", "EOF"}},
        {msg + "\n" + msg, {"ok: a", "unexpected EOF"}},
        {"\n\n", {"empty control message", "empty control message", "EOF"}},
        // Unfinished and over the limit: the size wins.
        {std::string(kMaxMessageSize + 2, ' '), {"control message exceeds 512 KiB", "EOF"}},
        // Unfinished but within the limit with its missing line feed.
        {std::string(kMaxMessageSize, ' ') + "{", {"unexpected EOF", "EOF"}},
    };
    for (const auto& c : cases) {
        auto dec = decoderFor(c.stream, chunk, buffer);
        for (const auto& want : c.want) {
            auto got = dec.Decode();
            EXPECT_EQ(errorText(got), want) << "stream of " << c.stream.size() << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, DecoderFraming,
                         testing::Values(Framing{1 << 20, 64 * 1024}, Framing{4093, 64 * 1024},
                                         Framing{1 << 20, 1000}, Framing{1, 7}),
                         [](const auto& info) {
                             return "chunk" + std::to_string(info.param.chunk) + "_buffer" +
                                    std::to_string(info.param.buffer);
                         });

TEST(Decoder, KeepsNoErrorState) {
    auto dec = decoderFor(
        "{\"type\":\"one\"}\n"
        "[]\n"
        "{\"type\":\"two\"}{}\n"
        "\n"
        "{\"type\":\"three\"}\n");
    const std::vector<std::string> want = {"ok: one",
                                           "invalid JSON: expected an object, not array",
                                           "control message contains multiple JSON values",
                                           "empty control message",
                                           "ok: three",
                                           "EOF"};
    for (const auto& w : want)
        EXPECT_EQ(errorText(dec.Decode()), w);
}

TEST(Decoder, ReturnsReadErrorsUnchanged) {
    const Kind kBroken{"broken pipe"};
    for (const std::string& data : {std::string(), std::string("{\"type\":")}) {
        Decoder dec(ChunkedSource{data, 3, Error(kBroken, "read: broken pipe")});
        auto got = dec.Decode();
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(kBroken));
        EXPECT_EQ(got.error().text(), "read: broken pipe");
    }
    // The end-of-stream error itself also comes back as the source gave it.
    Decoder dec(ChunkedSource{"", 3, Error(kEOF, "EOF on control stream")});
    auto got = dec.Decode();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "EOF on control stream");
}

TEST(Decoder, ZeroByteReadIsEndOfStream) {
    int calls = 0;
    Decoder dec([&](std::span<char>) -> Result<std::size_t> {
        ++calls;
        return std::size_t{0};
    });
    auto got = dec.Decode();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kEOF));
    EXPECT_EQ(calls, 1);
}

TEST(Decoder, SkipsAnOverlongLineToItsEnd) {
    // 64 MiB of one line, produced on the fly, then the end of the stream.
    std::size_t left = 64u << 20;
    bool sentLF = false;
    Decoder dec([&](std::span<char> buf) -> Result<std::size_t> {
        if (left == 0) {
            if (sentLF) return std::unexpected(Error(kEOF));
            sentLF = true;
            buf[0] = '\n';
            return std::size_t{1};
        }
        const std::size_t n = std::min(left, buf.size());
        std::fill_n(buf.data(), n, 'a');
        left -= n;
        return n;
    });
    auto got = dec.Decode();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kMessageTooLarge));
    EXPECT_TRUE(dec.Decode().error().is(kEOF));
}

// ---- encoding ----

struct Recorder {
    std::vector<std::string> lines;
    WriteFn fn() {
        return [this](std::string_view line) -> Status {
            lines.emplace_back(line);
            return {};
        };
    }
};

TEST(Encode, CompactSortedEscaped) {
    Value nested = Value::object();
    nested["z"] = 1;
    nested["a"] = Value::array({true, nullptr, "x"});
    Message m("ping", {{"b", 2}, {"B", "<tag attr=\"q\">&amp;</tag>"}, {"_", nested}});
    m.set("\xc3\xa9", -3).set("a b", "line\nbreak\ttab\x01");

    Recorder rec;
    ASSERT_TRUE(Encode(rec.fn(), m));
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0],
              R"({"B":"\u003ctag attr=\"q\"\u003e\u0026amp;\u003c/tag\u003e",)"
              R"("_":{"a":[true,null,"x"],"z":1},"a b":"line\nbreak\ttab\u0001","b":2,)"
              R"("type":"ping","é":-3})"
              "\n");
}

TEST(Encode, EscapesKeysAndKeepsNumbers) {
    Value v = Value::object();
    v["<&>"] = "ok";
    v["max"] = std::numeric_limits<std::int64_t>::max();
    v["min"] = std::numeric_limits<std::int64_t>::min();
    v["umax"] = std::numeric_limits<std::uint64_t>::max();
    v["pct"] = 37.5;
    auto line = encodeLine(v);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"\u003c\u0026\u003e":"ok","max":9223372036854775807,)"
                     R"("min":-9223372036854775808,"pct":37.5,"umax":18446744073709551615})"
                     "\n");
}

TEST(Encode, ReplacesInvalidUTF8) {
    auto line = encodeLine(Message("t", {{"s",
                                          "a\xff"
                                          "b"}})
                               .value());
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "{\"s\":\"a\xef\xbf\xbd"
              "b\",\"type\":\"t\"}\n");
}

TEST(Encode, SizeLimit) {
    auto valueOfSize = [](std::size_t size) {
        std::string line = lineOfSize(size);
        return parseMessage(std::string_view(line).substr(0, size)).value();
    };
    Recorder rec;
    ASSERT_TRUE(Encode(rec.fn(), valueOfSize(kMaxMessageSize)));
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0].size(), kMaxMessageSize + 1);
    EXPECT_EQ(rec.lines[0].back(), '\n');

    auto over = Encode(rec.fn(), valueOfSize(kMaxMessageSize + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "control message exceeds 512 KiB");
    EXPECT_EQ(rec.lines.size(), 1u) << "nothing may be written for a refused message";

    // Escapes count: 90000 '<' are 540000 bytes on the wire.
    auto escaped = Encode(rec.fn(), Message("t", {{"s", std::string(90000, '<')}}));
    ASSERT_FALSE(escaped);
    EXPECT_TRUE(escaped.error().is(kMessageTooLarge));
    EXPECT_EQ(rec.lines.size(), 1u);
}

TEST(Encode, ReturnsWriteError) {
    auto got = Encode([](std::string_view) -> Status { return fail(kTimeout); }, Message("t"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kTimeout));
}

// Flat objects of plain strings and integers take a shorter road through
// both directions; it must give exactly what the general JSON library gives.
TEST(Codec, FlatObjectsMatchTheGeneralParser) {
    const std::string lines[] = {
        R"({"data":"QUJD","pty_id":3,"type":"PTY_DATA"})",
        R"({"":"","n":0,"type":"t"})",
        R"({"n":-0,"type":"t"})",
        R"({"n":-123456789012345678,"type":"t"})",
        R"({"n":123456789012345678,"type":"t"})",
        R"({"n":1234567890123456789,"type":"t"})",
        R"({"n":-9223372036854775808,"type":"t"})",
        R"({"n":18446744073709551615,"type":"t"})",
        R"({"n":18446744073709551616,"type":"t"})",
        R"({"n":1.5,"type":"t"})",
        R"({"n":1e3,"type":"t"})",
        R"({"n":10,"type":"t"})",
        "{\"s\":\"<>&'~ \x7f\",\"type\":\"t\"}",
        R"({"type":"a","type":"b"})",
        R"({"s":"\u00e9\"","type":"t"})",
        "{\"s\":\"\xc3\xa9\",\"type\":\"t\"}",
        R"({"b":true,"type":"t"})",
        R"({"o":{"n":1},"type":"t"})",
        R"({"type":"t"} )",
    };
    auto sameTypes = [](const Value& a, const Value& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, v] : a.items()) {
            if (!b.contains(key) || b.at(key).type() != v.type()) return false;
        }
        return true;
    };
    for (const auto& line : lines) {
        const Value want = Value::parse(line);
        auto got = parseMessage(line);
        ASSERT_TRUE(got) << line << ": " << got.error().text();
        EXPECT_EQ(got->value(), want) << line;
        EXPECT_TRUE(sameTypes(got->value(), want)) << line;

        // Encoding gives the library's compact text, escaped for HTML.
        auto encoded = encodeLine(want);
        ASSERT_TRUE(encoded) << line;
        std::string dumped = want.dump();
        for (auto [from, to] : {std::pair{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
            for (auto at = dumped.find(from); at != std::string::npos; at = dumped.find(from, at))
                dumped.replace(at, 1, to);
        }
        EXPECT_EQ(*encoded, dumped + "\n") << line;
    }
}

// Long strings are read and written many bytes at a time; whichever byte
// ends a plain run, wherever it falls, the result is the library's.
TEST(Codec, LongStringsMatchTheGeneralParserWhereverTheirSpecialByteFalls) {
    const std::string filler(48, 'x');
    const std::string specials[] = {"\\n", "\\\"", "\\u0041", "\x7f", "\xc3\xa9",
                                    "<",   ">",    "&",       "\x1f", "\x80"};
    for (const auto& special : specials) {
        for (size_t at = 0; at <= 40; ++at) {
            std::string text = filler;
            text.insert(at, special);
            const std::string line = R"({"s":")" + text + R"(","type":"t"})";
            SCOPED_TRACE(::testing::Message() << "at " << at << ": " << line);
            auto got = parseMessage(line);
            // The lone continuation byte is read as U+FFFD.
            std::string readAs = line;
            if (auto bad = readAs.find('\x80'); bad != std::string::npos)
                readAs.replace(bad, 1, "\xef\xbf\xbd");
            if (!Value::accept(readAs)) {
                EXPECT_FALSE(got);
                continue;
            }
            const Value want = Value::parse(readAs);
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->value(), want);

            std::string dumped = want.dump();
            for (auto [from, to] :
                 {std::pair{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
                for (auto p = dumped.find(from); p != std::string::npos; p = dumped.find(from, p))
                    dumped.replace(p, 1, to);
            }
            auto encoded = encodeLine(want);
            ASSERT_TRUE(encoded);
            EXPECT_EQ(*encoded, dumped + "\n");
        }
    }
}

TEST(Codec, RoundTrip) {
    Value list = Value::array();
    list.push_back(Value::object({{"id", "c1"}, {"nickname", ""}}));
    list.push_back(42);
    const Message messages[] = {
        Message("pair", {{"code", "123456"},
                         {"capabilities", std::vector<std::string>{"exec.v1", "file.v1"}}}),
        Message("controller_list", {{"limit", 2}, {"current", 2}, {"controllers", list}}),
        Message("PTY_DATA", {{"pty_id", std::int64_t{1} << 62},
                             {"data", "PGh0bWw+Jg=="},
                             {"html", "<b>&</b>"},
                             {"ratio", 0.25},
                             {"neg", -1},
                             {"ok", false},
                             {"none", nullptr},
                             {"utf8", "\xe2\x82\xac \xf0\x9f\x98\x80"}}),
    };
    std::string stream;
    for (const auto& m : messages) {
        auto line = encodeLine(m.value());
        ASSERT_TRUE(line);
        stream += *line;
    }
    auto dec = decoderFor(stream, 5);
    for (const auto& m : messages) {
        auto got = dec.Decode();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, m) << got->value().dump();
    }
    EXPECT_TRUE(dec.Decode().error().is(kEOF));
}

// Objects without "type" (the local tools' request lines) pass parseObject;
// everything that is no single JSON object is refused as parseMessage
// refuses it.
TEST(Codec, ParseObjectTakesAnyObjectAndOnlyAnObject) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"argv":["sh"],"timeout_ms":5})", true},
        {"{}", true},
        {"{\"s\":\"\xff\"}\r", true},
        {R"({"type":5})", true},
        {"", false},
        {"[1,2]", false},
        {"\"text\"", false},
        {"null", false},
        {"{} {}", false},
        {R"({"a":)", false},
    };
    for (const auto& [text, ok] : cases) {
        auto got = parseObject(text);
        EXPECT_EQ(got.has_value(), ok) << text;
        if (got) {
            EXPECT_TRUE(got->is_object()) << text;
        }
    }
    EXPECT_EQ(parseObject(R"({"n":9007199254740993})")->at("n").get<int64_t>(), 9007199254740993);
    EXPECT_TRUE(parseObject(R"({"type":5})"));
    EXPECT_FALSE(parseMessage(R"({"type":5})"));
}

}  // namespace
}  // namespace corv::protocol
