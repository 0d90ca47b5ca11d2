#pragma once
// Path names by this system's rules: the lexical clean-up, absolute paths,
// the relative path between two names, and the resolution of links. On
// Windows the separator is "\" (with "/" accepted on input), an absolute
// path starts with a drive and a separator or is a share (\\server\share),
// and links resolve through GetFinalPathNameByHandleW on a handle opened
// without FILE_FLAG_OPEN_REPARSE_POINT.

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corv::platform {

// The separator between path elements.
char pathSeparator();

// The lexical clean-up of a path: one separator between elements, no "."
// elements, ".." taken back against the element before it (and dropped at
// the root). The empty path cleans to ".". No file is looked at.
std::string cleanPath(std::string_view path);

// True for a path that names the same file whatever the working directory.
bool isAbsolutePath(std::string_view path);

// `path` made absolute against the working directory, and cleaned
// (getcwd; GetFullPathNameW).
Result<std::string> absolutePath(std::string_view path);

// `target` relative to `base`, both cleaned first, so that joining the
// result to `base` names `target` ("." when they are the same). Nullopt when
// one is absolute and the other is not, or when `base` holds ".." elements
// that the answer would have to undo.
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

// True when the cleaned `path` is `root` itself or lies below it, by name
// alone: the relative path from root to path does not climb out with "..".
bool isWithin(std::string_view root, std::string_view path);

// The absolute path with every link along it resolved (the file must exist).
Result<std::string> resolveLinks(const std::string& path);

// Whether `path` is a directory, following links. A missing path is an
// error of kind kNotExist.
Result<bool> isDirectory(const std::string& path);

}  // namespace corv::platform
