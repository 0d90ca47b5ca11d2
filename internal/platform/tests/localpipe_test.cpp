// Pipe paths on POSIX: Unix-domain sockets in a directory of this user's own.

#include "platform/posix/localpipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;

using testsupport::EnvGuard;
using testsupport::TempDir;

TEST(LocalPipeEndpoint, MapsPipeNamesIntoPrivateDirectory) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    auto p = localPipeEndpoint("\\\\.\\pipe\\corvane-bob");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (tmp.path() / "corvane" / "corvane-bob").string());
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "corvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Paths that are not pipe paths are used as given.
    EXPECT_EQ(*localPipeEndpoint("/run/custom.sock"), "/run/custom.sock");
    EXPECT_FALSE(localPipeEndpoint("\\\\.\\pipe\\a/b"));
}

TEST(SocketDirectory, FallsBackToTmpPerUid) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    auto dir = posix::socketDirectory();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, "/tmp/corvane-" + std::to_string(::geteuid()));
}

TEST(SocketDirectory, RefusesUnsafeDirectories) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    fs::path dir = tmp.path() / "corvane";

    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
    auto r = posix::socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("symbolic link"), std::string::npos);
    fs::remove(dir);

    std::ofstream(dir) << "x";
    r = posix::socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("not a directory"), std::string::npos);
    fs::remove(dir);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    r = posix::socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("owned by another user"), std::string::npos);
}

}  // namespace
}  // namespace corv::platform
