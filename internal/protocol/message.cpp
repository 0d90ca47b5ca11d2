#include "protocol/message.hpp"

#include <charconv>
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

}  // namespace

const Value* field(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string asString(const Value* v) {
    if (v == nullptr) return {};
    if (v->is_string()) return v->get_ref<const std::string&>();
    if (v->is_number()) return v->dump();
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
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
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
