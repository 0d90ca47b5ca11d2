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
    if (st.st_uid != ::geteuid())
        return fail("socket directory " + dir + " is owned by another user (uid " +
                    std::to_string(st.st_uid) + ")");
    // Group or other bits would let someone else reach the sockets; whoever
    // widened them did it on purpose, so they are reported, not reset.
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail("socket directory " + dir + " has mode " + mode + ", want 0700");
    }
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

}  // namespace posix

Result<std::string> localPipeEndpoint(std::string_view pipePath) {
    // The prefix is matched without regard to case, as Win32 does.
    const bool isPipe =
        pipePath.size() >= kPipePrefix.size() &&
        std::equal(kPipePrefix.begin(), kPipePrefix.end(), pipePath.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
    if (!isPipe) return std::string(pipePath);
    std::string_view name = pipePath.substr(kPipePrefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return fail("invalid pipe name " + std::string(pipePath));
    auto dir = posix::socketDirectory();
    if (!dir) return fail(dir.error());
    return *dir + "/" + std::string(name);
}

}  // namespace corv::platform
