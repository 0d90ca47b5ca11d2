// Programs started with Win32: outputs, exit codes, the environment and the
// arguments as given, only the child's own handles inherited, the job that
// ends the whole tree, the console break, and a search that never takes a
// program from the working directory. The started program is
// corv_process_child.exe, built beside this test.

#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <set>

#include "platform/tests/processrun.hpp"
#include "platform/win32/win32.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

using namespace std::chrono_literals;
using namespace processtest;
using testsupport::TempDir;
using win32::fromWide;
using win32::toWide;

std::string child() {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(std::wstring(self, n)).parent_path() / "corv_process_child.exe")
        .string();
}

std::string envValue(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    return fromWide({buf, n});
}

// Wine runs these tests, and it differs from Windows in places; a case says where it makes
// allowance.
bool underWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// What the child needs of an environment to start on every system.
std::vector<std::string> minimalEnv() {
    return {"SystemRoot=" + envValue(L"SystemRoot")};
}

// Sets an environment variable of this process for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t buf[32768];
        DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
        if (n != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) saved_ = std::wstring(buf, n);
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

  private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text.substr(from, nl - from));
    return out;
}

bool sameName(const std::string& a, const std::string& b) {
    auto wa = toWide(a), wb = toWide(b);
    return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                  static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

TEST(Process, OutputsAndExitCodes) {
    struct Case {
        std::string out, err;
        uint32_t code;
    } cases[] = {
        {"out", "err", 0},
        {"", "only err", 3},
        {"caf\xc3\xa9", "", 255},
        // A status beyond int, as an unhandled exception leaves it.
        {"x", "y", 0xC0000005u},
    };
    for (const auto& c : cases) {
        auto r =
            runToEnd({{child(), "exit", c.out, c.err, std::to_string(c.code)}, "", minimalEnv()});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(static_cast<uint32_t>(r.status.code), c.code);
        EXPECT_EQ(r.status.signal, 0);
    }
}

TEST(Process, DirectoryAndNullInput) {
    TempDir dir;
    auto r = runToEnd({{child(), "cwd"}, dir.str(), minimalEnv()});
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(
        std::filesystem::equivalent(std::filesystem::path(toWide(lines(r.out)[0])), dir.path()))
        << r.out;
    EXPECT_EQ(runToEnd({{child(), "stdin"}, "", minimalEnv()}).out, "eof\n");
}

TEST(Process, EnvironmentIsPassedAsGiven) {
    const std::vector<std::string> env = {
        "ONLY=this",
        "Caf\xc3\xa9=\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
        "EQUALS=a=b",
        "EMPTY=",
        "SystemRoot=" + envValue(L"SystemRoot"),
    };
    ScopedEnv outside(L"CORV_PROCESS_OUTSIDE", L"1");
    auto r = runToEnd({{child(), "env"}, "", env});
    std::vector<std::string> got;
    for (const auto& l : lines(r.out)) {
        // Wine's loader adds its own variables to every process it starts.
        bool wines = l.rfind("WINE", 0) == 0 || l.rfind("SystemDrive=", 0) == 0;
        if (!(underWine() && wines)) got.push_back(l);
    }
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              std::multiset<std::string>(env.begin(), env.end()))
        << r.out;
    // The system keeps its block sorted by name; programs may rely on it.
    std::vector<std::string> sorted = got;
    std::ranges::sort(sorted, [](const std::string& a, const std::string& b) {
        auto wa = toWide(a.substr(0, a.find('='))), wb = toWide(b.substr(0, b.find('=')));
        return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                      static_cast<int>(wb.size()), TRUE) == CSTR_LESS_THAN;
    });
    EXPECT_EQ(got, sorted);
    // An empty environment is a valid one.
    EXPECT_EQ(runToEnd({{child(), "exit", "", "", "4"}, "", {}}).status.code, 4);
}

TEST(Process, AwkwardArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "tab\there",
        "quote\"inside",
        "\"",
        "\\\"",
        "trailing\\",
        "trailing space\\ ",
        "with space\\",
        "\\\\server\\share\\",
        "back\\\\\"quote",
        "a\\b c\\\\d",
        "new\nline",
        "caf\xc3\xa9 \xf0\x9f\x98\x80",
        "&|<>^%PATH%",
    };
    std::vector<std::string> argv = {child(), "argv"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runToEnd({argv, "", minimalEnv()});
    std::vector<std::string> got;
    for (const auto& l : lines(r.out))
        got.push_back(unhex(l));
    EXPECT_EQ(got, args) << r.out;
}

TEST(Process, BatchFilesGetTheirArgumentsOrARefusal) {
    TempDir dir;
    const std::string script = dir.file("echo-args.cmd", "@echo off\r\necho [%1][%2][%3]\r\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;  // what the script prints, or
        bool refused;     // cmd.exe would read the argument otherwise
    } cases[] = {
        // The script sees each argument as one, in the quotes that keep it.
        {{"a b", "x&y", "plain"}, "[\"a b\"][\"x&y\"][plain]\r\n", false},
        {{"", "trailing\\", "p|q<r>s^t"}, "[\"\"][trailing\\][\"p|q<r>s^t\"]\r\n", false},
        {{"a\"&echo injected&\""}, "", true},
        {{"%PATH%"}, "", true},
        {{"line\nbreak"}, "", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.refused) {
            auto p = Process::start({argv, "", minimalEnv()});
            ASSERT_FALSE(p) << c.args[0];
            EXPECT_NE(p.error().text().find("batch file"), std::string::npos) << p.error().text();
            continue;
        }
        EXPECT_EQ(runToEnd({argv, "", minimalEnv()}).out, c.out) << c.args[0];
    }
    // Found by its PATHEXT extension, and run as the file found even when the
    // working directory holds one of the same name.
    TempDir other;
    other.file("echo-args.cmd", "@echo wrong one\r\n");
    ScopedEnv path(L"PATH", toWide(dir.str()));
    ScopedEnv pathext(L"PATHEXT", L".CMD");
    EXPECT_EQ(runToEnd({{"echo-args", "z"}, other.str(), minimalEnv()}).out, "[z][][]\r\n");
}

TEST(Process, OnlyTheChildsOwnHandlesAreInherited) {
    // An inheritable pipe of this process that the child is told about: it
    // must not have it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(::CreatePipe(&r, &w, &inherit, 0));
    win32::Handle read(r), write(w);
    auto value = std::to_string(reinterpret_cast<uintptr_t>(w));
    auto c = runToEnd({{child(), "write-handle", value}, "", minimalEnv()});
    EXPECT_EQ(c.out, "no handle\n");
    write.reset();
    char buf[8];
    DWORD n = 0;
    EXPECT_FALSE(::ReadFile(read.get(), buf, sizeof buf, &n, nullptr) && n > 0)
        << "the child wrote to a handle it should not have";
}

TEST(Process, StartFailuresAreErrors) {
    TempDir dir;
    auto plain = dir.file("plain.exe", "not a program");
    struct Case {
        const char* what;
        ProcessSpec spec;
        const Kind* kind;
    } cases[] = {
        {"no program", {{}, "", {}}, nullptr},
        {"missing program", {{"corv-no-such-program"}, "", {}}, &kProgramNotFound},
        {"missing path", {{"C:\\nonexistent\\prog.exe"}, "", {}}, &kNotExist},
        {"missing directory", {{child(), "cwd"}, dir.str() + "\\gone", minimalEnv()}, nullptr},
        {"not a program", {{plain}, "", {}}, nullptr},
        {"zero byte in the environment",
         {{child(), "cwd"}, "", {std::string("A=b\0c", 5)}},
         nullptr},
    };
    for (auto& c : cases) {
        auto p = Process::start(c.spec);
        EXPECT_FALSE(p) << c.what;
        if (!p) {
            EXPECT_FALSE(p.error().text().empty()) << c.what;
            if (c.kind != nullptr) {
                EXPECT_TRUE(p.error().is(*c.kind)) << c.what << ": " << p.error().text();
            }
        }
    }
}

TEST(Process, LookPathNeverPicksTheWorkingDirectory) {
    TempDir dir;
    const std::string tool = dir.str() + "\\corv-tool.exe";
    std::filesystem::copy_file(child(), tool);
    std::filesystem::create_directories(dir.path() / "bin");
    const std::string inBin = dir.str() + "\\bin\\corv-bin-tool.exe";
    std::filesystem::copy_file(child(), inBin);
    const std::wstring system = toWide(envValue(L"SystemRoot")) + L"\\system32";

    struct Case {
        const char* what;
        std::wstring path, pathext;
        std::string name;
        std::string want;      // the file found, or
        const Kind* wantKind;  // the kind of the refusal
    } cases[] = {
        {"absolute element", L"C:\\nonexistent;" + toWide(dir.str()) + L"\\bin", L".COM;.EXE",
         "corv-bin-tool", inBin, nullptr},
        {"quoted element", L"\"" + toWide(dir.str()) + L"\\bin\"", L".EXE", "corv-bin-tool", inBin,
         nullptr},
        {"name with its extension", toWide(dir.str()) + L"\\bin", L".EXE", "corv-bin-tool.exe",
         inBin, nullptr},
        {"extension without a dot", toWide(dir.str()) + L"\\bin", L"EXE", "corv-bin-tool", inBin,
         nullptr},
        {"empty element", L";" + system, L".EXE", "corv-tool", "", &kProgramInWorkingDir},
        {"dot element", L".;" + system, L".EXE", "corv-tool", "", &kProgramInWorkingDir},
        {"relative element", L"bin", L".EXE", "corv-bin-tool", "", &kProgramInWorkingDir},
        {"root-relative element", toWide(dir.str()).substr(2) + L"\\bin", L".EXE", "corv-bin-tool",
         "", &kProgramInWorkingDir},
        {"working directory itself", system, L".EXE", "corv-tool", "", &kProgramInWorkingDir},
        {"extension not in PATHEXT", toWide(dir.str()) + L"\\bin", L".COM", "corv-bin-tool", "",
         &kProgramNotFound},
        {"nowhere", system, L".EXE", "corv-no-such-program", "", &kProgramNotFound},
        {"directory of the name", toWide(dir.str()), L".EXE", "bin", "", &kProgramNotFound},
        {"name with a separator", system, L".EXE", ".\\corv-tool", ".\\corv-tool.exe", nullptr},
        {"missing name with a separator", system, L".EXE", "sub\\none", "sub\\none", nullptr},
    };
    for (auto& c : cases) {
        ScopedEnv path(L"PATH", c.path);
        ScopedEnv pathext(L"PATHEXT", c.pathext);
        auto got = lookPath(c.name, dir.str());
        if (c.wantKind == nullptr) {
            EXPECT_TRUE(got) << c.what << ": " << got.error().text();
            // The extension is added as PATHEXT spells it; names ignore case.
            if (got) {
                EXPECT_TRUE(sameName(*got, c.want)) << c.what << ": " << *got;
            }
        } else {
            EXPECT_FALSE(got) << c.what << ": " << *got;
            if (!got) {
                EXPECT_TRUE(got.error().is(*c.wantKind)) << c.what << ": " << got.error().text();
            }
        }
    }

    ScopedEnv path(L"PATH", system);
    // The working directory of the program is never where its name is found;
    auto refused = Process::start({{"corv-tool", "cwd"}, dir.str(), minimalEnv()});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(kProgramInWorkingDir)) << refused.error().text();
    // a relative path with a separator is read from there, not from ours.
    auto r = runToEnd({{".\\corv-tool", "cwd"}, dir.str(), minimalEnv()});
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(
        std::filesystem::equivalent(std::filesystem::path(toWide(lines(r.out)[0])), dir.path()));
}

TEST(Process, InterruptReachesTheProgramsHandler) {
    auto p = Process::start({{child(), "break-exit", "7"}, "", minimalEnv()});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(firstLine(*p), "ready");
    auto ist = p->interrupt();
    if (!ist && underWine()) GTEST_SKIP() << "wine sent no console break: " << ist.error().text();
    ASSERT_TRUE(ist) << ist.error().text();
    auto st = waitEnd(*p);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 7);
    EXPECT_EQ(drain(*p, ProcessOutput::Stdout), "");
}

TEST(Process, KillEndsAProgramThatIgnoresTheInterrupt) {
    auto p = Process::start({{child(), "break-ignore"}, "", minimalEnv()});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(firstLine(*p), "ready");
    auto ist = p->interrupt();
    if (ist || !underWine()) {
        ASSERT_TRUE(ist) << ist.error().text();
        async::CancelSource brief(async::Token{}, 300ms);
        EXPECT_FALSE(p->wait(brief.token())) << "a program that ignores the break ended";
    }
    ASSERT_TRUE(p->kill());
    auto st = waitEnd(*p);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(drain(*p, ProcessOutput::Stdout), "");
    EXPECT_TRUE(p->kill()) << "killing an ended program again is no error";
}

// Starts a program with a child of its own, and opens that child.
std::pair<Process, win32::Handle> startTree() {
    auto p = Process::start({{child(), "tree"}, "", minimalEnv()});
    EXPECT_TRUE(p) << p.error().text();
    auto pid = static_cast<DWORD>(std::stoul(firstLine(*p)));
    win32::Handle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    EXPECT_TRUE(grandchild.valid());
    return {std::move(*p), std::move(grandchild)};
}

TEST(Process, TheJobEndsTheWholeTree) {
    {
        auto [p, grandchild] = startTree();
        ASSERT_TRUE(p.kill());
        ASSERT_TRUE(waitEnd(p));
        EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 20000), WAIT_OBJECT_0);
        // Every writer of the pipe is gone, the grandchild included.
        EXPECT_EQ(drain(p, ProcessOutput::Stdout), "");
    }
    win32::Handle left;
    {
        auto [p, grandchild] = startTree();
        left = std::move(grandchild);
    }  // destroying the object ends what is left
    EXPECT_EQ(::WaitForSingleObject(left.get(), 20000), WAIT_OBJECT_0);
}

TEST(Process, ReadsAndWaitsEndWithTheirToken) {
    auto p = Process::start({{child(), "linger"}, "", minimalEnv()});
    ASSERT_TRUE(p) << p.error().text();
    expectTokensEndReadsAndWaits(*p);
}

TEST(Process, EnvironmentListsThisProcesssVariables) {
    ScopedEnv env(L"CORV_PROCESS_TEST", L"a=b");
    auto all = environment();
    EXPECT_NE(std::find(all.begin(), all.end(), "CORV_PROCESS_TEST=a=b"), all.end());
    for (const auto& e : all)
        EXPECT_NE(e.rfind('=', 0), 0u) << "a hidden per-drive entry: " << e;
    EXPECT_TRUE(sameEnvName("PATH", "Path"));
    EXPECT_TRUE(sameEnvName("CAF\xc3\x89", "caf\xc3\xa9"));
    EXPECT_FALSE(sameEnvName("PATH", "PATHEXT"));
    EXPECT_FALSE(sameEnvName("PATH", ""));
}

}  // namespace
}  // namespace corv::platform
