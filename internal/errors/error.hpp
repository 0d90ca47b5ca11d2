#pragma once
// Errors are values: a fixed English text, an optional kind and an optional
// wrapped cause. Kinds are found through any number of wraps, so a caller can
// ask "is this a deadline?" of an error that three layers have annotated.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corv {

// A sentinel kind: compared by identity, never by text. Define one per
// distinguishable condition as `inline const corv::Kind kFoo{"foo text"};`.
struct Kind {
    constexpr explicit Kind(std::string_view t) : text(t) {}
    std::string_view text;
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;
};

class Error {
  public:
    // A plain error with this text and no kind.
    explicit Error(std::string text);
    // The sentinel itself: its text, its kind.
    explicit Error(const Kind& kind);
    // An error of a kind with its own text (e.g. a formatted refusal).
    Error(const Kind& kind, std::string text);

    // A new error whose text is `text` (usually "context: " + cause.text())
    // and which keeps `cause` for is/as look-ups.
    static Error wrap(std::string text, Error cause);
    // "prefix: cause text", wrapping cause; the "%w" form of most messages.
    static Error annotate(std::string_view prefix, Error cause);

    // An error that carries a typed payload, found again with as<T>().
    template <class T>
    static Error with(T payload, std::string text) {
        Error e(std::move(text));
        e.mutableNode().payload = std::make_shared<Payload<T>>(std::move(payload));
        return e;
    }
    template <class T>
    static Error with(const Kind& kind, T payload, std::string text) {
        Error e(kind, std::move(text));
        e.mutableNode().payload = std::make_shared<Payload<T>>(std::move(payload));
        return e;
    }

    const std::string& text() const { return node_->text; }
    // The kind of this error itself (not of its causes), or nullptr.
    const Kind* kind() const { return node_->kind; }
    // The wrapped cause, or nullptr.
    const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

    // True when this error or any cause has this kind.
    bool is(const Kind& kind) const;
    // The first payload of type T along the chain, or nullptr.
    template <class T>
    const T* as() const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (auto* p = dynamic_cast<const Payload<T>*>(e->node_->payload.get()))
                return &p->value;
        }
        return nullptr;
    }

  private:
    struct PayloadBase {
        virtual ~PayloadBase() = default;
    };
    template <class T>
    struct Payload : PayloadBase {
        explicit Payload(T v) : value(std::move(v)) {}
        T value;
    };
    struct Node {
        std::string text;
        const Kind* kind = nullptr;
        std::shared_ptr<const PayloadBase> payload;
        std::shared_ptr<const Error> cause;
    };
    Node& mutableNode() { return const_cast<Node&>(*node_); }

    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Kind& kind) {
    return std::unexpected(Error(kind));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

// Common kinds shared across modules.
inline const Kind kEOF{"EOF"};
inline const Kind kUnexpectedEOF{"unexpected EOF"};
inline const Kind kNotExist{"file does not exist"};
inline const Kind kTimeout{"i/o timeout"};
inline const Kind kClosed{"use of closed connection"};

}  // namespace corv
