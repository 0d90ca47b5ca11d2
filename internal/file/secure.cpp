#include "file/secure.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "file/digest.hpp"
#include "file/file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace corv::file::detail {
namespace {

// The directory part and the last element of a relative name.
std::pair<std::string, std::string> splitRel(const std::string& rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {".", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The target `rel` under `dir`: never through a final link, never over an
// existing file unless `overwrite`, always into a new temporary file.
Result<secureTarget> createIn(std::shared_ptr<platform::Dir> dir, const std::string& path,
                              const std::string& rel, bool overwrite) {
    if (auto st = dir->stat(rel)) {
        if (st->kind == platform::FileKind::Link) return fail(unsafePath());
        if (!overwrite) return fail(platform::kAlreadyExists);
    } else if (!st.error().is(kNotExist)) {
        if (st.error().is(platform::kOutsideDirectory)) return fail(unsafePath());
        return fail(st.error());
    }
    auto [parent, name] = splitRel(rel);
    auto tmp = dir->createTemp(parent, "." + name + ".corvcp-");
    if (!tmp) return fail(tmp.error());
    return secureTarget{path, std::move(dir), rel, std::move(tmp->name), std::move(tmp->file)};
}

// A regular file `rel` under `dir`, examined without following a link.
Result<secureSource> openIn(const platform::Dir& dir, const std::string& path,
                            const std::string& rel) {
    auto st = dir.stat(rel);
    if (!st || st->kind != platform::FileKind::Regular) return fail(unsafePath());
    auto f = dir.openFile(rel);
    if (!f) return fail(f.error());
    return secureSource{path, std::move(*f)};
}

// A local path the user gave, made absolute and clean, as its directory and
// its last element.
struct localPath {
    std::string path, dir, name;
};

Result<localPath> splitLocal(const std::string& given) {
    if (given.empty() || given.find('\0') != std::string::npos) return fail(unsafePath());
    auto path = platform::absolutePath(given);
    if (!path) return fail(path.error());
    const auto sep = path->find_last_of(platform::pathSeparator() == '/' ? "/" : "/\\");
    std::string name = sep == std::string::npos ? *path : path->substr(sep + 1);
    // A root directory has no name to write or read as a file.
    if (name.empty() || name == "." || name == "..") return fail(unsafePath());
    return localPath{*path, platform::dirName(*path), std::move(name)};
}

// The name `rel` below the local directory `root`: the directory opened as
// the user named it, and `rel` left for the Dir to resolve, so that no link
// along it is followed.
struct localUnder {
    std::shared_ptr<platform::Dir> dir;
    std::string path, rel;
};

Result<localUnder> openUnder(const std::string& root, const std::string& rel) {
    if (rel.empty() || rel.find('\0') != std::string::npos || rel.starts_with('/'))
        return fail(unsafePath());
    const std::string name = splitRel(rel).second;
    if (name.empty() || name == "." || name == "..") return fail(unsafePath());
    auto abs = platform::absolutePath(root);
    if (!abs) return fail(abs.error());
    auto dir = platform::Dir::open(*abs);
    if (!dir) return fail(dir.error());
    std::string path = *abs;
    if (!path.ends_with(platform::pathSeparator())) path += platform::pathSeparator();
    for (char c : rel)
        path += c == '/' ? platform::pathSeparator() : c;
    return localUnder{std::make_shared<platform::Dir>(std::move(*dir)), platform::cleanPath(path),
                      rel};
}

}  // namespace

Error unsafePath() {
    return Error(kUnsafePath);
}

bool canonicalID(const std::string& id) {
    auto parsed = crypto::parseUUID(id);
    return parsed && crypto::formatUUID(*parsed) == id;
}

Result<fileStamp> readStamp(const protocol::Message& m) {
    auto mode = m.readInteger("mode", 0);
    if (!mode) return fail(mode.error());
    auto mtimeMs = m.readInteger("mtime_ms", 0);
    if (!mtimeMs) return fail(mtimeMs.error());
    return fileStamp{*mode, *mtimeMs};
}

std::string fingerprint(const platform::FileInfo& info) {
    return std::to_string(info.size) + ":" + std::to_string(info.mtimeNs) + ":" +
           std::to_string(info.mode);
}

Result<std::string> hashFile(platform::File& f, int64_t size, const async::Token& token) {
    if (auto st = f.rewind(); !st) return fail(st.error());
    auto sha = Sha256Of([&f](std::span<uint8_t> buf) { return f.read(buf); }, size, token);
    if (!sha) return sha;
    if (auto st = f.rewind(); !st) return fail(st.error());
    return sha;
}

std::string_view sendCode(const Error& e, const async::Token& token) {
    if (e.text().find("source_changed") != std::string::npos) return "source_changed";
    if (token.done()) return "cancelled";
    return "io_error";
}

Result<secureTarget> createSecureTarget(const std::vector<std::string>& roots,
                                        const std::string& path, bool overwrite) {
    auto rooted = RootedPath(roots, path);
    if (!rooted) return fail(rooted.error());
    // The root itself is no file to write.
    if (rooted->rel == ".") return fail(unsafePath());
    auto dir = platform::Dir::open(rooted->root);
    if (!dir) return fail(dir.error());
    return createIn(std::make_shared<platform::Dir>(std::move(*dir)), rooted->path, rooted->rel,
                    overwrite);
}

Result<secureTarget> createLocalTarget(const std::string& root, const std::string& path,
                                       bool overwrite) {
    if (!root.empty()) {
        auto under = openUnder(root, path);
        if (!under) return fail(under.error());
        return createIn(std::move(under->dir), under->path, under->rel, overwrite);
    }
    auto local = splitLocal(path);
    if (!local) return fail(local.error());
    auto dir = platform::Dir::open(local->dir);
    if (!dir) return fail(dir.error());
    return createIn(std::make_shared<platform::Dir>(std::move(*dir)), local->path, local->name,
                    overwrite);
}

Result<secureSource> openSecureSource(const std::vector<std::string>& roots,
                                      const std::string& given) {
    if (given.empty() || given.find('\0') != std::string::npos) return fail(unsafePath());
    auto path = platform::absolutePath(given);
    if (!path) return fail(path.error());
    auto rooted = RootedPath(roots, *path);
    if (!rooted) return fail(rooted.error());
    auto dir = platform::Dir::open(rooted->root);
    if (!dir) return fail(dir.error());
    return openIn(*dir, rooted->path, rooted->rel);
}

Result<secureSource> openLocalSource(const std::string& root, const std::string& given) {
    if (!root.empty()) {
        auto under = openUnder(root, given);
        if (!under) return fail(under.error().is(kNotExist) ? unsafePath() : under.error());
        return openIn(*under->dir, under->path, under->rel);
    }
    auto local = splitLocal(given);
    if (!local) return fail(local.error());
    auto dir = platform::Dir::open(local->dir);
    // A missing directory is as missing a file as any other.
    if (!dir) return fail(dir.error().is(kNotExist) ? unsafePath() : dir.error());
    return openIn(*dir, local->path, local->name);
}

}  // namespace corv::file::detail
