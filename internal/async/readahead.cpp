#include "async/readahead.hpp"

#include <algorithm>

namespace corv::async {

ReadAhead::ReadAhead(ReadFunc read, const Token& token, size_t bufferSize, size_t buffers)
    : read_(std::move(read)),
      free_(std::max<size_t>(buffers, 1)),
      full_(std::max<size_t>(buffers, 1)),
      tasks_(token) {
    for (size_t i = 0; i < free_.capacity(); ++i)
        (void)free_.trySend(chunk{std::vector<uint8_t>(std::max<size_t>(bufferSize, 1)), 0, {}});
    if (auto st = tasks_.start([this](const Token& t) { readAll(t); }); !st) {
        failed_ = st.error();
    }
}

ReadAhead::~ReadAhead() {
    tasks_.close();
}

void ReadAhead::readAll(const Token& token) {
    for (;;) {
        auto c = free_.receive(token);
        // A free buffer is there at once even after the token ended.
        if (!c || token.done()) return;
        auto n = read_(c->buf);
        const bool last = !n || *n == 0;
        if (n) {
            c->n = *n;
        } else {
            c->err = std::move(n.error());
        }
        if (!full_.send(std::move(*c), token) || last) return;
    }
}

Result<std::span<const uint8_t>> ReadAhead::next() {
    if (failed_) return fail(*failed_);
    if (ended_) return std::span<const uint8_t>();
    if (held_) {
        (void)free_.trySend(std::move(*held_));
        held_.reset();
    }
    // Chunks already read do not outlast the token.
    const Token token = tasks_.token();
    auto c = token.done() ? Result<chunk>(fail(tokenError(token))) : full_.receive(token);
    if (!c) {
        failed_ = std::move(c.error());
        return fail(*failed_);
    }
    if (c->err) {
        failed_ = std::move(*c->err);
        return fail(*failed_);
    }
    if (c->n == 0) {
        ended_ = true;
        return std::span<const uint8_t>();
    }
    held_ = std::move(*c);
    return std::span<const uint8_t>(held_->buf.data(), held_->n);
}

}  // namespace corv::async
