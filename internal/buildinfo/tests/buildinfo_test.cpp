#include "buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "crypto/crypto.hpp"
#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::buildinfo {
namespace {

#ifndef _WIN32
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}
#endif

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Identity, LayoutOfShortAndFull) {
    struct Case {
        Identity id;
        std::string full;
    } cases[] = {
        {{"0.1.0", "", "", false, "gcc 12.2.0", "linux/amd64", kHash},
         "0.1.0 (gcc 12.2.0, linux/amd64) sha256=0123456789abcdef\nsha256    " + kHash},
        {{"0.1.0", "abcdef0123456789", "2026-12-15T05:05:45Z", true, "gcc 12.2.0", "linux/amd64",
          kHash},
         "0.1.0 (git abcdef0 dirty, gcc 12.2.0, linux/amd64) sha256=0123456789abcdef\n"
         "committed 2026-12-15T05:05:45Z\nsha256    " +
             kHash},
        {{"0.1.0", "abc", "", false, "gcc 12.2.0", "windows/amd64", "unavailable"},
         "0.1.0 (git abc, gcc 12.2.0, windows/amd64) sha256=unavailable\nsha256    unavailable"},
        // "dirty" needs a revision to hang on.
        {{"0.1.0", "", "", true, "gcc 12.2.0", "linux/amd64", "unavailable"},
         "0.1.0 (gcc 12.2.0, linux/amd64) sha256=unavailable\nsha256    unavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fullOf(c.id), c.full);
}

TEST(Identity, SelfHashMatchesSha256sumOfTheRunningFile) {
    auto exe = platform::executablePath();
    ASSERT_TRUE(exe);
    // The running file's bytes, read apart from the program's own reader.
    std::string bytes = slurp(*exe);
    ASSERT_FALSE(bytes.empty());
    crypto::Sha256 h;
    h.update(bytes);
    std::string sum = crypto::hexEncode(h.finish());
#ifndef _WIN32
    // And the system's own tool agrees with it.
    EXPECT_EQ(run("sha256sum '" + *exe + "'").substr(0, 64), sum);
#endif
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_EQ(current().selfHash, sum);
    EXPECT_NE(Full().find("\nsha256    " + sum), std::string::npos);
    EXPECT_EQ(current().platform, platform::kWindows ? "windows/amd64" : "linux/amd64");
    EXPECT_EQ(current().version, "0.1.0");
}

TEST(Identity, UnreadableFileHashesAsUnavailable) {
    EXPECT_EQ(hashFile("/nonexistent/corvane"), "unavailable");
    testsupport::TempDir dir;
    EXPECT_EQ(hashFile(dir.str()), "unavailable");  // a directory cannot be read as a file
}

#ifndef _WIN32
// The recorded values follow the git state of the tree being built. The
// recorder runs where the build runs, with that machine's shell, git and
// cmake; a program built for Windows on another machine has none of them.
TEST(Recorder, RevisionCommitTimeAndModifiedFlag) {
    testsupport::TempDir dir;
    std::string repo = dir.str() + "/src", out = dir.str() + "/recorded.cpp";
    std::string git = "git -C '" + repo + "' -c user.email=t@example.invalid -c user.name=t ";
    std::string gen = std::string(CORV_CMAKE) + " -DSRC='" + repo + "' -DOUT='" + out + "' -P '" +
                      CORV_BUILDINFO_SCRIPT + "'";

    ASSERT_EQ(std::system(("mkdir -p '" + repo + "' && git init -q '" + repo + "'").c_str()), 0);
    ASSERT_EQ(std::system(gen.c_str()), 0);
    EXPECT_NE(slurp(out).find("kRevision = \"\""), std::string::npos);  // no commit yet

    ASSERT_EQ(
        std::system(("echo a > '" + repo + "/f' && " + git + "add f && " +
                     "GIT_COMMITTER_DATE='2026-01-02T03:04:05+02:00' " + git + "commit -qm one")
                        .c_str()),
        0);
    std::string rev = run(git + "rev-parse HEAD").substr(0, 40);
    ASSERT_EQ(std::system(gen.c_str()), 0);
    std::string clean = slurp(out);
    EXPECT_NE(clean.find("kRevision = \"" + rev + "\""), std::string::npos);
    EXPECT_NE(clean.find("kCommitTime = \"2026-01-02T01:04:05Z\""), std::string::npos);
    EXPECT_NE(clean.find("kModified = \"false\""), std::string::npos);

    ASSERT_EQ(std::system(("echo b >> '" + repo + "/f'").c_str()), 0);
    ASSERT_EQ(std::system(gen.c_str()), 0);
    EXPECT_NE(slurp(out).find("kModified = \"true\""), std::string::npos);
}
#endif

}  // namespace
}  // namespace corv::buildinfo
