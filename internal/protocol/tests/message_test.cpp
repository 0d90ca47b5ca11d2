#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "protocol/codec.hpp"

namespace corv::protocol {
namespace {

struct ReaderCase {
    const char* name;
    std::string json;  // the value of "v" as it arrives on the wire; "" for a missing key
    std::string text;
    std::int64_t lenient;
    std::optional<std::int64_t> strict;
};

class Readers : public testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, ReadDecodedValue) {
    const auto& c = GetParam();
    const std::string line =
        c.json.empty() ? R"({"type":"t"})" : R"({"type":"t","v":)" + c.json + "}";
    auto m = parseMessage(line);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->getString("v"), c.text);
    EXPECT_EQ(m->getInt("v"), c.lenient);
    EXPECT_EQ(m->getInteger("v"), c.strict);
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Values, Readers,
    testing::Values(
        ReaderCase{"Missing", "", "", 0, std::nullopt}, ReaderCase{"Integer", "42", "42", 42, 42},
        ReaderCase{"Negative", "-17", "-17", -17, -17}, ReaderCase{"MinusZero", "-0", "0", 0, 0},
        ReaderCase{"Max", "9223372036854775807", "9223372036854775807", kMax, kMax},
        ReaderCase{"Min", "-9223372036854775808", "-9223372036854775808", kMin, kMin},
        ReaderCase{"AboveMax", "9223372036854775808", "9223372036854775808", 0, std::nullopt},
        ReaderCase{"UnsignedMax", "18446744073709551615", "18446744073709551615", 0, std::nullopt},
        ReaderCase{"Fraction", "2.9", "2.9", 0, std::nullopt},
        ReaderCase{"WholeFraction", "2.0", "2.0", 0, std::nullopt},
        ReaderCase{"Exponent", "1e3", "1000.0", 0, std::nullopt},
        ReaderCase{"BeyondADouble", "-1e400", "-1e999", 0, std::nullopt},
        ReaderCase{"String", R"("abc")", "abc", 0, std::nullopt},
        ReaderCase{"DigitsInString", R"("12")", "12", 12, std::nullopt},
        ReaderCase{"BlanksInString", "\" \\t-12 \\r\\n\"", " \t-12 \r\n", -12, std::nullopt},
        ReaderCase{"PlusInString", R"("+7")", "+7", 7, std::nullopt},
        ReaderCase{"SignsInString", R"("+-7")", "+-7", 0, std::nullopt},
        ReaderCase{"FractionInString", R"("4.5")", "4.5", 0, std::nullopt},
        ReaderCase{"TrailingJunkInString", R"("12abc")", "12abc", 0, std::nullopt},
        ReaderCase{"InnerBlankInString", R"("1 2")", "1 2", 0, std::nullopt},
        ReaderCase{"OverflowInString", R"("9223372036854775808")", "9223372036854775808", 0,
                   std::nullopt},
        ReaderCase{"EmptyString", R"("")", "", 0, std::nullopt},
        ReaderCase{"Bool", "true", "", 0, std::nullopt},
        ReaderCase{"Null", "null", "", 0, std::nullopt},
        ReaderCase{"Array", "[1]", "", 0, std::nullopt},
        ReaderCase{"Object", R"({"a":1})", "", 0, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// What a strict reader gives: a value, or the kind of its refusal.
template <class T>
struct Read {
    std::optional<T> value;
    const Kind* refused = nullptr;
};
template <class T>
Read<T> gives(T v) {
    return {v, nullptr};
}
template <class T>
Read<T> refuses(const Kind& why) {
    return {std::nullopt, &why};
}

template <class T>
void expectRead(const Result<T>& got, const Read<T>& want, const std::string& what) {
    if (want.refused) {
        ASSERT_FALSE(got) << what << " gave " << *got;
        EXPECT_TRUE(got.error().is(*want.refused)) << what << ": " << got.error().text();
    } else {
        ASSERT_TRUE(got) << what << ": " << got.error().text();
        EXPECT_EQ(*got, *want.value) << what;
    }
}

struct NumberCase {
    const char* name;
    std::string json;  // the value of "v" on the wire
    Read<std::int64_t> int64;
    Read<double> real;
};

class NumberReaders : public testing::TestWithParam<NumberCase> {};

// Whatever the number, its line decodes and the next line with it; only the
// reader that converts it may refuse it, with an error that says why.
TEST_P(NumberReaders, TheLineDecodesAndTheReaderDecides) {
    const auto& c = GetParam();
    std::string stream = R"({"type":"t","v":)" + c.json + "}\n" + R"({"type":"next"})" + "\n";
    Decoder dec([&stream, done = false](std::span<char> buf) mutable -> Result<std::size_t> {
        if (done) return fail(kEOF);
        done = true;
        std::copy(stream.begin(), stream.end(), buf.begin());
        return stream.size();
    });
    auto m = dec.Decode();
    ASSERT_TRUE(m) << m.error().text();
    auto next = dec.Decode();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->type(), "next");

    const Value& v = *m->find("v");
    expectRead(toInt64(v), c.int64, "toInt64");
    expectRead(toDouble(v), c.real, "toDouble");
    EXPECT_EQ(m->getInteger("v"), c.int64.value);
    auto named = m->readInteger("v", 5);
    expectRead(named, c.int64, "readInteger");
    if (c.int64.refused) {
        EXPECT_EQ(named.error().text(), "v: " + std::string(c.int64.refused->text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, NumberReaders,
    testing::Values(
        NumberCase{"Integer", "42", gives<std::int64_t>(42), gives(42.0)},
        NumberCase{"Negative", "-17", gives<std::int64_t>(-17), gives(-17.0)},
        NumberCase{"Max", "9223372036854775807", gives(kMax), gives(9223372036854775807.0)},
        NumberCase{"Min", "-9223372036854775808", gives(kMin), gives(-9223372036854775808.0)},
        NumberCase{"AboveMax", "9223372036854775808", refuses<std::int64_t>(kNumberOutOfRange),
                   gives(9223372036854775808.0)},
        NumberCase{"UnsignedMax", "18446744073709551615", refuses<std::int64_t>(kNumberOutOfRange),
                   gives(18446744073709551615.0)},
        NumberCase{"AboveUnsigned", "18446744073709551616",
                   refuses<std::int64_t>(kNumberOutOfRange), gives(18446744073709551616.0)},
        NumberCase{"BelowMin", "-9223372036854775809", refuses<std::int64_t>(kNumberOutOfRange),
                   gives(-9223372036854775809.0)},
        NumberCase{"Fraction", "1.5", refuses<std::int64_t>(kNotAnInteger), gives(1.5)},
        NumberCase{"WholeFraction", "-2.0", refuses<std::int64_t>(kNotAnInteger), gives(-2.0)},
        NumberCase{"Exponent", "1e3", refuses<std::int64_t>(kNotAnInteger), gives(1000.0)},
        NumberCase{"LargestDoubles", "1e308", refuses<std::int64_t>(kNumberOutOfRange),
                   gives(1e308)},
        NumberCase{"BeyondADouble", "1e400", refuses<std::int64_t>(kNumberOutOfRange),
                   refuses<double>(kNumberOutOfRange)},
        NumberCase{"BeyondADoubleBelow", "-1e400", refuses<std::int64_t>(kNumberOutOfRange),
                   refuses<double>(kNumberOutOfRange)},
        NumberCase{"TooCloseToZero", "1e-400", refuses<std::int64_t>(kNotAnInteger), gives(0.0)},
        NumberCase{"DigitsInString", R"("7")", refuses<std::int64_t>(kNotANumber),
                   refuses<double>(kNotANumber)},
        NumberCase{"Bool", "true", refuses<std::int64_t>(kNotANumber),
                   refuses<double>(kNotANumber)},
        NumberCase{"Null", "null", refuses<std::int64_t>(kNotANumber),
                   refuses<double>(kNotANumber)}),
    [](const auto& info) { return info.param.name; });

TEST(Readers, ReadIntegerOfAMissingMember) {
    const Message m("t");
    EXPECT_EQ(m.readInteger("mode", 0), 0);
    auto missing = m.readInteger("size");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kMissingMember));
    EXPECT_EQ(missing.error().text(), "size: missing");
}

TEST(Readers, BuiltValues) {
    const Value whole(7);
    const Value unsignedMax(std::numeric_limits<std::uint64_t>::max());
    const Value real(7.0);
    EXPECT_EQ(integer(&whole), 7);
    EXPECT_EQ(integer(&unsignedMax), std::nullopt);
    EXPECT_EQ(asInt(&unsignedMax), 0);
    EXPECT_EQ(integer(&real), std::nullopt);
    EXPECT_EQ(asString(&real), "7.0");
}

TEST(Readers, NestedObjects) {
    auto m = parseMessage(
        R"({"type":"controller_list","controllers":[{"id":"c1","nickname":"n"},7,{"id":"c2"}]})");
    ASSERT_TRUE(m);
    const Value* list = m->find("controllers");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->is_array());
    EXPECT_EQ(asString((*list)[0], "nickname"), "n");
    EXPECT_EQ(asString((*list)[1], "id"), "") << "a non-object has no fields";
    EXPECT_EQ(asString((*list)[2], "nickname"), "");
    EXPECT_EQ(field((*list)[2], "id")->get<std::string>(), "c2");
}

TEST(Message, Building) {
    Message m("pair", {{"code", "123456"}, {"type", "ignored"}, {"n", 3}});
    EXPECT_EQ(m.type(), "pair");
    EXPECT_EQ(m.getString("code"), "123456");
    EXPECT_EQ(m.getInteger("n"), 3);

    m.set("n", "four").set("flag", true);
    EXPECT_EQ(m.getString("n"), "four");
    EXPECT_TRUE(m.find("flag")->get<bool>());
    m.erase("flag");
    m.erase("absent");
    EXPECT_FALSE(m.has("flag"));

    const Message built = Message("x").set("a", 1);
    EXPECT_EQ(built.value().dump(), R"({"a":1,"type":"x"})");
}

TEST(Message, FromObject) {
    EXPECT_EQ(Message::fromObject(Value::array({1})).value(), Value::object());
    EXPECT_EQ(Message::fromObject(Value::object({{"type", 5}})).type(), "");
    EXPECT_EQ(Message::fromObject(Value::object({{"type", "t"}})).type(), "t");
    EXPECT_EQ(Message().type(), "");
}

TEST(Message, GetTextTakesOnlyText) {
    auto m = Message::fromObject(
        Value::parse(R"({"type":"exec_start","source_id":7,"a":"x","n":null})"));
    EXPECT_EQ(m.getText("source_id"), "");
    EXPECT_EQ(m.getText("n"), "");
    EXPECT_EQ(m.getText("missing"), "");
    EXPECT_EQ(m.getText("a"), "x");
}

}  // namespace
}  // namespace corv::protocol
