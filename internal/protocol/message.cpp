#include "protocol/message.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace corv::protocol {
namespace {

std::string_view trimBlanks(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// A base-10 integer with an optional sign, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Why a number that arrived with a fraction or an exponent is not an integer
// of the open range (lo, hi): beyond it, or inside it but written so.
const Kind& floatAsInteger(double d, double lo, double hi) {
    return lo < d && d < hi ? kNotAnInteger : kNumberOutOfRange;
}

// An error of kind `why` that names the member it is about.
std::unexpected<Error> refuse(std::string_view key, const Kind& why) {
    return fail(Error(why, std::string(key) + ": " + std::string(why.text)));
}

}  // namespace

Result<std::int64_t> toInt64(const Value& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(kNumberOutOfRange);
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // 2^63, exactly; infinities lie beyond it too.
    constexpr double kBound = 9223372036854775808.0;
    if (v.is_number_float()) return fail(floatAsInteger(v.get<double>(), -kBound, kBound));
    return fail(kNotANumber);
}

Result<double> toDouble(const Value& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return fail(kNumberOutOfRange);
        return d;
    }
    return fail(kNotANumber);
}

std::string numberText(const Value& number) {
    if (number.is_number_float() && std::isinf(number.get<double>())) {
        return number.get<double>() < 0 ? "-1e999" : "1e999";
    }
    return number.dump();
}

const Value* field(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string asString(const Value* v) {
    if (v == nullptr) return {};
    if (v->is_string()) return v->get_ref<const std::string&>();
    if (v->is_number()) return numberText(*v);
    return {};
}

std::int64_t asInt(const Value* v) {
    if (v == nullptr) return 0;
    if (v->is_string()) {
        return parseDecimal(trimBlanks(v->get_ref<const std::string&>())).value_or(0);
    }
    return integer(v).value_or(0);
}

std::optional<std::int64_t> integer(const Value* v) {
    if (v == nullptr) return std::nullopt;
    auto n = toInt64(*v);
    if (!n) return std::nullopt;
    return *n;
}

Result<std::int64_t> Message::readInteger(std::string_view key,
                                          std::optional<std::int64_t> ifMissing) const {
    const Value* v = find(key);
    if (v == nullptr) {
        if (ifMissing) return *ifMissing;
        return refuse(key, kMissingMember);
    }
    auto n = toInt64(*v);
    if (!n) return refuse(key, *n.error().kind());
    return n;
}

Message::Message(std::string_view type, std::initializer_list<Field> fields) : v_(Value::object()) {
    for (const auto& [key, value] : fields)
        v_[key] = value;
    v_["type"] = std::string(type);
}

Message Message::fromObject(Value object) {
    Message m;
    if (object.is_object()) m.v_ = std::move(object);
    return m;
}

std::string_view Message::type() const {
    const Value* t = find("type");
    if (t == nullptr || !t->is_string()) return {};
    return t->get_ref<const std::string&>();
}

Message& Message::set(std::string key, Value value) & {
    v_[std::move(key)] = std::move(value);
    return *this;
}

void Message::erase(std::string_view key) {
    const auto it = v_.find(key);
    if (it != v_.end()) v_.erase(it);
}

}  // namespace corv::protocol
