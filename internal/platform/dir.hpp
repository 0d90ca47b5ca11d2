#pragma once
// Files under a directory that must never be left: a Dir is an open
// directory through which relative names are opened, examined, created,
// listed, renamed and removed, where every step that would leave it (".."
// that climbs out, an absolute name, a link anywhere along the name) is
// refused with kOutsideDirectory. A name is checked where it is used, on the
// open handle, so a link swapped in between a check and a use cannot lead
// out. The remote-tools services work only through it; File is the open
// file they read and write.
//
// Relative names are "/"-separated; "" and "." name the directory itself.
//
// On Win32: a Dir is a directory HANDLE and names are opened relative to it
// (NtCreateFile with ObjectAttributes.RootDirectory), one element at a time
// with FILE_OPEN_REPARSE_POINT so that no reparse point is followed, and
// shared for reading, writing and deletion. "\" separates as "/" does; a
// name that starts with either or with a drive ("C:") is absolute; any other
// ":" (an alternate data stream) is refused as an invalid name. A link is a
// reparse point whose tag is a name surrogate (symbolic links, junctions,
// mount points, the Linux subsystem's links); other tags (deduplicated,
// cloud, compressed files) keep the file's own content and count as the
// file. Examination is GetFileInformationByHandleEx on such a handle; rename
// and hard link are NtSetInformationFile with FileRenameInformation and
// FileLinkInformation whose RootDirectory is the target's directory; removal
// is FILE_DISPOSITION_INFO (a read-only file loses the attribute first, as
// POSIX removes a file without write permission); file times are
// SetFileTime; the mode's owner-write bit maps to FILE_ATTRIBUTE_READONLY,
// and examination reports 0644 or 0444 for a file, 0755 for a directory;
// ERROR_DIRECTORY and ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS,
// ERROR_DIR_NOT_EMPTY and ERROR_ACCESS_DENIED are the kinds below.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace corv::platform {

// A name would resolve outside its directory: "..", an absolute name, or a
// link along the way.
inline const Kind kOutsideDirectory{"path escapes its directory"};
// Something along the name is not a directory (ENOTDIR; ERROR_DIRECTORY,
// ERROR_PATH_NOT_FOUND).
inline const Kind kPathNotFound{"not a directory"};
// The name is taken (EEXIST, ERROR_ALREADY_EXISTS).
inline const Kind kAlreadyExists{"file already exists"};
// A directory to remove still has entries (ENOTEMPTY, ERROR_DIR_NOT_EMPTY).
inline const Kind kNotEmpty{"directory not empty"};
// The system refused access (EACCES, EPERM, ERROR_ACCESS_DENIED).
inline const Kind kPermissionDenied{"permission denied"};

enum class FileKind { Regular, Directory, Link, Other };

// What examining a name tells, without following a final link.
struct FileInfo {
    FileKind kind = FileKind::Other;
    int64_t size = 0;
    int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970 UTC
    uint32_t mode = 0;    // permission bits, 07777 at most
};

// An open file. Reads and writes move one position; move-only; closed by
// its destructor.
class File {
  public:
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();

    // Up to buf.size() bytes; 0 at the end of the file.
    Result<size_t> read(std::span<uint8_t> buf);
    // All of `data`, or an error.
    Status writeAll(std::span<const uint8_t> data);
    // Back to the first byte.
    Status rewind();
    // The open file itself (fstat; GetFileInformationByHandle).
    Result<FileInfo> info() const;
    // Flushes the content to the disk (fsync; FlushFileBuffers).
    Status sync();
    // Permission bits, 07777 at most (fchmod; on Win32 only owner-write
    // counts, through FILE_ATTRIBUTE_READONLY).
    Status setMode(uint32_t mode);
    // Sets the access and modification times (futimens; SetFileTime).
    Status setTimes(int64_t mtimeNs);
    // Closes now, reporting what the close reports; later calls do nothing.
    Status close();

  private:
    friend class Dir;
    struct Impl;
    explicit File(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A new file that only this process knows by name: created exclusively
// (O_EXCL; CREATE_NEW) in a directory, under a random name.
struct TempFile {
    std::string name;  // relative to the Dir it was created through
    File file;
};

class Dir {
  public:
    // Opens the directory at `path` (an absolute path; links along it are
    // followed, since it names a root the user chose).
    static Result<Dir> open(const std::string& path);

    Dir(Dir&&) noexcept;
    Dir& operator=(Dir&&) noexcept;
    ~Dir();

    // A directory below this one.
    Result<Dir> openDir(std::string_view rel) const;
    // A regular file below this one, for reading; a link or anything but a
    // regular file is refused (a link with kOutsideDirectory).
    Result<File> openFile(std::string_view rel) const;
    // A new file in the directory `relDir` below this one, named `prefix`
    // followed by random characters, with mode 0600.
    Result<TempFile> createTemp(std::string_view relDir, std::string_view prefix) const;
    // Examines a name without following a final link; a missing name is
    // kNotExist.
    Result<FileInfo> stat(std::string_view rel) const;
    // The names in the directory `rel` below this one, without "." and "..",
    // in no particular order.
    Result<std::vector<std::string>> list(std::string_view rel = ".") const;
    // Creates one directory (its parent must exist).
    Status mkdir(std::string_view rel, uint32_t mode) const;
    // Removes one name: a file, a link itself, or an empty directory.
    Status remove(std::string_view rel) const;
    // Moves `from` to `to`, replacing a file at `to`.
    Status rename(std::string_view from, std::string_view to) const;
    // A second name `to` for the file `from`; kAlreadyExists when `to` is
    // taken.
    Status link(std::string_view from, std::string_view to) const;

  private:
    struct Impl;
    explicit Dir(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corv::platform
