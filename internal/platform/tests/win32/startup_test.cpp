// A program's start on Win32: its arguments in UTF-8 whatever the ANSI code
// page, and standard streams that pass bytes through. Each case runs this
// test program again as a child (the disabled Child case) and looks at what
// it got.

#include "platform/startup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/win32/win32.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

constexpr wchar_t kRole[] = L"CORV_STARTUP_ROLE";
constexpr wchar_t kOut[] = L"CORV_STARTUP_OUT";

std::wstring envOf(const wchar_t* name) {
    wchar_t buf[1024];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 1024);
    return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the child wrote between "<<" and ">>", so that the test framework's
// own lines around it do not count.
std::string marked(const std::string& text) {
    const auto from = text.find("<<");
    const auto to = text.rfind(">>");
    if (from == std::string::npos || to == std::string::npos || to < from) return "(no marks)";
    return text.substr(from + 2, to - from - 2);
}

struct ChildResult {
    DWORD exitCode = 0;
    std::string out, err;
};

// Runs this program as the child with `role` and `tail` after the test
// filter on its command line, its standard output and error in files.
ChildResult runChild(const testsupport::TempDir& dir, const std::wstring& role,
                     const std::wstring& tail) {
    wchar_t self[MAX_PATH];
    const DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_GT(len, 0u);
    std::wstring cmd =
        L"\"" + std::wstring(self, len) +
        L"\" --gtest_also_run_disabled_tests --gtest_filter=Startup.DISABLED_Child " + tail;

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto outPath = dir.path() / "out", errPath = dir.path() / "err";
    win32::Handle out(::CreateFileW(outPath.wstring().c_str(), GENERIC_WRITE, 0, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    win32::Handle err(::CreateFileW(errPath.wstring().c_str(), GENERIC_WRITE, 0, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(out.valid() && err.valid());

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    PROCESS_INFORMATION pi{};
    ::SetEnvironmentVariableW(kRole, role.c_str());
    ::SetEnvironmentVariableW(kOut, (dir.path() / "args").wstring().c_str());
    const BOOL made = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                       nullptr, &si, &pi);
    ::SetEnvironmentVariableW(kRole, nullptr);
    ::SetEnvironmentVariableW(kOut, nullptr);
    ChildResult r;
    if (!made) {
        ADD_FAILURE() << "CreateProcessW: " << win32::errorText(::GetLastError());
        r.exitCode = 255;
        return r;
    }
    win32::Handle process(pi.hProcess), thread(pi.hThread);
    out.reset();
    err.reset();
    // A hung child fails the test instead of hanging it.
    if (::WaitForSingleObject(process.get(), 60'000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 255);
        ADD_FAILURE() << "the child did not finish";
    }
    ::GetExitCodeProcess(process.get(), &r.exitCode);
    r.out = readAll(outPath);
    r.err = readAll(errPath);
    return r;
}

// The child's side: does what the role says and leaves it to the parent to
// judge. Disabled, so that only the cases below run it.
TEST(Startup, DISABLED_Child) {
    const std::wstring role = envOf(kRole);
    if (role.empty()) GTEST_SKIP() << "run by the other cases only";
    if (role == L"args") {
        std::ofstream out(std::filesystem::path(envOf(kOut)), std::ios::binary);
        for (const auto& a : arguments(__argc, __argv))
            out << a << '\n';
    } else if (role == L"binary") {
        BinaryOutput binary;
        std::cout << "<<one\ntwo\n>>" << std::flush;
        std::fputs("<<three\n>>", stderr);
        std::fflush(stderr);
    }
}

TEST(Startup, ArgumentsArriveAsUtf8) {
    testsupport::TempDir dir;
    // "café" and "日本" (the latter outside any Western ANSI page), with the
    // quoting rules of a Windows command line.
    auto child = runChild(dir, L"args", L"\"with space\" caf\u00e9 \u65e5\u672c \"q\\\"x\" \"\"");
    EXPECT_EQ(child.exitCode, 0u) << child.out << child.err;
    std::vector<std::string> got;
    std::istringstream lines(readAll(dir.path() / "args"));
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_TRUE(got[0].ends_with("platform_startup_test.exe")) << got[0];
    const std::vector<std::string> want = {"--gtest_also_run_disabled_tests",
                                           "--gtest_filter=Startup.DISABLED_Child",
                                           "with space",
                                           "caf\xc3\xa9",
                                           "\xe6\x97\xa5\xe6\x9c\xac",
                                           "q\"x",
                                           ""};
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
}

TEST(Startup, BinaryOutputKeepsLineFeedsAsTheyAre) {
    testsupport::TempDir dir;
    auto child = runChild(dir, L"binary", L"");
    EXPECT_EQ(child.exitCode, 0u) << child.out << child.err;
    EXPECT_EQ(marked(child.out), "one\ntwo\n");
    EXPECT_EQ(marked(child.err), "three\n");
}

}  // namespace
}  // namespace corv::platform
