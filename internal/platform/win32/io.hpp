#pragma once
// Reads and writes on an open file handle, shared by the files and the
// confined directory. Internal to the Win32 layer.

#include <cstddef>
#include <string_view>

#include "errors/error.hpp"
#include "platform/win32/win32.hpp"

namespace corv::platform::win32 {

// Up to `size` bytes (ReadFile); 0 at the end of a file or of a pipe whose
// writer is gone. Errors are "read NAME: reason".
Result<size_t> readSome(HANDLE h, void* buf, size_t size, std::string_view name);

// All of `data` (WriteFile), or "write NAME: reason".
Status writeAll(HANDLE h, const void* data, size_t size, std::string_view name);

}  // namespace corv::platform::win32
