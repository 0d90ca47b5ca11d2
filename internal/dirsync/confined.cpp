// The file operations of a sync under a root it must never leave.

#include "dirsync/dirsync.hpp"
#include "dirsync/root.hpp"
#include "file/file.hpp"
#include "platform/pathrules.hpp"
#include "platform/paths.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::dirsync {

namespace {

// Some element along the way is no directory.
Error notADirectory(std::string_view rel) {
    return Error(platform::kPathNotFound, "open " + std::string(rel) + ": not a directory");
}

}  // namespace

Result<platform::Dir> openRootUnder(const std::vector<std::string>& roots, const std::string& path,
                                    bool confined) {
    if (!confined) {
        auto abs = platform::absolutePath(path);
        if (!abs) return fail(abs.error());
        return platform::Dir::open(*abs);
    }
    if (path.empty() || path.find('\0') != std::string::npos || !platform::isAbsolutePath(path))
        return fail(file::kUnsafePath);
    const std::string clean = platform::cleanPath(path);
    for (const auto& root : roots) {
        std::string cleanRoot = platform::cleanPath(root);
        if (textfmt::equalFold(clean, cleanRoot)) return platform::Dir::open(cleanRoot);
    }
    auto rooted = file::RootedPath(roots, clean);
    if (!rooted) return fail(rooted.error());
    auto dir = platform::Dir::open(rooted->root);
    if (!dir) return fail(dir.error());
    if (rooted->rel == "." || rooted->rel.empty()) return dir;
    std::string_view rest = rooted->rel;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        auto st = dir->stat(name);
        if (!st) return fail(st.error());
        if (st->kind == platform::FileKind::Link) return fail(file::kUnsafePath);
        if (st->kind != platform::FileKind::Directory) return fail(notADirectory(name));
        auto next = dir->openDir(name);
        if (!next) return fail(next.error());
        dir = std::move(next);
    }
    return dir;
}

Status EnsureRoot(const std::vector<std::string>& roots, const std::string& root, bool confined) {
    auto dir = openRootUnder(roots, root, confined);
    if (dir) return {};
    if (!dir.error().is(kNotExist)) return fail(dir.error());
    auto abs = platform::absolutePath(root);
    if (!abs) return fail(abs.error());
    const std::string clean = platform::cleanPath(*abs);
    // A root ("/", "C:\", a share) has no parent to make it in.
    auto split = platform::splitLastElement(clean);
    if (!split) return fail(dir.error());
    const auto& [parentPath, name] = *split;
    // Unconfined, the parent must simply exist; confined, it must lie in a
    // root as well.
    auto parent =
        confined ? openRootUnder(roots, parentPath, true) : platform::Dir::open(parentPath);
    if (!parent) return fail(parent.error());
    if (auto made = parent->mkdir(name, 0755); !made) {
        if (!isNotEmpty(made.error())) return fail(made.error());
        // Someone made it meanwhile: it must still be a directory.
        auto st = parent->stat(name);
        if (!st) return fail(st.error());
        if (st->kind == platform::FileKind::Link) return fail(file::kUnsafePath);
        if (st->kind != platform::FileKind::Directory) return fail(notADirectory(name));
    }
    return {};
}

Status MkdirUnder(const std::vector<std::string>& roots, const std::string& root,
                  std::string_view rel, uint32_t mode, bool confined) {
    auto dir = openRootUnder(roots, root, confined);
    if (!dir) return fail(dir.error());
    auto made = dir->mkdir(rel, mode & file::kPeerModeMask);
    if (made || !isNotEmpty(made.error())) return made;
    auto st = dir->stat(rel);
    if (!st) return fail(st.error());
    if (st->kind == platform::FileKind::Link) return fail(file::kUnsafePath);
    if (st->kind != platform::FileKind::Directory) return fail(notADirectory(rel));
    return {};
}

Status RemoveUnder(const std::vector<std::string>& roots, const std::string& root,
                   std::string_view rel, bool confined) {
    auto dir = openRootUnder(roots, root, confined);
    if (!dir) return fail(dir.error());
    auto st = dir->stat(rel);
    if (!st) return fail(st.error());
    if (st->kind == platform::FileKind::Link) return fail(file::kUnsafePath);
    return dir->remove(rel);
}

Result<PathState> StatUnder(const std::vector<std::string>& roots, const std::string& root,
                            std::string_view rel, bool confined) {
    auto dir = openRootUnder(roots, root, confined);
    if (!dir) return fail(dir.error());
    auto st = dir->stat(rel);
    if (!st) {
        if (st.error().is(kNotExist)) return PathState{};
        return fail(st.error());
    }
    return PathState{true, st->kind == platform::FileKind::Directory,
                     st->kind == platform::FileKind::Link};
}

}  // namespace corv::dirsync
