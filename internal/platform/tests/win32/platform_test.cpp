// The process-wide calls on Windows: the environment as UTF-8, the user's
// directories, this machine's and program's names, console control events
// and pipe endpoints.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/console.hpp"
#include "platform/win32/win32.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvGuard;

TEST(Env, RoundTripsUtf8AndTellsEmptyFromUnset) {
    EnvGuard env;
    const std::string name = "CORV_TEST_\xc3\x9c";                          // Ü
    const std::string value = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";  // café € 😀
    env.set(name, value);
    EXPECT_EQ(lookupEnv(name), std::optional<std::string>(value));
    // The system sees the same text in UTF-16.
    wchar_t buf[64] = {};
    ASSERT_GT(::GetEnvironmentVariableW(win32::toWide(name).c_str(), buf, 64), 0u);
    EXPECT_EQ(win32::fromWide(buf), value);
    // Longer than any first guess of a buffer.
    const std::string longValue(5000, 'x');
    env.set(name, longValue);
    EXPECT_EQ(getEnv(name), longValue);
    env.set(name, "");
    EXPECT_EQ(lookupEnv(name), std::optional<std::string>(""));
    env.set(name, std::nullopt);
    EXPECT_EQ(lookupEnv(name), std::nullopt);
    EXPECT_TRUE(unsetEnv(name)) << "removing an unset variable is no error";
}

TEST(Env, RefusesNamesNoVariableCanHave) {
    for (const std::string& bad : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
        EXPECT_FALSE(setEnv(bad, "x")) << bad;
        EXPECT_FALSE(unsetEnv(bad)) << bad;
        EXPECT_EQ(lookupEnv(bad), std::nullopt) << bad;
    }
    EXPECT_FALSE(setEnv("CORV_TEST_NUL", std::string("a\0b", 3)));
    EXPECT_EQ(lookupEnv("CORV_TEST_NUL"), std::nullopt);
}

TEST(UserDirectories, ComeFromAppDataAndUserProfile) {
    EnvGuard env;
    env.set("APPDATA", "C:\\Users\\\xc3\xa5sa\\AppData\\Roaming");
    env.set("USERPROFILE", "C:\\Users\\\xc3\xa5sa");
    EXPECT_EQ(*userConfigDir(), "C:\\Users\\\xc3\xa5sa\\AppData\\Roaming");
    EXPECT_EQ(*homeDirectory(), "C:\\Users\\\xc3\xa5sa");
    for (const std::optional<std::string>& missing :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        env.set("APPDATA", missing);
        env.set("USERPROFILE", missing);
        auto config = userConfigDir();
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().text(), "%AppData% is not defined");
        auto home = homeDirectory();
        ASSERT_FALSE(home);
        EXPECT_EQ(home.error().text(), "%USERPROFILE% is not defined");
    }
}

TEST(Names, HostAndExecutable) {
    auto host = hostName();
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_FALSE(host->empty());
    EXPECT_EQ(host->find('\0'), std::string::npos);
    auto exe = executablePath();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_platform_test.exe");
    EXPECT_TRUE(std::filesystem::exists(*exe)) << *exe;
}

TEST(LocalPipeEndpoint, APipePathIsThePipeItself) {
    EXPECT_EQ(*localPipeEndpoint("\\\\.\\pipe\\corvane-bob"), "\\\\.\\pipe\\corvane-bob");
    EXPECT_EQ(*localPipeEndpoint("\\\\.\\PIPE\\corvane-bob"), "\\\\.\\PIPE\\corvane-bob");
    // A separator would lead the name elsewhere once the system resolves it.
    for (const char* bad :
         {"\\\\.\\pipe\\", "\\\\.\\pipe\\a\\b", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\.."}) {
        auto r = localPipeEndpoint(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), std::string("invalid pipe name ") + bad);
    }
    // Only named pipes serve the tools on Windows.
    auto other = localPipeEndpoint("C:\\custom");
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().text().find("C:\\custom"), std::string::npos) << other.error().text();
}

// Control events reach a process only through a console; these cases run
// where the test has one (under wine: on a terminal).
TEST(OnConsole, InterruptCancelsTheTokenAndLeavesTheProcessRunning) {
    if (!isConsole(standardInput())) {
        // The run on a terminal must not pass by skipping.
        if (lookupEnv("CORV_REQUIRE_CONSOLE")) GTEST_FAIL() << "no console";
        GTEST_SKIP() << "no console";
    }
    for (auto hangUp : {SignalCapture::HangUp::Capture, SignalCapture::HangUp::Leave}) {
        SignalCapture capture(hangUp);
        EXPECT_FALSE(capture.token().done());
        ASSERT_NE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0), 0);
        EXPECT_TRUE(capture.token().waitFor(5s));
    }
    // Two live captures both see one event.
    SignalCapture outer, inner;
    ASSERT_NE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0), 0);
    EXPECT_TRUE(inner.token().waitFor(5s));
    EXPECT_TRUE(outer.token().waitFor(5s));
}

}  // namespace
}  // namespace corv::platform
