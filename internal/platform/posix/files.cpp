#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"

namespace corv::platform {
namespace {

using posix::FD;

std::string stripTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return std::string(path);
}

// A name for the temporary file that is unlikely to exist already; O_EXCL
// settles the rest.
std::string tempSuffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(::getpid()) << 32);
    }
    v += counter.fetch_add(0x9E3779B97F4A7C15ull);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Makes the rename itself durable. Some file systems cannot flush a
// directory at all; that is no reason to report the write as failed.
Status syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open", dir, errno));
    FD guard(fd);
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        return fail(systemError("sync", dir, errno));
    return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(systemError("open", path, errno));
    FD guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(systemError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(systemError("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
    if (static_cast<uint64_t>(st.st_size) > limit)
        return fail(Error(kFileTooLarge, "read " + path + ": file too large"));

    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("read", path, errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (static_cast<size_t>(n) > limit - out.size())
            return fail(Error(kFileTooLarge, "read " + path + ": file too large"));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

struct FileReader::Impl {
    std::string path;
    FD fd;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

Result<FileReader> FileReader::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(systemError("open", path, errno));
    return FileReader(std::unique_ptr<Impl>(new Impl{path, FD(fd)}));
}

Result<size_t> FileReader::read(std::span<char> buf) {
    return posix::readSome(impl_->fd.get(), buf.data(), buf.size(), impl_->path);
}

Status makeDirs(const std::string& path, FileMode mode) {
    std::string p = stripTrailingSlashes(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(systemError("mkdir", p, ENOTDIR));
    }
    if (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
        if (auto made = makeDirs(p.substr(0, slash), mode); !made) return made;
    }
    if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        // Someone else may have made it in the meantime.
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(systemError("mkdir", p, err));
    }
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
    std::string dir = dirName(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return fail(systemError("open", path, EISDIR));
    std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = prefix + "." + base + ".tmp-" + tempSuffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST) return fail(systemError("open", tmp, errno));
    }
    if (fd < 0) return fail(systemError("open", tmp, EEXIST));

    FD file(fd);
    auto discard = [&](Error e) {
        if (file.get() >= 0) file.close();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (auto st = posix::writeAll(fd, data.data(), data.size(), tmp); !st)
        return discard(st.error());
    if (::fsync(fd) != 0) return discard(systemError("sync", tmp, errno));
    if (file.close() != 0) return discard(systemError("close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return discard(systemError("rename " + tmp, path, errno));
    return syncDir(dir);
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    std::string_view dir = path.substr(0, slash);
    while (!dir.empty() && dir.back() == '/')
        dir.remove_suffix(1);
    return dir.empty() ? "/" : std::string(dir);
}

namespace posix {

Result<size_t> readSome(int fd, void* buf, size_t size, std::string_view name) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(systemError("read", name, errno));
    }
}

Status writeAll(int fd, const void* data, size_t size, std::string_view name) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("write", name, errno));
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace posix
}  // namespace corv::platform
