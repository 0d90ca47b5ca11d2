#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::EnvGuard;
using testsupport::TempDir;

TEST(Env, LookupDistinguishesUnsetFromEmpty) {
    EnvGuard env;
    env.set("CORV_TEST_VAR", "");
    EXPECT_EQ(lookupEnv("CORV_TEST_VAR"), std::optional<std::string>(""));
    env.set("CORV_TEST_VAR", std::nullopt);
    EXPECT_EQ(lookupEnv("CORV_TEST_VAR"), std::nullopt);
    EXPECT_EQ(getEnv("CORV_TEST_VAR"), "");
}

TEST(UserConfigDir, XdgThenHomeThenError) {
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", "/xdg/conf");
    env.set("HOME", "/home/ann");
    EXPECT_EQ(*userConfigDir(), "/xdg/conf");
    env.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(*userConfigDir(), "/home/ann/.config");
    env.set("HOME", std::nullopt);
    auto r = userConfigDir();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("$HOME"), std::string::npos);
}

TEST(ExecutablePath, NamesThisTestProgram) {
    auto p = executablePath();
    ASSERT_TRUE(p);
    EXPECT_EQ(fs::path(*p).filename(), "platform_test");
}

TEST(SignalCapture, SignalCancelsTokenAndReleaseRestoresDefault) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        {
            SignalCapture capture;
            EXPECT_FALSE(capture.token().done());
            ASSERT_EQ(::raise(sig), 0);
            EXPECT_TRUE(capture.token().waitFor(5s)) << sig;
        }
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
    }
}

TEST(PipeSocketPath, MapsPipeNamesIntoPrivateDirectory) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    auto p = pipeSocketPath("\\\\.\\pipe\\corvane-bob");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (tmp.path() / "corvane" / "corvane-bob").string());
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "corvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Paths that are not pipe paths are used as given.
    EXPECT_EQ(*pipeSocketPath("/run/custom.sock"), "/run/custom.sock");
    EXPECT_FALSE(pipeSocketPath("\\\\.\\pipe\\a/b"));
}

TEST(PipeSocketPath, FallsBackToTmpPerUid) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    auto dir = socketDirectory();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, "/tmp/corvane-" + std::to_string(::geteuid()));
}

TEST(PipeSocketPath, RefusesUnsafeDirectories) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    fs::path dir = tmp.path() / "corvane";

    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
    auto r = socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("symbolic link"), std::string::npos);
    fs::remove(dir);

    std::ofstream(dir) << "x";
    r = socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("not a directory"), std::string::npos);
    fs::remove(dir);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    r = socketDirectory();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("owned by another user"), std::string::npos);
}

TEST(SystemError, GoStyleTextAndKind) {
    Error e = systemError("open", "/nope", ENOENT);
    EXPECT_EQ(e.text(), "open /nope: no such file or directory");
    EXPECT_TRUE(e.is(kNotExist));
    EXPECT_FALSE(systemError("open", "/x", EACCES).is(kNotExist));
}

}  // namespace
}  // namespace corv::platform
