#include "resourcesideband/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "crypto/crypto.hpp"
#include "protocol/codec.hpp"

namespace corv::resourcesideband {

namespace {

struct TextKey {
    std::string_view key;
    std::string Frame::*field;
};

// The frame's text keys in their order; the integers, "sessions" and
// "credential" follow them, in that order.
constexpr TextKey kTextKeys[] = {
    {"op", &Frame::Op},
    {"id", &Frame::ID},
    {"action", &Frame::Action},
    {"error", &Frame::Error},
    {"capability", &Frame::Capability},
    {"agent", &Frame::Agent},
    {"group", &Frame::Group},
    {"resource", &Frame::Resource},
    {"target", &Frame::Target},
    {"generation", &Frame::Generation},
    {"deadline", &Frame::Deadline},
    {"incarnation", &Frame::Incarnation},
    {"cwd", &Frame::CWD},
    {"seq", &Frame::Seq},
    {"cursor", &Frame::Cursor},
    {"epoch", &Frame::Epoch},
    {"owner", &Frame::Owner},
    {"resize_owner", &Frame::ResizeOwner},
    {"data", &Frame::Data},
    {"state", &Frame::State},
};

struct IntKey {
    std::string_view key;
    int64_t Frame::*field;
};
constexpr IntKey kIntKeys[] = {
    {"cols", &Frame::Cols}, {"rows", &Frame::Rows}, {"code", &Frame::Code}};

constexpr std::string_view kCounterKeys[] = {"seq", "cursor", "epoch", "generation", "deadline"};

Error decodeError(std::string text) {
    return Error(kFrameDecode, "frame: " + std::move(text));
}

void appendString(std::string& out, std::string_view s) {
    out += protocol::Value(std::string(s))
               .dump(-1, ' ', false, protocol::Value::error_handler_t::replace);
}

void appendKey(std::string& out, std::string_view key) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += key;
    out += "\":";
}

void appendCredential(std::string& out, const Credential& c) {
    out += '{';
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"agent", &c.Agent}, {"group", &c.Group}, {"resource", &c.Resource}};
    for (const auto& [key, value] : texts) {
        if (value->empty()) continue;
        appendKey(out, key);
        appendString(out, *value);
    }
    const std::pair<std::string_view, const crypto::Bytes*> bytes[] = {
        {"ca", &c.CA}, {"certificate", &c.Certificate}, {"key", &c.Key}};
    for (const auto& [key, value] : bytes) {
        if (value->empty()) continue;
        appendKey(out, key);
        appendString(out, crypto::base64Encode(*value));
    }
    if (c.Invitation) {
        appendKey(out, "invitation");
        out += "true";
    }
    out += '}';
}

void appendFrame(std::string& out, const Frame& f) {
    out += '{';
    for (const auto& [key, field] : kTextKeys) {
        const std::string& value = f.*field;
        if (value.empty() && key != "op") continue;
        appendKey(out, key);
        appendString(out, value);
    }
    for (const auto& [key, field] : kIntKeys) {
        if (f.*field == 0) continue;
        appendKey(out, key);
        out += std::to_string(f.*field);
    }
    if (!f.Sessions.empty()) {
        appendKey(out, "sessions");
        out += '[';
        for (size_t i = 0; i < f.Sessions.size(); ++i) {
            if (i > 0) out += ',';
            appendFrame(out, f.Sessions[i]);
        }
        out += ']';
    }
    if (f.Credential) {
        appendKey(out, "credential");
        appendCredential(out, *f.Credential);
    }
    out += '}';
}

// Parses the JSON text and refuses an object with a key given twice at any
// depth. The parser itself refuses bad UTF-8 and malformed or unpaired
// \u escapes.
Result<protocol::Value> parseStrictJSON(std::string_view line) {
    std::vector<std::set<std::string>> open;
    bool duplicate = false;
    auto callback = [&](int, protocol::Value::parse_event_t event, protocol::Value& parsed) {
        using E = protocol::Value::parse_event_t;
        if (event == E::object_start) {
            open.emplace_back();
        } else if (event == E::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == E::key && !open.empty()) {
            if (!open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    protocol::Value v = protocol::Value::parse(line, callback, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail(kInvalidJSON);
    if (duplicate) return fail(kDuplicateKey);
    return v;
}

bool canonicalBase64(std::string_view text) {
    auto bytes = crypto::base64Decode(text);
    return bytes && crypto::base64Encode(*bytes) == text;
}

// Builds the first value of a text and keeps the parser's message.
struct FirstValue : nlohmann::detail::json_sax_dom_parser<protocol::Value> {
    std::string error;
    explicit FirstValue(protocol::Value& v) : json_sax_dom_parser(v, /*allow_exceptions=*/false) {}
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        error = protocol::parserMessage(ex);
        return false;
    }
};

}  // namespace

Result<Frame> decodeFirstFrame(std::string_view text) {
    protocol::Value v;
    FirstValue sax(v);
    if (!protocol::Value::sax_parse(text, &sax, nlohmann::detail::input_format_t::json,
                                    /*strict=*/false) ||
        !sax.error.empty()) {
        return fail(decodeError(sax.error.empty() ? "invalid JSON" : sax.error));
    }
    return frameFromJSON(v);
}

std::optional<uint64_t> parseCounter(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string encodeFrame(const Frame& frame, bool escapeHTML) {
    std::string out;
    appendFrame(out, frame);
    return escapeHTML ? protocol::escapeHTML(std::move(out)) : out;
}

Result<Frame> frameFromJSON(const protocol::Value& v) {
    if (!v.is_object()) return fail(decodeError("not a JSON object"));
    Frame f;
    for (const auto& [key, value] : v.items()) {
        if (value.is_null()) continue;  // as if left out
        auto text = std::find_if(std::begin(kTextKeys), std::end(kTextKeys),
                                 [&](const TextKey& k) { return k.key == key; });
        if (text != std::end(kTextKeys)) {
            if (!value.is_string()) return fail(decodeError("\"" + key + "\" must be a string"));
            f.*(text->field) = value.get<std::string>();
            continue;
        }
        auto number = std::find_if(std::begin(kIntKeys), std::end(kIntKeys),
                                   [&](const IntKey& k) { return k.key == key; });
        if (number != std::end(kIntKeys)) {
            auto n = protocol::integer(&value);
            if (!n) return fail(decodeError("\"" + key + "\" must be an integer"));
            f.*(number->field) = *n;
            continue;
        }
        if (key == "sessions") {
            if (!value.is_array()) return fail(decodeError("\"sessions\" must be an array"));
            for (const auto& item : value) {
                auto s = frameFromJSON(item);
                if (!s) return fail(s.error());
                f.Sessions.push_back(std::move(*s));
            }
            continue;
        }
        if (key == "credential") {
            auto c = credentialFromJSON(value, /*strict=*/true);
            if (!c) return fail(decodeError("\"credential\": " + c.error().text()));
            f.Credential = std::move(*c);
            continue;
        }
        return fail(decodeError("unknown field \"" + key + "\""));
    }
    return f;
}

Result<Frame> parseFrame(std::string_view line) {
    auto v = parseStrictJSON(line);
    if (!v) return fail(v.error());
    auto f = frameFromJSON(*v);
    if (!f) return f;
    if (f->Op.empty()) return fail(kInvalidOp);
    for (auto key : kCounterKeys) {
        auto it = v->find(key);
        if (it == v->end()) continue;
        if (!it->is_string() || !parseCounter(it->get<std::string>())) return fail(kInvalidCounter);
    }
    if (!f->Data.empty() && !canonicalBase64(f->Data)) return fail(kInvalidBase64);
    return f;
}

Result<std::string> frameLine(const Frame& frame) {
    std::string line = encodeFrame(frame);
    if (line.size() > kMaxFrame) return fail(kFrameLimit);
    line += '\n';
    return line;
}

FrameReader::FrameReader(ReadFn read) : read_(std::move(read)), buf_(kMaxFrame + 2) {}

Result<Frame> FrameReader::next() {
    for (;;) {
        auto* first = buf_.data() + begin_;
        auto* lf = static_cast<uint8_t*>(std::memchr(first, '\n', end_ - begin_));
        if (lf != nullptr) {
            const size_t withLF = static_cast<size_t>(lf - first) + 1;
            std::string_view line(reinterpret_cast<const char*>(first), withLF - 1);
            begin_ += withLF;
            if (withLF > kMaxFrame + 1) return fail(kFrameLimit);
            return parseFrame(line);
        }
        if (begin_ > 0) {
            std::memmove(buf_.data(), first, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buf_.size()) return fail(kBufferFull);
        auto n = read_(std::span(buf_).subspan(end_));
        if (!n) return fail(n.error());
        if (*n == 0) return fail(kEOF);
        end_ += *n;
    }
}

}  // namespace corv::resourcesideband
