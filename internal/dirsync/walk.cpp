// The walk: the manifest of a tree, depth-first in byte order, that never
// follows a link.

#include <algorithm>
#include <optional>

#include "crypto/crypto.hpp"
#include "dirsync/dirsync.hpp"
#include "dirsync/root.hpp"

namespace corv::dirsync {

namespace {

constexpr size_t kHashBuffer = 256 * 1024;

Result<std::string> hashIn(const platform::Dir& dir, const std::string& name,
                           const async::Token& token) {
    auto f = dir.openFile(name);
    if (!f) return fail(f.error());
    crypto::Sha256 digest;
    std::vector<uint8_t> buf(kHashBuffer);
    for (;;) {
        if (token.done()) return fail(async::tokenError(token));
        auto n = f->read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        digest.update(std::span<const uint8_t>(buf.data(), *n));
    }
    return crypto::hexEncode(digest.finish());
}

// Why the other side of a sync would refuse `rel` by its check of what a
// peer sends, or nothing. Such an entry could never be synchronised, and
// listing it would end the other side's run; the length bound also bounds
// how deep a walk goes.
std::string_view unsyncable(const std::string& rel) {
    if (rel.size() > kMaxRelativeBytes) return "path too long";
    if (!validRelative(rel)) return "invalid name";
    return {};
}

// Directory levels of one walk that stay open while the levels below them
// are walked. A deeper level lets go of its handle while it walks a
// subdirectory and opens itself again afterwards, by name from the deepest
// held level, so that a deep tree costs a bounded number of descriptors.
constexpr size_t kHeldLevels = 16;

struct walker {
    const Matcher* matcher;
    bool checksum;
    size_t limit;
    async::Token token;  // a huge tree or file must not hold a run past its end
    Manifest out;

    // One directory on the way down, the root first. The walk keeps its
    // levels here rather than on the call stack, which a deep tree would
    // exhaust on a thread's stack.
    struct level {
        std::vector<std::string> names;  // sorted in byte order
        size_t next = 0;
        std::string prefix;
        std::optional<platform::Dir> dir;  // empty while a level below it is walked
        std::string fromAnchor;            // below the held levels: its name below the deepest
    };
    std::vector<level> levels;

    bool excluded(const std::string& rel, bool isDir) const {
        return matcher != nullptr && matcher->Match(rel, isDir);
    }

    Status full() const {
        if (out.Entries.size() >= limit) return fail(kTooManyEntries);
        return {};
    }

    // Reads the names of `dir` and makes it the level being walked.
    Status enter(platform::Dir dir, std::string prefix, std::string fromAnchor) {
        auto names = dir.list(".");
        if (!names) return fail(names.error());
        std::ranges::sort(*names);
        levels.push_back(
            {std::move(*names), 0, std::move(prefix), std::move(dir), std::move(fromAnchor)});
        return {};
    }

    Status walk(platform::Dir root) {
        if (auto ok = enter(std::move(root), "", ""); !ok) return ok;
        while (!levels.empty()) {
            if (token.done()) return fail(async::tokenError(token));
            level& at = levels.back();
            if (at.next == at.names.size()) {
                levels.pop_back();
                continue;
            }
            const std::string name = at.names[at.next++];
            if (name == "." || name == "..") continue;
            const std::string rel = at.prefix.empty() ? name : at.prefix + "/" + name;
            if (auto why = unsyncable(rel); !why.empty()) {
                out.Skipped.push_back({rel, std::string(why)});
                continue;
            }
            if (!at.dir) {
                auto again = levels[kHeldLevels - 1].dir->openDir(at.fromAnchor);
                if (!again) return fail(again.error());
                at.dir.emplace(std::move(*again));
            }
            if (auto ok = visit(at, name, rel); !ok) return ok;
        }
        return {};
    }

    // One name of the level `at`; a subdirectory becomes the next level.
    Status visit(level& at, const std::string& name, const std::string& rel) {
        const platform::Dir& here = *at.dir;
        auto st = here.stat(name);
        if (!st) {
            out.Skipped.push_back({rel, "unreadable"});
            return {};
        }
        switch (st->kind) {
            case platform::FileKind::Link:
                out.Skipped.push_back({rel, "symlink"});
                return {};
            case platform::FileKind::Directory: {
                if (excluded(rel, true)) return {};
                if (auto ok = full(); !ok) return ok;
                out.Entries.push_back({rel, "dir", 0, 0, st->mode & 0777, ""});
                auto sub = here.openDir(name);
                if (!sub) {
                    out.Skipped.push_back({rel, "unreadable"});
                    return {};
                }
                // The new level's depth is the count of levels so far; below
                // the held ones, this level lets go of its own handle.
                const size_t depth = levels.size();
                std::string from;
                if (depth == kHeldLevels) {
                    from = name;
                } else if (depth > kHeldLevels) {
                    from = at.fromAnchor + "/" + name;
                    at.dir.reset();
                }
                // `at` may move with the levels from here on.
                return enter(std::move(*sub), rel, std::move(from));
            }
            case platform::FileKind::Other:
                out.Skipped.push_back({rel, "special"});
                return {};
            case platform::FileKind::Regular: {
                if (excluded(rel, false)) return {};
                if (auto ok = full(); !ok) return ok;
                Entry e{rel, "file", st->size, st->mtimeNs / 1'000'000, st->mode & 0777, ""};
                if (checksum) {
                    auto sum = hashIn(here, name, token);
                    if (!sum && token.done()) return fail(sum.error());
                    if (!sum) {
                        out.Skipped.push_back({rel, "unreadable"});
                        return {};
                    }
                    e.SHA256 = std::move(*sum);
                }
                out.Entries.push_back(std::move(e));
                return {};
            }
        }
        return {};
    }
};

}  // namespace

protocol::Value toValue(const Entry& e) {
    protocol::Value v = {{"path", e.Path}, {"type", e.Type}, {"mode", e.Mode}};
    if (e.Type == "file") {
        v["size"] = e.Size;
        v["mtime_ms"] = e.MtimeMS;
        if (!e.SHA256.empty()) v["sha256"] = e.SHA256;
    }
    return v;
}

Result<Manifest> Walk(const std::vector<std::string>& roots, const std::string& root,
                      const Matcher* matcher, bool checksum, size_t limit, bool confined,
                      const async::Token& token) {
    auto dir = openRootUnder(roots, root, confined);
    if (!dir) return fail(dir.error());
    walker w{matcher, checksum, limit, token, {}, {}};
    if (auto ok = w.walk(std::move(*dir)); !ok) return fail(ok.error());
    return std::move(w.out);
}

}  // namespace corv::dirsync
