// UTF-8 and UTF-16, and the errors of failed Win32 calls.

#include "platform/win32/win32.hpp"

#include <cctype>

#include "platform/platform.hpp"

namespace corv::platform {

namespace win32 {

std::wstring toWide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string fromWide(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) text = fromWide({buf, n});
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) return "error " + std::to_string(code);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error lastError(std::string_view op, std::string_view path) {
    return systemError(op, path, static_cast<int>(::GetLastError()));
}

}  // namespace win32

Error systemError(std::string_view op, std::string_view path, int code) {
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += win32::errorText(static_cast<DWORD>(code));
    // A missing parent is as missing as the object itself, as ENOENT says.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return Error(kNotExist, std::move(text));
    }
    return Error(std::move(text));
}

}  // namespace corv::platform
