#include "platform/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/platform.hpp"
#include "platform/posix/dir.hpp"
#include "platform/posix/fd.hpp"
#include "platform/walk.hpp"

namespace corv::platform {

namespace {

constexpr uint64_t kResolveFlags = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

}  // namespace

namespace posix {
namespace {

// -1: the kernel's best; otherwise a Resolution a test chose.
std::atomic<int> chosen{-1};

}  // namespace

bool kernelHasOpenat2() {
    static const bool has = [] {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = kResolveFlags;
        long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        // Container sandboxes filter the call with EPERM rather than ENOSYS;
        // EINVAL and E2BIG mean a kernel that lacks some of the flags.
        return errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG;
    }();
    return has;
}

Resolution resolution() {
    int c = chosen.load(std::memory_order_relaxed);
    if (c >= 0) return static_cast<Resolution>(c);
    return kernelHasOpenat2() ? Resolution::Openat2 : Resolution::Walk;
}

void chooseResolution(std::optional<Resolution> r) {
    chosen.store(r ? static_cast<int>(*r) : -1, std::memory_order_relaxed);
}

}  // namespace posix

namespace {

using posix::FD;

// Directories passed through are held with O_PATH: looking a name up in a
// directory needs no permission to read it.
constexpr int kDirHandleFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string shown(std::string_view rel) {
    return rel.empty() ? "." : std::string(rel);
}

// The system error of an operation on a name below a Dir, with the kind
// that callers test for.
Error dirError(std::string_view op, std::string_view rel, int code) {
    std::string name = shown(rel);
    auto kinded = [&](const Kind& kind) { return Error(kind, systemError(op, name, code).text()); };
    switch (code) {
        case EXDEV:  // RESOLVE_BENEATH: a step out
        case ELOOP:  // RESOLVE_NO_SYMLINKS and O_NOFOLLOW: a link
            return Error(kOutsideDirectory,
                         std::string(op) + " " + name + ": " + std::string(kOutsideDirectory.text));
        case ENOTDIR:
            return kinded(kPathNotFound);
        case EEXIST:
            return kinded(kAlreadyExists);
        case ENOTEMPTY:
            return kinded(kNotEmpty);
        case EACCES:
        case EPERM:
            return kinded(kPermissionDenied);
        default:
            return systemError(op, name, code);
    }
}

// What an error names: the operation and the name, or names, it was on.
struct Op {
    std::string op;
    std::string name;
    Error error(int code) const { return dirError(op, name, code); }
};

Op opOn(std::string_view op, std::string_view rel) {
    return Op{std::string(op), shown(rel)};
}

// A relative name, checked and cut into the directories that lead to it and
// its last element.
struct Name {
    std::vector<std::string_view> dirs;  // ".." included, "" and "." left out
    std::string_view last;               // "." when the name is a directory itself
};

Result<Name> parseName(std::string_view rel, const Op& op) {
    if (rel.starts_with('/')) return fail(op.error(EXDEV));
    if (rel.find('\0') != std::string_view::npos) return fail(op.error(EINVAL));
    Name name;
    for (size_t start = 0; start <= rel.size();) {
        size_t end = std::min(rel.find('/', start), rel.size());
        std::string_view elem = rel.substr(start, end - start);
        start = end + 1;
        if (elem.empty() || elem == ".") continue;
        name.dirs.push_back(elem);
    }
    // A last ".." names the directory it returns to: examined as "." in it,
    // never as ".." of the one before, which may be the Dir itself.
    if (!name.dirs.empty() && name.dirs.back() != "..") {
        name.last = name.dirs.back();
        name.dirs.pop_back();
    } else {
        name.last = ".";
    }
    return name;
}

std::string pathOf(const std::vector<std::string_view>& elems) {
    std::string path;
    for (auto e : elems) {
        if (!path.empty()) path += '/';
        path += e;
    }
    return path.empty() ? "." : path;
}

int openat2(int base, const std::string& path, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = kResolveFlags;
    // EAGAIN: a rename elsewhere raced with a ".." and the kernel could not
    // prove the name stayed beneath; it asks for another try.
    for (int attempt = 0; attempt < 16; ++attempt) {
        long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
    return -1;
}

// The error of a failed O_NOFOLLOW open of `elem` in `dir`: a link there
// shows as ELOOP, or as ENOTDIR with O_DIRECTORY, so it is examined.
int nofollowError(int dir, std::string_view elem, int code) {
    if (code != ELOOP && code != ENOTDIR) return code;
    struct stat st {};
    if (::fstatat(dir, std::string(elem).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return code;
}

// An open directory that a last element is taken from: the Dir's own
// descriptor, or one opened below it.
struct Parent {
    FD owned;
    int fd = -1;
};

// Walks `dirs` one element at a time without following links, as
// RESOLVE_BENEATH has it.
Result<Parent> walk(int base, const std::vector<std::string_view>& dirs, const Op& op) {
    auto open = [&](int cur, std::string_view elem) -> Result<FD> {
        int fd = ::openat(cur, std::string(elem).c_str(), kDirHandleFlags | O_NOFOLLOW);
        if (fd < 0) return fail(op.error(nofollowError(cur, elem, errno)));
        return FD(fd);
    };
    auto last = walkBeneath<FD>(base, dirs, open, op.error(EXDEV));
    if (!last) return fail(last.error());
    Parent p;
    if (!*last) {
        p.fd = base;
    } else {
        p.owned = std::move(**last);
        p.fd = p.owned.get();
    }
    return p;
}

Result<Parent> openParent(int base, const Name& name, const Op& op) {
    if (name.dirs.empty()) return Parent{FD(), base};
    if (posix::resolution() == posix::Resolution::Walk) return walk(base, name.dirs, op);
    int fd = openat2(base, pathOf(name.dirs), kDirHandleFlags);
    if (fd < 0) return fail(op.error(errno));
    Parent p{FD(fd), fd};
    return p;
}

// Opens the whole name with `flags`; a link anywhere, the last element
// included, is refused.
Result<FD> openName(int base, std::string_view rel, int flags, const Op& op) {
    auto name = parseName(rel, op);
    if (!name) return fail(name.error());
    if (posix::resolution() == posix::Resolution::Openat2) {
        auto elems = name->dirs;
        elems.push_back(name->last);
        int fd = openat2(base, pathOf(elems), flags);
        if (fd < 0) return fail(op.error(errno));
        return FD(fd);
    }
    auto parent = walk(base, name->dirs, op);
    if (!parent) return fail(parent.error());
    std::string last(name->last);
    int fd = ::openat(parent->fd, last.c_str(), flags | O_NOFOLLOW);
    if (fd < 0) return fail(op.error(nofollowError(parent->fd, last, errno)));
    return FD(fd);
}

// A name's parent opened and its last element, for the calls that act on
// the last element themselves.
struct Target {
    Parent parent;
    std::string last;
    int fd() const { return parent.fd; }
};

Result<Target> openTarget(int base, std::string_view rel, const Op& op) {
    auto name = parseName(rel, op);
    if (!name) return fail(name.error());
    auto parent = openParent(base, *name, op);
    if (!parent) return fail(parent.error());
    return Target{std::move(*parent), std::string(name->last)};
}

// The last element of a target examined itself, a link as a link.
Result<struct stat> examine(const Target& t, const Op& op) {
    struct stat st {};
    if (::fstatat(t.fd(), t.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(op.error(errno));
    return st;
}

FileInfo infoOf(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = FileKind::Link;
    }
    info.size = st.st_size;
    info.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.mode = st.st_mode & 07777;
    return info;
}

// The random part of a temporary name, from the kernel's cryptographic
// source (getrandom; BCryptGenRandom on Win32).
Result<std::string> randomSuffix() {
    uint8_t bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("getrandom", "", errno));
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (uint8_t b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

}  // namespace

struct File::Impl {
    FD fd;
    std::string name;  // for error texts
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<size_t> File::read(std::span<uint8_t> buf) {
    return posix::readSome(impl_->fd.get(), buf.data(), buf.size(), impl_->name);
}

Status File::writeAll(std::span<const uint8_t> data) {
    return posix::writeAll(impl_->fd.get(), data.data(), data.size(), impl_->name);
}

Status File::rewind() {
    if (::lseek(impl_->fd.get(), 0, SEEK_SET) < 0)
        return fail(systemError("seek", impl_->name, errno));
    return {};
}

Result<FileInfo> File::info() const {
    struct stat st {};
    if (::fstat(impl_->fd.get(), &st) != 0) return fail(systemError("stat", impl_->name, errno));
    return infoOf(st);
}

Status File::sync() {
    if (::fsync(impl_->fd.get()) != 0) return fail(systemError("sync", impl_->name, errno));
    return {};
}

Status File::setMode(uint32_t mode) {
    if (::fchmod(impl_->fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
        return fail(systemError("chmod", impl_->name, errno));
    return {};
}

Status File::setTimes(int64_t mtimeNs) {
    // Floor division, so that times before 1970 keep a nanosecond part in
    // [0, 1e9) as timespec requires.
    int64_t sec = mtimeNs / 1'000'000'000;
    int64_t nsec = mtimeNs % 1'000'000'000;
    if (nsec < 0) {
        sec -= 1;
        nsec += 1'000'000'000;
    }
    timespec t{static_cast<time_t>(sec), static_cast<long>(nsec)};
    const timespec times[2] = {t, t};
    if (::futimens(impl_->fd.get(), times) != 0)
        return fail(systemError("set times", impl_->name, errno));
    return {};
}

Status File::close() {
    if (impl_->fd.get() < 0) return {};
    if (impl_->fd.close() != 0) return fail(systemError("close", impl_->name, errno));
    return {};
}

struct Dir::Impl {
    FD fd;
};

Dir::Dir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

Result<Dir> Dir::open(const std::string& path) {
    if (!path.starts_with('/')) return fail("open " + path + ": not an absolute path");
    int fd = ::open(path.c_str(), kDirHandleFlags);
    if (fd < 0) {
        int code = errno;
        // Links are followed here, so ELOOP is a cycle, not an escape.
        return fail(code == ELOOP ? systemError("open", path, code) : dirError("open", path, code));
    }
    return Dir(std::unique_ptr<Impl>(new Impl{FD(fd)}));
}

Result<Dir> Dir::openDir(std::string_view rel) const {
    auto fd = openName(impl_->fd.get(), rel, kDirHandleFlags, opOn("open", rel));
    if (!fd) return fail(fd.error());
    return Dir(std::unique_ptr<Impl>(new Impl{std::move(*fd)}));
}

Result<File> Dir::openFile(std::string_view rel) const {
    Op op = opOn("open", rel);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
    // changes nothing for a regular file.
    auto fd = openName(impl_->fd.get(), rel,
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, op);
    if (!fd) return fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(systemError("stat", op.name, errno));
    if (S_ISDIR(st.st_mode)) return fail(op.error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("open " + op.name + ": not a regular file");
    return File(std::unique_ptr<File::Impl>(new File::Impl{std::move(*fd), op.name}));
}

Result<TempFile> Dir::createTemp(std::string_view relDir, std::string_view prefix) const {
    std::string dir(relDir);
    while (dir.ends_with('/'))
        dir.pop_back();
    std::string namePrefix = dir.empty() || dir == "." ? "" : dir + "/";
    Op op = opOn("create", namePrefix + std::string(prefix));
    // The prefix is part of one name: a "/" in it would reach into another
    // directory without the checks of the walk.
    if (prefix.find('/') != std::string_view::npos) return fail(op.error(EXDEV));
    if (prefix.find('\0') != std::string_view::npos) return fail(op.error(EINVAL));
    auto dirFd = openName(impl_->fd.get(), relDir, kDirHandleFlags, op);
    if (!dirFd) return fail(dirFd.error());

    // O_EXCL settles a clash with an existing name; a few clashes in a row
    // mean someone is making these names on purpose.
    constexpr int kAttempts = 16;
    for (int attempt = 1;; ++attempt) {
        auto suffix = randomSuffix();
        if (!suffix) return fail(suffix.error());
        std::string name = std::string(prefix) + *suffix;
        std::string rel = namePrefix + name;
        int fd = ::openat(dirFd->get(), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return TempFile{rel, File(std::unique_ptr<File::Impl>(new File::Impl{FD(fd), rel}))};
        if (errno != EEXIST || attempt == kAttempts) return fail(dirError("create", rel, errno));
    }
}

Result<FileInfo> Dir::stat(std::string_view rel) const {
    Op op = opOn("stat", rel);
    auto t = openTarget(impl_->fd.get(), rel, op);
    if (!t) return fail(t.error());
    auto st = examine(*t, op);
    if (!st) return fail(st.error());
    return infoOf(*st);
}

Result<std::vector<std::string>> Dir::list(std::string_view rel) const {
    Op op = opOn("open", rel);
    auto fd = openName(impl_->fd.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC, op);
    if (!fd) return fail(fd.error());
    DIR* d = ::fdopendir(fd->get());
    if (d == nullptr) return fail(op.error(errno));
    fd->release();
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> guard(d);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) return fail(systemError("read", op.name, errno));
            return names;
        }
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
}

Status Dir::mkdir(std::string_view rel, uint32_t mode) const {
    Op op = opOn("mkdir", rel);
    auto t = openTarget(impl_->fd.get(), rel, op);
    if (!t) return fail(t.error());
    if (::mkdirat(t->fd(), t->last.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
        return fail(op.error(errno));
    return {};
}

Status Dir::remove(std::string_view rel) const {
    Op op = opOn("remove", rel);
    auto t = openTarget(impl_->fd.get(), rel, op);
    if (!t) return fail(t.error());
    auto st = examine(*t, op);
    if (!st) return fail(st.error());
    int flags = S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(t->fd(), t->last.c_str(), flags) != 0) {
        // Some systems report a directory with entries as EEXIST.
        return fail(op.error(flags == AT_REMOVEDIR && errno == EEXIST ? ENOTEMPTY : errno));
    }
    return {};
}

namespace {

// The two names of a rename or a link, with `from` not a link: the call
// would move or name the link itself, never what it points to, but the
// files these calls are for are never links.
struct Pair {
    Target from, to;
};

Result<Pair> openPair(int base, std::string_view from, std::string_view to, const Op& op) {
    auto f = openTarget(base, from, op);
    if (!f) return fail(f.error());
    auto t = openTarget(base, to, op);
    if (!t) return fail(t.error());
    auto st = examine(*f, op);
    if (!st) return fail(st.error());
    if (S_ISLNK(st->st_mode)) return fail(op.error(ELOOP));
    return Pair{std::move(*f), std::move(*t)};
}

Op opOn(std::string_view op, std::string_view from, std::string_view to) {
    return Op{std::string(op), shown(from) + " " + shown(to)};
}

}  // namespace

Status Dir::rename(std::string_view from, std::string_view to) const {
    Op op = opOn("rename", from, to);
    auto p = openPair(impl_->fd.get(), from, to, op);
    if (!p) return fail(p.error());
    if (::renameat(p->from.fd(), p->from.last.c_str(), p->to.fd(), p->to.last.c_str()) != 0)
        return fail(op.error(errno));
    return {};
}

Status Dir::link(std::string_view from, std::string_view to) const {
    Op op = opOn("link", from, to);
    auto p = openPair(impl_->fd.get(), from, to, op);
    if (!p) return fail(p.error());
    // No AT_SYMLINK_FOLLOW: the new name is for `from` itself.
    if (::linkat(p->from.fd(), p->from.last.c_str(), p->to.fd(), p->to.last.c_str(), 0) != 0)
        return fail(op.error(errno));
    return {};
}

}  // namespace corv::platform
