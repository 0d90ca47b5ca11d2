#pragma once
// Control messages and the readers every message handler uses.
//
// A message is a JSON object with a string "type". Values are nlohmann::json
// with keys held in a std::map, so objects come out in byte order of their
// keys. Integer tokens keep their exact 64-bit value; numbers written with a
// fraction or an exponent are kept as floating point and are never integers;
// a number too large for a double is kept as an infinity of its sign, so the
// line is read and only the reader that wants that number refuses it.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"

namespace corv::protocol {

using Value = nlohmann::json;

// The longest accepted "type", in bytes.
inline constexpr std::size_t kMaxTypeSize = 64;

// The member `key` of an object, or nullptr when `object` is not an object or
// lacks the key.
const Value* field(const Value& object, std::string_view key);

// Why a strict reader refused a value.
inline const Kind kNotANumber{"not a number"};
inline const Kind kNotAnInteger{"not an integer"};
inline const Kind kNumberOutOfRange{"number out of range"};
inline const Kind kMissingMember{"missing"};

// Strict number readers. An integer must have arrived as an integer token
// (no fraction, no exponent) within the signed 64-bit range; a double takes
// any number but one beyond a double's range. Anything else is an error of
// one of the kinds above.
Result<std::int64_t> toInt64(const Value& v);
Result<double> toDouble(const Value& v);

// A number's JSON text as the encoder writes it. One beyond a double's range
// is written 1e999 or -1e999, so that it stays beyond it for the next reader.
std::string numberText(const Value& number);

// Lenient text reader: a string as it is, a number as its decimal text,
// anything else (missing included) as "".
std::string asString(const Value* v);
// Lenient integer reader: a number written as a decimal integer, or a string
// holding one with blanks around it; anything else, fractions and exponents
// and out-of-range values included, reads as 0.
std::int64_t asInt(const Value* v);
// Strict integer test: an integer number within the signed 64-bit range.
// Strings, booleans, fractions, exponents and a missing value are not
// integers. Values built in this program hold integers as integers.
std::optional<std::int64_t> integer(const Value* v);

inline std::string asString(const Value& object, std::string_view key) {
    return asString(field(object, key));
}
inline std::int64_t asInt(const Value& object, std::string_view key) {
    return asInt(field(object, key));
}
inline std::optional<std::int64_t> integer(const Value& object, std::string_view key) {
    return integer(field(object, key));
}

// One control message: always a JSON object.
class Message {
  public:
    using Field = std::pair<const std::string, Value>;

    // An empty object, without "type".
    Message() : v_(Value::object()) {}
    // {"type": type}, followed by `fields`.
    explicit Message(std::string_view type, std::initializer_list<Field> fields = {});
    // Adopts a JSON object; anything else gives an empty message.
    static Message fromObject(Value object);

    // The "type" when it is a string, otherwise "".
    std::string_view type() const;
    const Value* find(std::string_view key) const { return field(v_, key); }
    bool has(std::string_view key) const { return find(key) != nullptr; }

    std::string getString(std::string_view key) const { return asString(find(key)); }
    // A member that must be text: anything else, missing included, is "".
    std::string getText(std::string_view key) const {
        const Value* v = find(key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    std::int64_t getInt(std::string_view key) const { return asInt(find(key)); }
    std::optional<std::int64_t> getInteger(std::string_view key) const {
        return integer(find(key));
    }
    // The member read by toInt64; a missing one is `ifMissing`, or an error
    // when there is none. Errors name the member ("mode: not an integer").
    Result<std::int64_t> readInteger(std::string_view key,
                                     std::optional<std::int64_t> ifMissing = std::nullopt) const;

    // Sets or replaces one member.
    Message& set(std::string key, Value value) &;
    Message&& set(std::string key, Value value) && {
        return std::move(set(std::move(key), std::move(value)));
    }
    void erase(std::string_view key);

    const Value& value() const { return v_; }

    friend bool operator==(const Message&, const Message&) = default;

  private:
    Value v_;
};

}  // namespace corv::protocol
