#pragma once
// What the Win32 implementation of the platform layer shares: UTF-8 at the
// interface and UTF-16 at every call, converted here and nowhere else; an
// owned handle; and the error of a failed call. Internal to the layer.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"

namespace corv::platform::win32 {

// UTF-8 to UTF-16 and back. Invalid UTF-8 becomes U+FFFD, as does an
// unpaired surrogate on the way back: no text is lost silently short.
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view utf16);

// A kernel object handle, closed on every way out. INVALID_HANDLE_VALUE and
// null both mean none, since Win32 uses either depending on the call.
class Handle {
  public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

  private:
    HANDLE h_;
};

// The system's own text for a Win32 error code, lower-cased at the start and
// without the trailing full stop and line break.
std::string errorText(DWORD code);

// "op path: reason" for the last error of the calling thread.
Error lastError(std::string_view op, std::string_view path = {});

}  // namespace corv::platform::win32
