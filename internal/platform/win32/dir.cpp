// Names below a Dir, one element at a time relative to an open directory
// handle, never through a reparse point that leads to another name.

#include "platform/dir.hpp"

// windows.h, through win32.hpp, before the headers that need its types.
// clang-format off
#include "platform/win32/win32.hpp"
#include "platform/win32/io.hpp"
#include <bcrypt.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "platform/walk.hpp"

namespace corv::platform {
namespace {

using win32::Handle;

// What every open shares: others may read, write, rename and delete the
// file while it is open here, as on POSIX.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Directories passed through need only be traversed (O_PATH on POSIX).
constexpr ACCESS_MASK kDirAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Never follow a reparse point at the element opened; synchronous I/O on
// the handle.
constexpr ULONG kOpenOptions = FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;

std::string shown(std::string_view rel) {
    return rel.empty() ? "." : std::string(rel);
}

// The system error of an operation on a name below a Dir, with the kind
// that callers test for.
Error dirError(std::string_view op, std::string_view name, DWORD code) {
    auto kinded = [&](const Kind& kind) {
        return Error(kind, systemError(op, name, static_cast<int>(code)).text());
    };
    switch (code) {
        case ERROR_DIRECTORY:  // STATUS_NOT_A_DIRECTORY
        case ERROR_PATH_NOT_FOUND:
            return kinded(kPathNotFound);
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return kinded(kAlreadyExists);
        case ERROR_DIR_NOT_EMPTY:
            return kinded(kNotEmpty);
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return kinded(kPermissionDenied);
        default:
            return systemError(op, name, static_cast<int>(code));
    }
}

struct Op {
    std::string op;
    std::string name;
    Error error(DWORD code) const { return dirError(op, name, code); }
    Error outside() const {
        return Error(kOutsideDirectory,
                     op + " " + name + ": " + std::string(kOutsideDirectory.text));
    }
    Error isDirectory() const { return Error(op + " " + name + ": is a directory"); }
};

Op opOn(std::string_view op, std::string_view rel) {
    return Op{std::string(op), shown(rel)};
}

Op opOn(std::string_view op, std::string_view from, std::string_view to) {
    return Op{std::string(op), shown(from) + " " + shown(to)};
}

DWORD fromStatus(NTSTATUS status) {
    return ::RtlNtStatusToDosError(status);
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// A relative name cut into the directories that lead to it and its last
// element. "\" separates as "/" does, since the system would read it so.
struct Name {
    std::vector<std::string_view> dirs;  // ".." included, "" and "." left out
    std::string_view last;               // "." when the name is a directory itself
};

Result<Name> parseName(std::string_view rel, const Op& op) {
    // A separator first is the root of the volume, a drive letter another
    // volume altogether.
    if (!rel.empty() && isSeparator(rel[0])) return fail(op.outside());
    if (rel.size() >= 2 && rel[1] == ':') return fail(op.outside());
    // ":" anywhere else names an alternate data stream of a file, not a
    // file; NUL ends a name early. Device names (CON, NUL) are ordinary
    // names in a handle-relative open, and the file system refuses the
    // characters it cannot store.
    if (rel.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos)
        return fail(op.error(ERROR_INVALID_NAME));
    Name name;
    for (size_t start = 0; start <= rel.size();) {
        size_t end = start;
        while (end < rel.size() && !isSeparator(rel[end]))
            ++end;
        std::string_view elem = rel.substr(start, end - start);
        start = end + 1;
        if (elem.empty() || elem == ".") continue;
        name.dirs.push_back(elem);
    }
    if (!name.dirs.empty() && name.dirs.back() != "..") {
        name.last = name.dirs.back();
        name.dirs.pop_back();
    } else {
        name.last = ".";
    }
    return name;
}

// NtCreateFile of one element relative to `root` ("." reopens `root`
// itself); a Win32 error code, 0 on success.
DWORD ntOpen(HANDLE root, std::string_view elem, ACCESS_MASK access, ULONG disposition,
             ULONG options, Handle& out) {
    std::wstring wide = elem == "." ? std::wstring() : win32::toWide(elem);
    if (wide.size() > 32767) return ERROR_FILENAME_EXCED_RANGE;
    UNICODE_STRING us;
    us.Buffer = wide.data();
    us.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &us, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    NTSTATUS status =
        ::NtCreateFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                       kShareAll, disposition, options | kOpenOptions, nullptr, 0);
    if (status < 0) return fromStatus(status);
    out.reset(h);
    return 0;
}

struct Attributes {
    DWORD attrs = 0;
    DWORD tag = 0;
};

Result<Attributes> attributesOf(HANDLE h, const Op& op) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
        return fail(op.error(::GetLastError()));
    return Attributes{info.FileAttributes, info.ReparseTag};
}

// A link is a reparse point that stands for another name: symbolic links,
// junctions and mount points, and every other name-surrogate tag (such as
// the Linux subsystem's links). Reparse points of other tags (deduplicated,
// cloud or compressed files) keep the file's own content elsewhere and are
// the file itself.
bool isLink(const Attributes& a) {
    return (a.attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(a.tag);
}

bool isDir(const Attributes& a) {
    return (a.attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One directory element below `cur`, refused when it is a link.
Result<Handle> openDirElem(HANDLE cur, std::string_view elem, ACCESS_MASK access, const Op& op) {
    Handle h;
    DWORD code = ntOpen(cur, elem, access, FILE_OPEN, FILE_DIRECTORY_FILE, h);
    if (code == ERROR_DIRECTORY) {
        // A link to a file is no directory either: examined, it is a link.
        Handle probe;
        if (ntOpen(cur, elem, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, probe) == 0) {
            auto a = attributesOf(probe.get(), op);
            if (a && isLink(*a)) return fail(op.outside());
        }
    }
    if (code != 0) return fail(op.error(code));
    auto a = attributesOf(h.get(), op);
    if (!a) return fail(a.error());
    if (isLink(*a)) return fail(op.outside());
    return h;
}

// An open directory that a last element is taken from.
struct Parent {
    Handle owned;
    HANDLE h = nullptr;
};

Result<Parent> walk(HANDLE base, const std::vector<std::string_view>& dirs, const Op& op) {
    auto open = [&](HANDLE cur, std::string_view elem) {
        return openDirElem(cur, elem, kDirAccess, op);
    };
    auto last = walkBeneath<Handle>(base, dirs, open, op.outside());
    if (!last) return fail(last.error());
    Parent p;
    if (!*last) {
        p.h = base;
    } else {
        p.owned = std::move(**last);
        p.h = p.owned.get();
    }
    return p;
}

struct Target {
    Parent parent;
    std::string last;
    HANDLE h() const { return parent.h; }
};

Result<Target> openTarget(HANDLE base, std::string_view rel, const Op& op) {
    auto name = parseName(rel, op);
    if (!name) return fail(name.error());
    auto parent = walk(base, name->dirs, op);
    if (!parent) return fail(parent.error());
    return Target{std::move(*parent), std::string(name->last)};
}

// The last element of a target opened itself, a link as a link.
Result<Handle> openLast(const Target& t, ACCESS_MASK access, ULONG options, const Op& op) {
    Handle h;
    if (DWORD code = ntOpen(t.h(), t.last, access, FILE_OPEN, options, h); code != 0)
        return fail(op.error(code));
    return h;
}

// The whole name opened with `access`, its last element itself, a link as
// a link.
Result<Handle> openName(HANDLE base, std::string_view rel, ACCESS_MASK access, const Op& op) {
    auto t = openTarget(base, rel, op);
    if (!t) return fail(t.error());
    return openLast(*t, access, 0, op);
}

// The whole name opened as a directory with `access`; a link anywhere is
// refused.
Result<Handle> openDirName(HANDLE base, std::string_view rel, ACCESS_MASK access, const Op& op) {
    auto t = openTarget(base, rel, op);
    if (!t) return fail(t.error());
    return openDirElem(t->h(), t->last, access, op);
}

constexpr int64_t kEpochTicks = 116444736000000000;  // 1601 to 1970 in 100 ns

int64_t unixNs(LARGE_INTEGER t) {
    return (t.QuadPart - kEpochTicks) * 100;
}

Result<FileInfo> infoOf(HANDLE h, std::string_view op, std::string_view name) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        !::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return fail(win32::lastError(op, name));
    Attributes a{basic.FileAttributes, tag.ReparseTag};
    FileInfo info;
    if (isLink(a)) {
        info.kind = FileKind::Link;
        info.mode = 0777;
    } else if (isDir(a)) {
        info.kind = FileKind::Directory;
        info.mode = 0755;
    } else if ((a.attrs & FILE_ATTRIBUTE_DEVICE) == 0) {
        info.kind = FileKind::Regular;
        // Only the owner's write permission has a counterpart.
        info.mode = (a.attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
        info.size = standard.EndOfFile.QuadPart;
    }
    info.mtimeNs = unixNs(basic.LastWriteTime);
    return info;
}

// The random part of a temporary name.
Result<std::string> randomSuffix() {
    uint8_t bytes[8];
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return fail(systemError("BCryptGenRandom", "", fromStatus(status)));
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
    Handle h;
    std::string name;
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<size_t> File::read(std::span<uint8_t> buf) {
    return win32::readSome(impl_->h.get(), buf.data(), buf.size(), impl_->name);
}

Status File::writeAll(std::span<const uint8_t> data) {
    return win32::writeAll(impl_->h.get(), data.data(), data.size(), impl_->name);
}

Status File::rewind() {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(impl_->h.get(), zero, nullptr, FILE_BEGIN))
        return fail(win32::lastError("seek", impl_->name));
    return {};
}

Result<FileInfo> File::info() const {
    return infoOf(impl_->h.get(), "stat", impl_->name);
}

Status File::sync() {
    if (!::FlushFileBuffers(impl_->h.get())) return fail(win32::lastError("sync", impl_->name));
    return {};
}

Status File::setMode(uint32_t mode) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(impl_->h.get(), FileBasicInfo, &basic, sizeof basic))
        return fail(win32::lastError("chmod", impl_->name));
    DWORD attrs = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if ((mode & 0200) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
    // Zero attributes or times mean "leave as they are" to the call.
    FILE_BASIC_INFO change{};
    change.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
    if (!::SetFileInformationByHandle(impl_->h.get(), FileBasicInfo, &change, sizeof change))
        return fail(win32::lastError("chmod", impl_->name));
    return {};
}

Status File::setTimes(int64_t mtimeNs) {
    // Floor division to 100 ns ticks; the system's zero means "no change",
    // so the earliest time it can hold is one tick after 1601.
    int64_t ticks = mtimeNs / 100 - (mtimeNs % 100 < 0 ? 1 : 0);
    ticks = ticks < 1 - kEpochTicks ? 1 : ticks + kEpochTicks;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
    if (!::SetFileTime(impl_->h.get(), nullptr, &ft, &ft))
        return fail(win32::lastError("set times", impl_->name));
    return {};
}

Status File::close() {
    if (!impl_->h.valid()) return {};
    if (!::CloseHandle(impl_->h.release())) return fail(win32::lastError("close", impl_->name));
    return {};
}

struct Dir::Impl {
    Handle h;
};

Dir::Dir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

Result<Dir> Dir::open(const std::string& path) {
    if (!isAbsolutePath(path)) return fail("open " + path + ": not an absolute path");
    // Without FILE_FLAG_OPEN_REPARSE_POINT: links along the root are followed.
    Handle h(::CreateFileW(win32::toWide(path).c_str(), kDirAccess, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        DWORD code = ::GetLastError();
        if (code == ERROR_PATH_NOT_FOUND) return fail(systemError("open", path, code));
        return fail(dirError("open", path, code));
    }
    Op op = opOn("open", path);
    auto a = attributesOf(h.get(), op);
    if (!a) return fail(a.error());
    if (!isDir(*a)) return fail(op.error(ERROR_DIRECTORY));
    return Dir(std::unique_ptr<Impl>(new Impl{std::move(h)}));
}

Result<Dir> Dir::openDir(std::string_view rel) const {
    auto h = openDirName(impl_->h.get(), rel, kDirAccess, opOn("open", rel));
    if (!h) return fail(h.error());
    return Dir(std::unique_ptr<Impl>(new Impl{std::move(*h)}));
}

Result<File> Dir::openFile(std::string_view rel) const {
    Op op = opOn("open", rel);
    auto h = openName(impl_->h.get(), rel, GENERIC_READ, op);
    if (!h) return fail(h.error());
    auto a = attributesOf(h->get(), op);
    if (!a) return fail(a.error());
    if (isLink(*a)) return fail(op.outside());
    if (isDir(*a)) return fail(op.isDirectory());
    if (::GetFileType(h->get()) != FILE_TYPE_DISK || (a->attrs & FILE_ATTRIBUTE_DEVICE) != 0)
        return fail("open " + op.name + ": not a regular file");
    return File(std::unique_ptr<File::Impl>(new File::Impl{std::move(*h), op.name}));
}

Result<TempFile> Dir::createTemp(std::string_view relDir, std::string_view prefix) const {
    std::string dir(relDir);
    while (!dir.empty() && isSeparator(dir.back()))
        dir.pop_back();
    std::string namePrefix = dir.empty() || dir == "." ? "" : dir + "/";
    Op op = opOn("create", namePrefix + std::string(prefix));
    // The prefix is part of one name.
    if (prefix.find_first_of("/\\") != std::string_view::npos) return fail(op.outside());
    if (prefix.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos)
        return fail(op.error(ERROR_INVALID_NAME));
    auto dirH = openDirName(impl_->h.get(), relDir, kDirAccess, op);
    if (!dirH) return fail(dirH.error());

    constexpr int kAttempts = 16;
    for (int attempt = 1;; ++attempt) {
        auto suffix = randomSuffix();
        if (!suffix) return fail(suffix.error());
        std::string name = std::string(prefix) + *suffix;
        std::string rel = namePrefix + name;
        Handle h;
        // FILE_CREATE is O_EXCL: an existing name, a link included, is a clash.
        DWORD code =
            ntOpen(dirH->get(), name, GENERIC_READ | GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES,
                   FILE_CREATE, FILE_NON_DIRECTORY_FILE, h);
        if (code == 0)
            return TempFile{rel,
                            File(std::unique_ptr<File::Impl>(new File::Impl{std::move(h), rel}))};
        bool clash = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        if (!clash || attempt == kAttempts) return fail(dirError("create", rel, code));
    }
}

Result<FileInfo> Dir::stat(std::string_view rel) const {
    Op op = opOn("stat", rel);
    auto h = openName(impl_->h.get(), rel, FILE_READ_ATTRIBUTES, op);
    if (!h) return fail(h.error());
    return infoOf(h->get(), op.op, op.name);
}

Result<std::vector<std::string>> Dir::list(std::string_view rel) const {
    Op op = opOn("open", rel);
    auto h = openDirName(impl_->h.get(), rel, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, op);
    if (!h) return fail(h.error());
    std::vector<uint64_t> buf(64 * 1024 / sizeof(uint64_t));  // aligned for the records
    const DWORD size = static_cast<DWORD>(buf.size() * sizeof(uint64_t));
    std::vector<std::string> names;
    for (;;) {
        if (!::GetFileInformationByHandleEx(h->get(), FileIdBothDirectoryInfo, buf.data(), size)) {
            if (::GetLastError() == ERROR_NO_MORE_FILES) return names;
            return fail(win32::lastError("read", op.name));
        }
        const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
        for (;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
            std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (n != L"." && n != L"..") names.push_back(win32::fromWide(n));
            if (e->NextEntryOffset == 0) break;
            p += e->NextEntryOffset;
        }
    }
}

Status Dir::mkdir(std::string_view rel, uint32_t) const {
    Op op = opOn("mkdir", rel);
    auto t = openTarget(impl_->h.get(), rel, op);
    if (!t) return fail(t.error());
    if (t->last == ".") return fail(op.error(ERROR_ALREADY_EXISTS));
    Handle h;
    if (DWORD code =
            ntOpen(t->h(), t->last, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, h);
        code != 0)
        return fail(op.error(code));
    return {};
}

namespace {

// The name's last element opened to be renamed or removed. "." is the
// directory a walk ended in, which may be the Dir itself: never removed or
// moved through a name below it.
Result<Handle> openForDelete(const Target& t, const Op& op) {
    if (t.last == ".") return fail(op.error(ERROR_INVALID_PARAMETER));
    return openLast(t, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, op);
}

DWORD clearReadOnly(HANDLE h) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return ::GetLastError();
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return ERROR_ACCESS_DENIED;
    FILE_BASIC_INFO change{};
    DWORD attrs = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    change.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change))
        return ::GetLastError();
    return 0;
}

// Marks the open file for deletion; a read-only file is removed as POSIX
// removes a file without write permission.
DWORD deleteOpen(HANDLE h) {
    // The POSIX form takes the name away at once, even while others hold
    // the file open, and ignores the read-only attribute (Windows 10 1809).
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                   FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                   FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    // FileDispositionInfoEx, which headers for Windows before 10 1607 lack.
    constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    if (::SetFileInformationByHandle(h, kDispositionEx, &posix, sizeof posix)) return 0;
    if (DWORD code = ::GetLastError(); code != ERROR_INVALID_PARAMETER &&
                                       code != ERROR_NOT_SUPPORTED &&
                                       code != ERROR_INVALID_FUNCTION)
        return code;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
        return 0;
    DWORD code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED) return code;
    if (clearReadOnly(h) != 0) return code;
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
        return 0;
    return ::GetLastError();
}

// FILE_RENAME_INFORMATION(_EX) and FILE_LINK_INFORMATION share this layout;
// the first member is ReplaceIfExists, or the flags of the _EX classes.
DWORD setName(HANDLE h, HANDLE root, std::string_view name, ULONG flags, ULONG cls) {
    std::wstring wide = win32::toWide(name);
    std::vector<uint64_t> buf(
        (sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t)) / sizeof(uint64_t) + 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = flags;
    info->RootDirectory = root;
    info->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    std::copy(wide.begin(), wide.end(), info->FileName);
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size() * sizeof(uint64_t)),
                               static_cast<FILE_INFORMATION_CLASS>(cls));
    return status < 0 ? fromStatus(status) : 0;
}

// FileRenameInformationEx (Windows 10 1809) and its flags, which the
// headers of older kits lack.
constexpr ULONG kFileRenameInformationEx = 65;
constexpr ULONG kRenameReplace = 0x1, kRenamePosix = 0x2, kRenameIgnoreReadOnly = 0x40;

// Moves the open file to `name` in `root`, replacing what is there. The
// POSIX form also replaces a read-only file and one that is still open, as
// rename(2) does; systems without it get the classic call.
DWORD renameOpen(HANDLE h, HANDLE root, std::string_view name) {
    DWORD code = setName(h, root, name, kRenameReplace | kRenamePosix | kRenameIgnoreReadOnly,
                         kFileRenameInformationEx);
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
        code != ERROR_INVALID_FUNCTION && code != ERROR_CALL_NOT_IMPLEMENTED)
        return code;
    return setName(h, root, name, TRUE, FileRenameInformation);
}

struct Pair {
    Target from, to;
    Handle file;  // `from` itself, never a link
};

Result<Pair> openPair(HANDLE base, std::string_view from, std::string_view to, const Op& op) {
    auto f = openTarget(base, from, op);
    if (!f) return fail(f.error());
    auto t = openTarget(base, to, op);
    if (!t) return fail(t.error());
    if (t->last == ".") return fail(op.error(ERROR_ALREADY_EXISTS));
    auto h = openForDelete(*f, op);
    if (!h) return fail(h.error());
    auto a = attributesOf(h->get(), op);
    if (!a) return fail(a.error());
    if (isLink(*a)) return fail(op.outside());
    return Pair{std::move(*f), std::move(*t), std::move(*h)};
}

}  // namespace

Status Dir::remove(std::string_view rel) const {
    Op op = opOn("remove", rel);
    auto t = openTarget(impl_->h.get(), rel, op);
    if (!t) return fail(t.error());
    auto h = openForDelete(*t, op);
    if (!h) return fail(h.error());
    if (DWORD code = deleteOpen(h->get()); code != 0) return fail(op.error(code));
    return {};
}

Status Dir::rename(std::string_view from, std::string_view to) const {
    Op op = opOn("rename", from, to);
    auto p = openPair(impl_->h.get(), from, to, op);
    if (!p) return fail(p.error());
    if (DWORD code = renameOpen(p->file.get(), p->to.h(), p->to.last); code != 0)
        return fail(op.error(code));
    return {};
}

Status Dir::link(std::string_view from, std::string_view to) const {
    Op op = opOn("link", from, to);
    auto p = openPair(impl_->h.get(), from, to, op);
    if (!p) return fail(p.error());
    if (DWORD code = setName(p->file.get(), p->to.h(), p->to.last, FALSE, FileLinkInformation);
        code != 0)
        return fail(op.error(code));
    return {};
}

}  // namespace corv::platform
