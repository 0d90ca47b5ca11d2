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

TEST(SignalCapture, CanLeaveTheHangUpAlone) {
    SignalCapture capture(SignalCapture::HangUp::Leave);
    struct sigaction hup {
    }, intr{};
    ::sigaction(SIGHUP, nullptr, &hup);
    ::sigaction(SIGINT, nullptr, &intr);
    EXPECT_EQ(hup.sa_handler, SIG_DFL);
    EXPECT_NE(intr.sa_handler, SIG_DFL);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(capture.token().waitFor(5s));
}

TEST(SystemError, GoStyleTextAndKind) {
    Error e = systemError("open", "/nope", ENOENT);
    EXPECT_EQ(e.text(), "open /nope: no such file or directory");
    EXPECT_TRUE(e.is(kNotExist));
    EXPECT_FALSE(systemError("open", "/x", EACCES).is(kNotExist));
}

}  // namespace
}  // namespace corv::platform
