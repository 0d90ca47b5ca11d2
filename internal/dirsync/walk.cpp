// The walk: the manifest of a tree, depth-first in byte order, that never
// follows a link.

#include <algorithm>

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

struct walker {
    const Matcher* matcher;
    bool checksum;
    size_t limit;
    async::Token token;  // a huge tree or file must not hold a run past its end
    Manifest out;

    bool excluded(const std::string& rel, bool isDir) const {
        return matcher != nullptr && matcher->Match(rel, isDir);
    }

    Status full() const {
        if (out.Entries.size() >= limit) return fail(kTooManyEntries);
        return {};
    }

    Status walkDir(const platform::Dir& dir, const std::string& prefix) {
        if (token.done()) return fail(async::tokenError(token));
        auto names = dir.list(".");
        if (!names) return fail(names.error());
        std::ranges::sort(*names);
        for (const auto& name : *names) {
            if (name == "." || name == "..") continue;
            if (token.done()) return fail(async::tokenError(token));
            const std::string rel = prefix.empty() ? name : prefix + "/" + name;
            auto st = dir.stat(name);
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
                    auto sub = dir.openDir(name);
                    if (!sub) {
                        out.Skipped.push_back({rel, "unreadable"});
                        break;
                    }
                    if (auto ok = walkDir(*sub, rel); !ok) return ok;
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
                        auto sum = hashIn(dir, name, token);
                        if (!sum && token.done()) return fail(sum.error());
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
                      const Matcher* matcher, bool checksum, size_t limit, bool confined,
                      const async::Token& token) {
    auto dir = openRootUnder(roots, root, confined);
    if (!dir) return fail(dir.error());
    walker w{matcher, checksum, limit, token, {}};
    if (auto ok = w.walkDir(*dir, ""); !ok) return fail(ok.error());
    return std::move(w.out);
}

}  // namespace corv::dirsync
