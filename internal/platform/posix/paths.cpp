#include "platform/paths.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/pathrules.hpp"
#include "platform/platform.hpp"

namespace corv::platform {

char pathSeparator() {
    return '/';
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const size_t n = path.size();
    std::string out;
    // `dotdot` marks where ".." elements that cannot be taken back end.
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            r++;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            r++;
        } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' &&
                   (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/')
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; r++)
                out += path[r];
        }
    }
    if (out.empty()) return ".";
    return out;
}

bool isAbsolutePath(std::string_view path) {
    return pathrules::isAbsolute(PathStyle::Posix, path);
}

Result<std::string> absolutePath(std::string_view path) {
    if (isAbsolutePath(path)) return cleanPath(path);
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return fail(systemError("getcwd", "", errno));
    return cleanPath(std::string(cwd.get()) + "/" + std::string(path));
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
    std::string base = cleanPath(basePath);
    std::string target = cleanPath(targetPath);
    if (base == target) return ".";
    if (base == ".") base.clear();
    if (isAbsolutePath(base) != isAbsolutePath(target)) return std::nullopt;

    // Step over the leading elements the two share.
    const size_t bl = base.size(), tl = target.size();
    size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
    for (;;) {
        while (bi < bl && base[bi] != '/')
            bi++;
        while (ti < tl && target[ti] != '/')
            ti++;
        if (std::string_view(target).substr(t0, ti - t0) !=
            std::string_view(base).substr(b0, bi - b0)) {
            break;
        }
        if (bi < bl) bi++;
        if (ti < tl) ti++;
        b0 = bi;
        t0 = ti;
    }
    if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
    if (b0 == bl) return target.substr(t0);
    // Climb out of what is left of the base, then down into the target.
    std::string out = "..";
    for (size_t i = b0; i < bl; i++) {
        if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) out += "/" + target.substr(t0);
    return out;
}

bool isWithin(std::string_view root, std::string_view path) {
    auto rel = relativePath(root, path);
    return rel && *rel != ".." && !rel->starts_with("../");
}

Result<std::string> resolveLinks(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return fail(systemError("realpath", path, errno));
    return std::string(resolved.get());
}

Result<bool> isDirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
    return S_ISDIR(st.st_mode);
}

}  // namespace corv::platform
