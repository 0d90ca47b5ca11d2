#include "platform/pathrules.hpp"

namespace corv::platform::pathrules {

namespace {

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool hasDrive(std::string_view path) {
    return path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':';
}

// The end of the element that starts at `from`.
size_t elementEnd(PathStyle style, std::string_view path, size_t from) {
    while (from < path.size() && !isSeparator(style, path[from]))
        from++;
    return from;
}

}  // namespace

bool isSeparator(PathStyle style, char c) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

size_t rootLength(PathStyle style, std::string_view path) {
    if (style == PathStyle::Posix) return !path.empty() && path[0] == '/' ? 1 : 0;
    if (hasDrive(path)) return path.size() > 2 && isSeparator(style, path[2]) ? 3 : 2;
    if (path.size() >= 2 && isSeparator(style, path[0]) && isSeparator(style, path[1])) {
        // A share: the server and the share name both belong to the root.
        const size_t server = elementEnd(style, path, 2);
        if (server == 2 || server == path.size()) return path.size();
        const size_t share = elementEnd(style, path, server + 1);
        return share < path.size() ? share + 1 : share;
    }
    return !path.empty() && isSeparator(style, path[0]) ? 1 : 0;
}

bool isAbsolute(PathStyle style, std::string_view path) {
    if (style == PathStyle::Posix) return rootLength(style, path) == 1;
    if (hasDrive(path)) return path.size() > 2 && isSeparator(style, path[2]);
    if (path.size() < 2 || !isSeparator(style, path[0]) || !isSeparator(style, path[1]))
        return false;
    // "\\server\share": both names present.
    const size_t server = elementEnd(style, path, 2);
    return server > 2 && server + 1 < path.size() &&
           elementEnd(style, path, server + 1) > server + 1;
}

std::string join(PathStyle style, std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    const bool bareDrive = style == PathStyle::Windows && dir.size() == 2 && hasDrive(dir);
    if (!isSeparator(style, dir.back()) && !bareDrive)
        out += style == PathStyle::Windows ? '\\' : '/';
    out += name;
    return out;
}

std::optional<std::pair<std::string, std::string>> splitLast(PathStyle style,
                                                             std::string_view path) {
    const size_t root = rootLength(style, path);
    size_t end = path.size();
    while (end > root && isSeparator(style, path[end - 1]))
        end--;
    if (end <= root) return std::nullopt;
    size_t start = end;
    while (start > root && !isSeparator(style, path[start - 1]))
        start--;
    if (start == 0) return std::nullopt;
    // The parent keeps the root whole ("/", "C:\", "\\server\share\") but
    // drops the separator after any other element.
    size_t parentEnd = start;
    while (parentEnd > root && isSeparator(style, path[parentEnd - 1]))
        parentEnd--;
    return std::pair{std::string(path.substr(0, parentEnd)),
                     std::string(path.substr(start, end - start))};
}

}  // namespace corv::platform::pathrules
