#include "platform/posix/localpipe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/platform.hpp"

namespace corv::platform {

namespace posix {
namespace {

// "\\.\pipe\" in any letter case, as Win32 matches it.
bool isPipePath(std::string_view path) {
    return path.size() >= kPipePrefix.size() &&
           std::equal(kPipePrefix.begin(), kPipePrefix.end(), path.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string modeText(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
}

// Whoever owns the directory of a socket can put another socket in its place.
Status ownedByMe(const std::string& dir, const struct stat& st) {
    if (st.st_uid != ::geteuid())
        return fail("socket directory " + dir + " is owned by another user (uid " +
                    std::to_string(st.st_uid) + ")");
    return {};
}

Status ensurePrivateDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the directory is new and ours.
        if (::chmod(dir.c_str(), 0700) != 0) return fail(systemError("chmod", dir, errno));
    } else if (errno != EEXIST) {
        return fail(systemError("mkdir", dir, errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(systemError("lstat", dir, errno));
    if (S_ISLNK(st.st_mode)) return fail("socket directory " + dir + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail("socket directory " + dir + " is not a directory");
    if (auto mine = ownedByMe(dir, st); !mine) return mine;
    // Group or other bits would let someone else reach the sockets; whoever
    // widened them did it on purpose, so they are reported, not reset.
    if ((st.st_mode & 07777) != 0700)
        return fail("socket directory " + dir + " has mode " + modeText(st) + ", want 0700");
    return {};
}

// The directory that holds a socket path of the user's choosing: the
// user's own, and nobody else may write to it, or another user could
// remove the socket and stand in for it. The directory is the user's to
// choose, so it may be reached through a link and others may read it.
Status checkSocketHolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(systemError("socket directory", dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail("socket directory " + dir + " is not a directory");
    if (auto mine = ownedByMe(dir, st); !mine) return mine;
    if ((st.st_mode & 022) != 0)
        return fail("socket directory " + dir + " has mode " + modeText(st) +
                    ": its group or others may write to it");
    return {};
}

}  // namespace

Result<std::string> socketDirectory() {
    std::string runtime = getEnv("XDG_RUNTIME_DIR");
    std::string dir = !runtime.empty() && runtime[0] == '/'
                          ? runtime + "/corvane"
                          : "/tmp/corvane-" + std::to_string(::geteuid());
    if (auto ok = ensurePrivateDir(dir); !ok) return fail(ok.error());
    return dir;
}

Result<std::string> listenEndpoint(std::string_view pipePath) {
    auto endpoint = localPipeEndpoint(pipePath);
    if (!endpoint) return fail(endpoint.error());
    // A pipe name is in the private directory already; a socket path of the
    // user's own is checked here.
    if (!isPipePath(pipePath)) {
        if (auto ok = checkSocketHolder(*endpoint); !ok) return fail(ok.error());
    }
    return endpoint;
}

}  // namespace posix

Result<std::string> localPipeEndpoint(std::string_view pipePath) {
    if (!posix::isPipePath(pipePath)) return std::string(pipePath);
    std::string_view name = pipePath.substr(kPipePrefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return fail("invalid pipe name " + std::string(pipePath));
    auto dir = posix::socketDirectory();
    if (!dir) return fail(dir.error());
    return *dir + "/" + std::string(name);
}

}  // namespace corv::platform
