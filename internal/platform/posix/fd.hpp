#pragma once
// An owned file descriptor, closed on every way out, and the reads and
// writes that the layer's files make through one. Internal to the platform
// layer.

#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "errors/error.hpp"

namespace corv::platform::posix {

class FD {
  public:
    explicit FD(int fd = -1) : fd_(fd) {}
    FD(FD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FD& operator=(FD&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FD() {
        if (fd_ >= 0) ::close(fd_);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;

    int get() const { return fd_; }
    // Gives the descriptor up to a new owner (fdopendir).
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the result: a failed close can mean lost data.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// Up to `size` bytes, 0 at the end; an interrupting signal is retried and
// an error names `name` ("read NAME: reason").
Result<size_t> readSome(int fd, void* buf, size_t size, std::string_view name);

// All `size` bytes, or an error that names `name`.
Status writeAll(int fd, const void* data, size_t size, std::string_view name);

}  // namespace corv::platform::posix
