#pragma once
// Files the program keeps for itself: whole-file reads, directory trees and
// replacement that never leaves a partial file at the final path. Modes are
// POSIX permission bits (0600, 0700), reduced by the process's umask as
// usual; systems without modes ignore them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corv::platform {

using FileMode = uint32_t;

// A file was longer than its reader allows.
inline const Kind kFileTooLarge{"file too large"};

// The whole content of the regular file at `path`. A missing file is an
// error of kind kNotExist, a file longer than `limit` bytes one of kind
// kFileTooLarge; anything that is not a regular file (a directory, a pipe, a
// device) is an error, so that a read never waits for a writer.
Result<std::string> readFile(const std::string& path,
                             size_t limit = std::numeric_limits<size_t>::max());

// A file read from its start to its end in pieces, for content that need
// not be held at once (a digest, lines). Unlike readFile it takes whatever
// the path opens to, a device or a pipe included; errors have the same
// "open PATH: reason" and "read PATH: reason" form. The Win32 counterpart is
// CreateFileW (GENERIC_READ, shared for reading, writing and deletion, as a
// POSIX open locks nothing) and ReadFile.
class FileReader {
  public:
    static Result<FileReader> open(const std::string& path);
    FileReader(FileReader&&) noexcept;
    FileReader& operator=(FileReader&&) noexcept;
    ~FileReader();

    // Up to buf.size() bytes; 0 at the end of the file.
    Result<size_t> read(std::span<char> buf);

  private:
    struct Impl;
    explicit FileReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Creates the directory `path` and every missing parent with `mode`.
// Directories that exist already are left as they are; an existing file
// that is not a directory is an error.
Status makeDirs(const std::string& path, FileMode mode);

// Replaces the file at `path` with `data`: writes a new file of `mode` in
// the same directory, flushes it to the disk, renames it over `path` and
// flushes the directory. On any failure before the rename the new file is
// removed and `path` is untouched. The directory must exist.
Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode);

// The directory part of `path` ("." when it has none, "/" for a file in the
// root), as the system's separators delimit it.
std::string dirName(std::string_view path);

}  // namespace corv::platform
