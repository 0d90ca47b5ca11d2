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
