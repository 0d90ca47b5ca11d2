#pragma once
// How each system spells a path, as pure functions of a string, so that the
// rules of either system can be checked on the other. The platform's own
// path calls apply the rules of the system they run on (kPathStyle).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"

namespace corv::platform {

enum class PathStyle { Posix, Windows };
inline constexpr PathStyle kPathStyle = kWindows ? PathStyle::Windows : PathStyle::Posix;

namespace pathrules {

// "/" on POSIX; "\" and "/" on Windows.
bool isSeparator(PathStyle style, char c);

// The length of the part of `path` that names where it starts: "/" on POSIX;
// on Windows a drive ("C:", with its separator when there is one), a share
// ("\\server\share" and its separator) or a lone separator (the root of the
// current drive). 0 for a path that starts from the working directory.
size_t rootLength(PathStyle style, std::string_view path);

// Whether `path` names the same file whatever the working directory and,
// on Windows, whatever the current drive: "/x" on POSIX; "C:\x" or
// "\\server\share\x" on Windows, where "\x" and "C:x" are relative.
bool isAbsolute(PathStyle style, std::string_view path);

// `dir` and `name` with one separator between them (the style's own), or
// `name` alone when `dir` is empty. A root or a drive ("C:") already ends
// where the name may follow.
std::string join(PathStyle style, std::string_view dir, std::string_view name);

// The directory that holds the last element of a cleaned `path` and the
// name of that element; nullopt when the path is a root, or a single
// element with no directory in front.
std::optional<std::pair<std::string, std::string>> splitLast(PathStyle style,
                                                             std::string_view path);

}  // namespace pathrules

// The rules above for this system.
inline std::string joinPath(std::string_view dir, std::string_view name) {
    return pathrules::join(kPathStyle, dir, name);
}
inline std::optional<std::pair<std::string, std::string>> splitLastElement(std::string_view path) {
    return pathrules::splitLast(kPathStyle, path);
}

}  // namespace corv::platform
