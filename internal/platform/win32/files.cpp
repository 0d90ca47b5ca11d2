// The program's own files on Windows: whole-file reads, directory trees and
// replacement by rename.

#include "platform/files.hpp"

// windows.h, through win32.hpp, before the headers that need its types.
// clang-format off
#include "platform/win32/win32.hpp"
#include "platform/win32/io.hpp"
#include <bcrypt.h>
// clang-format on

#include <atomic>
#include <cstdio>

#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace corv::platform {
namespace {

using win32::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSep(char c) {
    return c == '\\' || c == '/';
}

size_t lastSep(std::string_view path) {
    return path.find_last_of("\\/");
}

std::string tempSuffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t v = 0;
    if (::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        v = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 32);
    }
    v += counter.fetch_add(0x9E3779B97F4A7C15ull);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
    // Backup semantics lets a directory open, to be reported as one.
    Handle h(::CreateFileW(win32::toWide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(win32::lastError("open", path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK)
        return fail("read " + path + ": not a regular file");
    if (!::GetFileInformationByHandle(h.get(), &info)) return fail(win32::lastError("stat", path));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail("read " + path + ": is a directory");
    uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > limit) return fail(Error(kFileTooLarge, "read " + path + ": file too large"));

    std::string out;
    out.reserve(static_cast<size_t>(size));
    char buf[65536];
    for (;;) {
        auto n = win32::readSome(h.get(), buf, sizeof buf, path);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        // The file may grow while it is read.
        if (*n > limit - out.size())
            return fail(Error(kFileTooLarge, "read " + path + ": file too large"));
        out.append(buf, *n);
    }
    return out;
}

struct FileReader::Impl {
    std::string path;
    Handle h;
    bool directory = false;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

Result<FileReader> FileReader::open(const std::string& path) {
    // Backup semantics lets a directory open, as it does on POSIX, so that
    // reading it says what it is rather than "access denied".
    Handle h(::CreateFileW(win32::toWide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(win32::lastError("open", path));
    bool directory = false;
    if (::GetFileType(h.get()) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h.get(), &info))
            return fail(win32::lastError("stat", path));
        directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    return FileReader(std::unique_ptr<Impl>(new Impl{path, std::move(h), directory}));
}

Result<size_t> FileReader::read(std::span<char> buf) {
    if (impl_->directory) return fail("read " + impl_->path + ": is a directory");  // EISDIR
    return win32::readSome(impl_->h.get(), buf.data(), buf.size(), impl_->path);
}

Status makeDirs(const std::string& path, FileMode mode) {
    std::string p = path;
    // Down to the root ("C:\", "\\server\share\"), which is never created.
    while (p.size() > 1 && isSep(p.back()) && !(p.size() == 3 && p[1] == ':'))
        p.pop_back();
    std::wstring wide = win32::toWide(p);
    DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return fail(systemError("mkdir", p, ERROR_DIRECTORY));
    }
    if (size_t sep = lastSep(p); sep != std::string::npos && sep > 0) {
        std::string parent = p.substr(0, sep);
        if (parent.size() == 2 && parent[1] == ':') parent += '\\';
        if (parent != p) {
            if (auto made = makeDirs(parent, mode); !made) return made;
        }
    }
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
        DWORD err = ::GetLastError();
        // Someone else may have made it in the meantime.
        attrs = ::GetFileAttributesW(wide.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return fail(systemError("mkdir", p, static_cast<int>(err)));
    }
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
    size_t sep = lastSep(path);
    std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
    if (base.empty() || base == "." || base == "..")
        return fail("open " + path + ": is a directory");
    std::string prefix = sep == std::string::npos ? "" : path.substr(0, sep + 1);

    std::string tmp;
    Handle file;
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        tmp = prefix + "." + base + ".tmp-" + tempSuffix();
        // CREATE_NEW is O_EXCL.
        file.reset(::CreateFileW(win32::toWide(tmp).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS)
            return fail(win32::lastError("open", tmp));
    }
    if (!file.valid()) return fail(systemError("open", tmp, ERROR_FILE_EXISTS));

    auto discard = [&](Error e) {
        file.reset();
        ::DeleteFileW(win32::toWide(tmp).c_str());
        return fail(std::move(e));
    };
    if (auto st = win32::writeAll(file.get(), data.data(), data.size(), tmp); !st)
        return discard(st.error());
    if (!::FlushFileBuffers(file.get())) return discard(win32::lastError("sync", tmp));
    if (!::CloseHandle(file.release())) return discard(win32::lastError("close", tmp));
    std::wstring wtmp = win32::toWide(tmp);
    // Only the owner-write bit has a counterpart: without it, read-only.
    if ((mode & 0200) == 0 && !::SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_READONLY))
        return discard(win32::lastError("chmod", tmp));
    // Write-through stands for the flush of the directory after the rename.
    if (!::MoveFileExW(wtmp.c_str(), win32::toWide(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD code = ::GetLastError();
        ::SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_NORMAL);
        return discard(systemError("rename " + tmp, path, static_cast<int>(code)));
    }
    return {};
}

std::string dirName(std::string_view path) {
    size_t sep = lastSep(path);
    if (sep == std::string_view::npos) {
        // "C:x" is x in the drive's working directory.
        if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
        return ".";
    }
    std::string_view dir = path.substr(0, sep);
    while (!dir.empty() && isSep(dir.back()))
        dir.remove_suffix(1);
    // The root keeps its separator: "\", "C:\".
    if (dir.empty()) return std::string(path.substr(0, 1));
    if (dir.size() == 2 && dir[1] == ':') return std::string(path.substr(0, 3));
    return std::string(dir);
}

namespace win32 {

Result<size_t> readSome(HANDLE h, void* buf, size_t size, std::string_view name) {
    DWORD n = 0;
    auto want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
        DWORD code = ::GetLastError();
        // The end of a file or of a pipe whose writer is gone.
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
        return fail(systemError("read", name, static_cast<int>(code)));
    }
    return size_t{n};
}

Status writeAll(HANDLE h, const void* data, size_t size, std::string_view name) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD n = 0;
        auto want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        if (!::WriteFile(h, p, want, &n, nullptr)) return fail(lastError("write", name));
        p += n;
        size -= n;
    }
    return {};
}

}  // namespace win32
}  // namespace corv::platform
