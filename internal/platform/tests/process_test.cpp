#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/platform.hpp"
#include "platform/tests/processrun.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

using namespace std::chrono_literals;
using namespace processtest;
using testsupport::TempDir;

std::vector<std::string> pathEnv() {
    return {"PATH=" + getEnv("PATH")};
}

TEST(Process, OutputsExitCodeEnvironmentAndDirectory) {
    TempDir dir;
    auto canonical = std::filesystem::canonical(dir.path()).string();
    auto c = runToEnd({{"sh", "-c", "echo out; echo err >&2; pwd; env | sort; exit 3"},
                       canonical,
                       {"ONLY=this", "PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(c.status.exited);
    EXPECT_EQ(c.status.code, 3);
    EXPECT_EQ(c.err, "err\n");
    // dash adds PWD itself; nothing of this process's environment arrives.
    EXPECT_EQ(c.out,
              "out\n" + canonical + "\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + canonical + "\n");
}

TEST(Process, InputIsTheNullDeviceAndNoDescriptorLeaks) {
    // cat ends at once on /dev/null; a leaked pipe or socket would show in
    // the listing (3 is ls's own handle on the directory).
    auto cat = runToEnd({{"cat"}, "", pathEnv()});
    EXPECT_TRUE(cat.status.exited);
    EXPECT_EQ(cat.status.code, 0);
    EXPECT_EQ(cat.out, "");
    auto ls = runToEnd({{"ls", "/proc/self/fd"}, "", pathEnv()});
    EXPECT_EQ(ls.out, "0\n1\n2\n3\n");
}

TEST(Process, StartFailuresAreErrors) {
    TempDir dir;
    struct Case {
        const char* what;
        ProcessSpec spec;
    } cases[] = {
        {"no program", {{}, "", {}}},
        {"missing program", {{"corv-no-such-program"}, "", {}}},
        {"missing path", {{"/nonexistent/prog"}, "", {}}},
        {"missing directory", {{"sh", "-c", "true"}, dir.str() + "/gone", {}}},
        {"not executable", {{dir.file("plain", "data")}, "", {}}},
    };
    for (auto& c : cases) {
        auto p = Process::start(c.spec);
        EXPECT_FALSE(p) << c.what;
        if (!p) {
            EXPECT_FALSE(p.error().text().empty()) << c.what;
        }
    }
}

TEST(Process, LookPathNeverPicksTheWorkingDirectory) {
    TempDir dir;
    auto tool = dir.file("corv-tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    std::filesystem::create_directories(dir.path() / "bin");
    auto inBin = (dir.path() / "bin" / "corv-bin-tool").string();
    std::filesystem::copy_file(tool, inBin);
    const std::string saved = getEnv("PATH");

    struct Case {
        const char* what;
        std::string path;  // this process's PATH for the case
        std::string name;
        std::string want;      // the file found, or
        const Kind* wantKind;  // the kind of the refusal
    } cases[] = {
        {"absolute element", "/nonexistent:" + dir.str() + "/bin", "corv-bin-tool", inBin, nullptr},
        {"empty element", ":/usr/bin", "corv-tool", "", &kProgramInWorkingDir},
        {"dot element", ".:/usr/bin", "corv-tool", "", &kProgramInWorkingDir},
        {"relative element", "bin", "corv-bin-tool", "", &kProgramInWorkingDir},
        {"nowhere", "/usr/bin", "corv-no-such-program", "", &kProgramNotFound},
        {"directory of the name", dir.str(), "bin", "", &kProgramNotFound},
        {"name with a slash", "/usr/bin", "./corv-tool", "./corv-tool", nullptr},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(setEnv("PATH", c.path));
        auto got = lookPath(c.name, dir.str());
        if (c.wantKind == nullptr) {
            EXPECT_TRUE(got) << c.what << ": " << got.error().text();
            if (got) {
                EXPECT_EQ(*got, c.want) << c.what;
            }
        } else {
            EXPECT_FALSE(got) << c.what;
            if (!got) {
                EXPECT_TRUE(got.error().is(*c.wantKind)) << c.what << ": " << got.error().text();
            }
        }
    }
    ASSERT_TRUE(setEnv("PATH", saved));
}

TEST(Process, InterruptReachesTheProgramsHandler) {
    // The child says it is ready once it runs as a program of its own: a
    // shell's child that has not reached exec yet would lose the signal.
    auto p = Process::start(
        {{"sh", "-c", "trap 'exit 7' TERM; sh -c 'echo ready; exec sleep 600' & wait"},
         "",
         pathEnv()});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(firstLine(*p), "ready");
    ASSERT_TRUE(p->interrupt());
    auto st = waitEnd(*p);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 7);
    // The background sleep was in the group and holds the pipe no longer.
    EXPECT_EQ(drain(*p, ProcessOutput::Stdout), "");
}

TEST(Process, KillEndsTheWholeGroupEvenWhenItIgnoresTheInterrupt) {
    auto p =
        Process::start({{"sh", "-c", "trap '' TERM; sleep 600 & echo ready; wait"}, "", pathEnv()});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(firstLine(*p), "ready");
    ASSERT_TRUE(p->interrupt());
    {
        async::CancelSource brief(async::Token{}, 300ms);
        EXPECT_FALSE(p->wait(brief.token())) << "a program that ignores TERM ended";
    }
    ASSERT_TRUE(p->kill());
    auto st = waitEnd(*p);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(st->exited);
    EXPECT_EQ(st->signal, SIGKILL);
    // Every writer of the pipe is gone, the background child included.
    EXPECT_EQ(drain(*p, ProcessOutput::Stdout), "");
}

TEST(Process, ReadsAndWaitsEndWithTheirToken) {
    auto p = Process::start({{"sleep", "600"}, "", pathEnv()});
    ASSERT_TRUE(p) << p.error().text();
    expectTokensEndReadsAndWaits(*p);
}

TEST(Process, EnvironmentListsThisProcesssVariables) {
    testsupport::EnvGuard env;
    env.set("CORV_PROCESS_TEST", "a=b");
    auto all = environment();
    EXPECT_NE(std::find(all.begin(), all.end(), "CORV_PROCESS_TEST=a=b"), all.end());
    EXPECT_TRUE(sameEnvName("PATH", "PATH"));
    EXPECT_FALSE(sameEnvName("PATH", "Path"));
}

}  // namespace
}  // namespace corv::platform
