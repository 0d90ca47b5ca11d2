// Path names by Windows rules: "\" and "/" both separate, a volume is a
// drive ("C:") or a share ("\\server\share"), and names compare without
// regard to case.

#include "platform/paths.hpp"

#include <cctype>

#include "platform/pathrules.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace corv::platform {
namespace {

bool isSep(char c) {
    return c == '\\' || c == '/';
}

// The length of the volume at the start of `path`: "C:" or
// "\\server\share"; 0 when there is none.
size_t volumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return 2;
    if (path.size() >= 3 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) {
        size_t server = 2;
        while (server < path.size() && !isSep(path[server]))
            ++server;
        if (server + 1 >= path.size() || isSep(path[server + 1])) return 0;
        size_t share = server + 1;
        while (share < path.size() && !isSep(path[share]))
            ++share;
        return share;
    }
    return 0;
}

std::string volumeOf(std::string_view path) {
    std::string vol(path.substr(0, volumeLength(path)));
    for (char& c : vol)
        if (c == '/') c = '\\';
    return vol;
}

bool sameElement(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

char pathSeparator() {
    return '\\';
}

std::string cleanPath(std::string_view path) {
    const std::string vol = volumeOf(path);
    path.remove_prefix(vol.size());
    if (path.empty()) return vol + ".";
    const bool rooted = isSep(path[0]);
    const size_t n = path.size();
    std::string out;
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '\\';
        r = dotdot = 1;
    }
    auto endOfElem = [&](size_t i) { return i == n || isSep(path[i]); };
    while (r < n) {
        if (isSep(path[r])) {
            r++;
        } else if (path[r] == '.' && endOfElem(r + 1)) {
            r++;
        } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && endOfElem(r + 2)) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '\\')
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '\\';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
            for (; r < n && !isSep(path[r]); r++)
                out += path[r];
        }
    }
    if (out.empty()) out = ".";
    return vol + out;
}

bool isAbsolutePath(std::string_view path) {
    return pathrules::isAbsolute(PathStyle::Windows, path);
}

Result<std::string> absolutePath(std::string_view path) {
    if (isAbsolutePath(path)) return cleanPath(path);
    std::wstring wide = win32::toWide(path.empty() ? "." : path);
    DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return fail(win32::lastError("GetFullPathName", path));
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
    if (n == 0 || n >= out.size()) return fail(win32::lastError("GetFullPathName", path));
    out.resize(n);
    return cleanPath(win32::fromWide(out));
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
    std::string baseClean = cleanPath(basePath);
    std::string targetClean = cleanPath(targetPath);
    if (sameElement(baseClean, targetClean)) return ".";
    std::string baseVol = volumeOf(baseClean), targetVol = volumeOf(targetClean);
    if (!sameElement(baseVol, targetVol)) return std::nullopt;
    std::string base = baseClean.substr(baseVol.size());
    std::string target = targetClean.substr(targetVol.size());
    if (base == ".") base.clear();
    if (target == ".") target.clear();
    const bool baseRooted = !base.empty() && base[0] == '\\';
    const bool targetRooted = !target.empty() && target[0] == '\\';
    if (baseRooted != targetRooted) return std::nullopt;

    const size_t bl = base.size(), tl = target.size();
    size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
    for (;;) {
        while (bi < bl && base[bi] != '\\')
            bi++;
        while (ti < tl && target[ti] != '\\')
            ti++;
        if (!sameElement(std::string_view(target).substr(t0, ti - t0),
                         std::string_view(base).substr(b0, bi - b0))) {
            break;
        }
        if (bi < bl) bi++;
        if (ti < tl) ti++;
        b0 = bi;
        t0 = ti;
        if (bi == bl && ti == tl) break;
    }
    if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
    if (b0 == bl) return t0 == tl ? "." : target.substr(t0);
    std::string out = "..";
    for (size_t i = b0; i < bl; i++) {
        if (base[i] == '\\') out += "\\..";
    }
    if (t0 != tl) out += "\\" + target.substr(t0);
    return out;
}

bool isWithin(std::string_view root, std::string_view path) {
    auto rel = relativePath(root, path);
    return rel && *rel != ".." && !rel->starts_with("..\\");
}

namespace {

// Opened following every link, as the path's final file.
Result<win32::Handle> openFollowing(const std::string& path, std::string_view op) {
    win32::Handle h(::CreateFileW(win32::toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(win32::lastError(op, path));
    return h;
}

}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
    auto h = openFollowing(path, "realpath");
    if (!h) return fail(h.error());
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(h->get(), out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return fail(win32::lastError("realpath", path));
        if (n < out.size()) {
            out.resize(n);
            break;
        }
        out.resize(n);
    }
    std::string s = win32::fromWide(out);
    // The call answers in the long-path form: \\?\C:\x or \\?\UNC\server\share.
    if (s.starts_with("\\\\?\\UNC\\")) {
        s = "\\\\" + s.substr(8);
    } else if (s.starts_with("\\\\?\\")) {
        s = s.substr(4);
    }
    return s;
}

Result<bool> isDirectory(const std::string& path) {
    auto h = openFollowing(path, "stat");
    if (!h) return fail(h.error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h->get(), &info)) return fail(win32::lastError("stat", path));
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace corv::platform
