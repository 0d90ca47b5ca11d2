#pragma once
// The building blocks of directory synchronisation: the manifest of a tree
// and the walk that makes it, exclude patterns, the comparison of two
// manifests into a plan, the checks on values a peer sends, and the file
// operations a sync performs under a root without ever leaving it.
//
// Confined operations serve a remote peer: the path must lie inside one of
// the policy's roots and no step may leave that root. Unconfined ones serve
// the local user's own side of a sync: the given path is opened as it is.
// Either way everything below the opened directory goes through a
// platform::Dir, so no link is followed and nothing resolves outside it.
//
// Nothing here sends or receives messages or holds a lock; every function
// may run on several tasks at once, and a Matcher is read-only once made.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::dirsync {

inline const Kind kTooManyEntries{"too many entries"};
inline const Kind kInvalidPattern{"invalid exclude pattern"};

// The entry limit both sides of a sync pass to Walk.
inline constexpr size_t kMaxEntries = 200000;
inline constexpr size_t kMaxPatterns = 64;
inline constexpr size_t kMaxPatternBytes = 256;
inline constexpr size_t kMaxRelativeBytes = 4096;

// One item of a manifest.
struct Entry {
    std::string Path;     // relative to the synchronised directory, "/"-separated
    std::string Type;     // "file" or "dir"
    int64_t Size = 0;     // files only
    int64_t MtimeMS = 0;  // files only; Unix milliseconds, truncated
    uint32_t Mode = 0;    // the walk reports 0777 bits; a peer may send 07777
    std::string SHA256;   // lower-case hex, only when checksums were asked for

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The wire form: a "dir" carries "path", "type" and "mode"; a "file" also
// "size" and "mtime_ms", and "sha256" when it has one.
protocol::Value toValue(const Entry& e);

// An entry the walk saw and left out: "unreadable", "symlink", "special",
// or "invalid name" and "path too long" for a path the other side of a sync
// would refuse (validRelative).
struct Skip {
    std::string Path;
    std::string Reason;

    friend bool operator==(const Skip&, const Skip&) = default;
};

struct Manifest {
    std::vector<Entry> Entries;  // depth-first, siblings in byte order
    std::vector<Skip> Skipped;   // in walk order
};

// Compiled exclude patterns. Unanchored patterns match at any depth, a
// leading "/" anchors at the synchronised directory, a trailing "/" matches
// directories only; "*" and "?" match within one segment (by code point),
// "**" matches any number of whole segments. No classes, escapes or
// negation. An empty matcher matches nothing.
class Matcher {
  public:
    bool Match(std::string_view rel, bool isDir) const;
    bool empty() const { return patterns_.empty(); }

  private:
    friend Result<Matcher> NewMatcher(const std::vector<std::string>& patterns);
    struct pattern {
        std::vector<std::string> segments;
        bool dirOnly = false;
        std::string raw;
    };
    std::vector<pattern> patterns_;
};

// At most 64 patterns of 1 to 256 bytes; the first bad one fails the whole
// list with kInvalidPattern.
Result<Matcher> NewMatcher(const std::vector<std::string>& patterns);

// The manifest of the directory `root`. Links are listed as skipped and
// never followed; an excluded directory leaves no trace, nor does anything
// below it. More than `limit` entries fail with kTooManyEntries; a failing
// walk returns no partial manifest. The walk goes no deeper than a path the
// other side takes and holds a few descriptors however deep it goes. The
// token ends the walk, between entries and within a file's checksum, with
// its error.
Result<Manifest> Walk(const std::vector<std::string>& roots, const std::string& root,
                      const Matcher* matcher, bool checksum, size_t limit, bool confined,
                      const async::Token& token = async::Token());

// What it takes to make the destination like the source.
struct Plan {
    std::vector<Entry> Dirs;           // every source dir, parents first
    std::vector<Entry> Transfers;      // source files to copy, in source order
    std::vector<std::string> Deletes;  // files in byte order, then dirs deepest first
    int64_t Unchanged = 0;
    std::vector<std::string> Conflicts;  // source files that are dirs at the destination
};

// Files are equal by size and modification time exactly, or with
// `checksum` only by two equal, present digests. Deletes are filled only
// with `del`.
Plan Compare(const Manifest& src, const Manifest& dst, bool checksum, bool del);

// Makes sure `root` exists as a directory, creating its last element (0755)
// when missing.
Status EnsureRoot(const std::vector<std::string>& roots, const std::string& root, bool confined);
// Creates `rel` below `root` with the mode's permission bits (the peer mask
// of the file service: no set-user-id, set-group-id or sticky bit); an
// existing directory there is success, a link or anything else is not.
Status MkdirUnder(const std::vector<std::string>& roots, const std::string& root,
                  std::string_view rel, uint32_t mode, bool confined);
// Removes the file or empty directory `rel` below `root`; never recurses.
Status RemoveUnder(const std::vector<std::string>& roots, const std::string& root,
                   std::string_view rel, bool confined);

struct PathState {
    bool exists = false;
    bool isDir = false;
    bool isLink = false;
};
// Examines `rel` below `root` without following a final link; a missing
// name is exists=false, not an error.
Result<PathState> StatUnder(const std::vector<std::string>& roots, const std::string& root,
                            std::string_view rel, bool confined);

// Checks on what a peer sends.

// 1 to 4096 bytes, no NUL or backslash, no leading or trailing "/", and no
// segment that is empty, "." or "..".
bool validRelative(std::string_view rel);
// The decoded "entries" of a manifest block; absent or null is empty.
Result<std::vector<Entry>> parseEntries(const protocol::Value* entries);
// The decoded "timeout_ms": absent or null is 300 s; 1 to 3600000 ms.
Result<std::chrono::milliseconds> timeoutOf(const protocol::Value* v);
// The decoded "exclude": absent or null is empty; at most 64 strings.
Result<std::vector<std::string>> stringList(const protocol::Value* v);
// An integer as control messages deliver them (no fractions or exponents).
std::optional<int64_t> integer(const protocol::Value* v);

// The sync error code for an error of the operations above:
// "path_outside_root", "too_many_entries", "not_a_directory",
// "permission_denied" or "io_error".
std::string_view walkCode(const Error& e);
// True when a name is already there or a directory still has entries: a
// refused removal or a creation of something that exists.
bool isNotEmpty(const Error& e);

}  // namespace corv::dirsync
