#include "resourcesideband/tunnel.hpp"

#include <algorithm>
#include <cstring>

namespace corv::resourcesideband {

namespace {

// The base64 length of the largest chunk.
constexpr size_t kMaxChunkText = (kMaxChunk + 2) / 3 * 4;

}  // namespace

Tunnel::Tunnel(std::string sid, SendFn send) : sid_(std::move(sid)), send_(std::move(send)) {}

Status Tunnel::write(std::span<const uint8_t> data) {
    std::lock_guard writing(writeMu_);
    while (!data.empty()) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail(kTunnelClosed);
            if (writeDeadline_ && Clock::now() >= *writeDeadline_) return fail(kTunnelDeadline);
        }
        const auto chunk = data.first(std::min(data.size(), kMaxChunk));
        protocol::Message m("cr1_tls", {{"sid", sid_}, {"data", crypto::base64Encode(chunk)}});
        if (auto sent = send_(m); !sent) {
            close();
            return sent;
        }
        data = data.subspan(chunk.size());
    }
    return {};
}

bool Tunnel::feed(std::string_view data) {
    if (data.empty() || data.size() > kMaxChunkText) return false;
    auto bytes = crypto::base64Decode(data);
    if (!bytes || bytes->empty() || bytes->size() > kMaxChunk ||
        crypto::base64Encode(*bytes) != data)
        return false;
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (input_.size() < kInputQueue) {
            input_.push_back(std::move(*bytes));
            changed_.notify_all();
            return true;
        }
    }
    close();
    return false;
}

Result<size_t> Tunnel::read(std::span<uint8_t> buf) {
    std::lock_guard reading(readMu_);
    std::unique_lock lock(mu_);
    for (;;) {
        if (closed_) return fail(kEOF);
        if (currentAt_ < current_.size()) break;
        if (!input_.empty()) {
            current_ = std::move(input_.front());
            input_.pop_front();
            currentAt_ = 0;
            break;
        }
        if (readDeadline_) {
            if (Clock::now() >= *readDeadline_) return fail(kTunnelDeadline);
            changed_.wait_until(lock, *readDeadline_);
        } else {
            changed_.wait(lock);
        }
    }
    const size_t n = std::min(buf.size(), current_.size() - currentAt_);
    std::memcpy(buf.data(), current_.data() + currentAt_, n);
    currentAt_ += n;
    return n;
}

void Tunnel::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    input_.clear();
    changed_.notify_all();
}

bool Tunnel::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void Tunnel::setReadDeadline(std::optional<Clock::time_point> at) {
    std::lock_guard lock(mu_);
    readDeadline_ = at;
    changed_.notify_all();
}

void Tunnel::setWriteDeadline(std::optional<Clock::time_point> at) {
    std::lock_guard lock(mu_);
    writeDeadline_ = at;
}

}  // namespace corv::resourcesideband
