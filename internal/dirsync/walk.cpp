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

Result<std::string> hashIn(const platform::Dir& dir, const std::string& name) {
    auto f = dir.openFile(name);
    if (!f) return fail(f.error());
    crypto::Sha256 digest;
    std::vector<uint8_t> buf(kHashBuffer);
    for (;;) {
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
    Manifest out;

    bool excluded(const std::string& rel, bool isDir) const {
        return matcher != nullptr && matcher->Match(rel, isDir);
    }

    Status full() const {
        if (out.Entries.size() >= limit) return fail(kTooManyEntries);
        return {};
    }

    // Walks `dir`, the level `depth` (the root is 0) at `prefix`; a level
    // that is not held opens itself again as `fromAnchor` below `anchor`.
    Status walkDir(platform::Dir dir, const std::string& prefix, size_t depth,
                   const platform::Dir* anchor, const std::string& fromAnchor) {
        auto names = dir.list(".");
        if (!names) return fail(names.error());
        std::ranges::sort(*names);
        const bool held = depth < kHeldLevels;
        std::optional<platform::Dir> open(std::move(dir));
        for (const auto& name : *names) {
            if (name == "." || name == "..") continue;
            const std::string rel = prefix.empty() ? name : prefix + "/" + name;
            if (auto why = unsyncable(rel); !why.empty()) {
                out.Skipped.push_back({rel, std::string(why)});
                continue;
            }
            if (!open) {
                auto again = anchor->openDir(fromAnchor);
                if (!again) return fail(again.error());
                open.emplace(std::move(*again));
            }
            const platform::Dir& here = *open;
            auto st = here.stat(name);
            if (!st) {
                out.Skipped.push_back({rel, "unreadable"});
                continue;
            }
            switch (st->kind) {
                case platform::FileKind::Link:
                    out.Skipped.push_back({rel, "symlink"});
                    break;
                case platform::FileKind::Directory: {
                    if (excluded(rel, true)) break;
                    if (auto ok = full(); !ok) return ok;
                    out.Entries.push_back({rel, "dir", 0, 0, st->mode & 0777, ""});
                    auto sub = here.openDir(name);
                    if (!sub) {
                        out.Skipped.push_back({rel, "unreadable"});
                        break;
                    }
                    const platform::Dir* subAnchor = held ? &here : anchor;
                    const std::string subFrom = held ? name : fromAnchor + "/" + name;
                    if (!held) open.reset();
                    if (auto ok = walkDir(std::move(*sub), rel, depth + 1, subAnchor, subFrom); !ok)
                        return ok;
                    break;
                }
                case platform::FileKind::Other:
                    out.Skipped.push_back({rel, "special"});
                    break;
                case platform::FileKind::Regular: {
                    if (excluded(rel, false)) break;
                    if (auto ok = full(); !ok) return ok;
                    Entry e{rel, "file", st->size, st->mtimeNs / 1'000'000, st->mode & 0777, ""};
                    if (checksum) {
                        auto sum = hashIn(here, name);
                        if (!sum) {
                            out.Skipped.push_back({rel, "unreadable"});
                            break;
                        }
                        e.SHA256 = std::move(*sum);
                    }
                    out.Entries.push_back(std::move(e));
                    break;
                }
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
                      const Matcher* matcher, bool checksum, size_t limit, bool confined) {
    auto dir = openRootUnder(roots, root, confined);
    if (!dir) return fail(dir.error());
    walker w{matcher, checksum, limit, {}};
    if (auto ok = w.walkDir(std::move(*dir), "", 0, nullptr, ""); !ok) return fail(ok.error());
    return std::move(w.out);
}

}  // namespace corv::dirsync
