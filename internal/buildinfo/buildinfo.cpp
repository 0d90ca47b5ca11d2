#include "buildinfo/buildinfo.hpp"

#include <mutex>
#include <vector>

#include "crypto/crypto.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace corv::buildinfo {

namespace recorded {
extern const char* const kRevision;
extern const char* const kCommitTime;
extern const char* const kModified;
}  // namespace recorded

namespace {

std::string toolchain() {
#if defined(__clang__)
    return __VERSION__;  // already names the compiler, e.g. "Debian Clang 14.0.6"
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#else
    return "unknown compiler";
#endif
}

constexpr const char* targetPlatform() {
#if defined(_WIN32)
#define CORV_OS "windows"
#elif defined(__APPLE__)
#define CORV_OS "darwin"
#elif defined(__linux__)
#define CORV_OS "linux"
#else
#define CORV_OS "unknown"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define CORV_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define CORV_ARCH "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define CORV_ARCH "386"
#else
#define CORV_ARCH "unknown"
#endif
    return CORV_OS "/" CORV_ARCH;
}

Identity load() {
    Identity id;
    id.version = kVersion;
    id.revision = recorded::kRevision;
    id.commitTime = recorded::kCommitTime;
    id.modified = std::string_view(recorded::kModified) == "true";
    id.toolchain = toolchain();
    id.platform = targetPlatform();
    auto exe = platform::executablePath();
    id.selfHash = exe ? hashFile(*exe) : "unavailable";
    return id;
}

}  // namespace

std::string hashFile(const std::string& path) {
    auto f = platform::FileReader::open(path);
    if (!f) return "unavailable";
    crypto::Sha256 h;
    std::vector<char> buf(1 << 16);
    for (;;) {
        auto n = f->read(buf);
        if (!n) return "unavailable";
        if (*n == 0) break;
        h.update(std::string_view(buf.data(), *n));
    }
    return crypto::hexEncode(h.finish());
}

const Identity& current() {
    static const Identity id = load();
    return id;
}

std::string shortOf(const Identity& id) {
    std::string list;
    if (!id.revision.empty()) {
        list = "git " + id.revision.substr(0, 7);
        if (id.modified) list += " dirty";
        list += ", ";
    }
    list += id.toolchain + ", " + id.platform;
    return id.version + " (" + list + ") sha256=" + id.selfHash.substr(0, 16);
}

std::string fullOf(const Identity& id) {
    std::string out = shortOf(id);
    if (!id.commitTime.empty()) out += "\ncommitted " + id.commitTime;
    out += "\nsha256    " + id.selfHash;
    return out;
}

std::string Short() {
    return shortOf(current());
}
std::string Full() {
    return fullOf(current());
}

}  // namespace corv::buildinfo
