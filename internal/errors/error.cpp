#include "errors/error.hpp"

namespace corv {

Error::Error(std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}, {}})) {}

Error::Error(const Kind& kind) : Error(kind, std::string(kind.text)) {}

Error::Error(const Kind& kind, std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), &kind, {}, {}})) {}

Error Error::wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.mutableNode().cause = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::annotate(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.text();
    return wrap(std::move(text), std::move(cause));
}

bool Error::is(const Kind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->kind() == &kind) return true;
    }
    return false;
}

}  // namespace corv
