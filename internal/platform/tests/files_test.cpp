#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::perms permsOf(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
}

TEST(WriteFileAtomic, CreatesAndReplacesWholeFiles) {
    TempDir tmp;
    std::string path = tmp.str() + "/state.txt";

    ASSERT_TRUE(writeFileAtomic(path, "a much longer first content\n", 0600));
    EXPECT_EQ(slurp(path), "a much longer first content\n");
    EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(writeFileAtomic(path, "short", 0640));
    EXPECT_EQ(slurp(path), "short");  // nothing of the old content is left
    EXPECT_EQ(permsOf(path),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    std::string big(3 << 20, 'z');
    big[12345] = '\0';
    ASSERT_TRUE(writeFileAtomic(path, big, 0600));
    EXPECT_EQ(slurp(path), big);

    ASSERT_TRUE(writeFileAtomic(path, "", 0600));
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(names(tmp.path()), std::set<std::string>{"state.txt"});  // no temporary left
}

TEST(WriteFileAtomic, ReplacesALinkWithoutWritingThroughIt) {
    TempDir tmp;
    fs::path target = tmp.path() / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, tmp.path() / "link");

    ASSERT_TRUE(writeFileAtomic((tmp.path() / "link").string(), "new", 0600));
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "link"));
    EXPECT_EQ(slurp(tmp.path() / "link"), "new");
}

TEST(WriteFileAtomic, FailuresLeaveNothingBehind) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "dir");
    fs::create_directory(tmp.path() / "full");
    std::ofstream(tmp.path() / "full" / "x") << "x";

    struct Case {
        std::string name, path, wantText;
    } cases[] = {
        {"target is a directory", tmp.str() + "/full", "is a directory"},
        {"directory missing", tmp.str() + "/missing/file", "no such file or directory"},
        {"no file name", tmp.str() + "/dir/", "is a directory"},
    };
    for (const auto& c : cases) {
        auto before = names(tmp.path());
        auto st = writeFileAtomic(c.path, "data", 0600);
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().text().find(c.wantText), std::string::npos)
            << c.name << ": " << st.error().text();
        EXPECT_EQ(names(tmp.path()), before) << c.name;
        EXPECT_TRUE(fs::is_empty(tmp.path() / "dir")) << c.name;
        EXPECT_EQ(names(tmp.path() / "full"), std::set<std::string>{"x"}) << c.name;
    }
    auto st = writeFileAtomic(tmp.str() + "/missing/file", "data", 0600);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kNotExist));
}

TEST(ReadFile, ContentsAndErrors) {
    TempDir tmp;
    std::string file = tmp.str() + "/f";
    std::ofstream(file) << std::string("a\0b\n", 4);
    EXPECT_EQ(readFile(file), std::string("a\0b\n", 4));
    EXPECT_EQ(readFile(file, 4), std::string("a\0b\n", 4));

    auto big = readFile(file, 3);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().is(kFileTooLarge));

    std::string missing = tmp.str() + "/none";
    auto r = readFile(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kNotExist));
    EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");

    r = readFile(tmp.str());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(kNotExist));
    EXPECT_EQ(r.error().text(), "read " + tmp.str() + ": is a directory");

    // A pipe without a writer must not make the read wait.
    std::string fifo = tmp.str() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = readFile(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read " + fifo + ": not a regular file");
}

TEST(MakeDirs, CreatesMissingParentsOnly) {
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    ASSERT_TRUE(makeDirs(tmp.str() + "/a/b/c/", 0700));
    for (const char* d : {"/a", "/a/b", "/a/b/c"}) {
        ASSERT_TRUE(fs::is_directory(tmp.str() + d)) << d;
        EXPECT_EQ(permsOf(tmp.str() + d), fs::perms::owner_all) << d;
    }
    EXPECT_EQ(permsOf(tmp.path()) & fs::perms::others_read, fs::perms::others_read);
    EXPECT_TRUE(makeDirs(tmp.str() + "/a/b", 0700));  // already there

    std::ofstream(tmp.path() / "file") << "x";
    for (std::string p : {tmp.str() + "/file", tmp.str() + "/file/sub"}) {
        auto st = makeDirs(p, 0700);
        ASSERT_FALSE(st) << p;
        EXPECT_NE(st.error().text().find("not a directory"), std::string::npos)
            << st.error().text();
    }
    EXPECT_EQ(slurp(tmp.path() / "file"), "x");
}

TEST(DirName, SplitsAtTheLastSeparator) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"/a/b/c.txt", "/a/b"}, {"/a//b", "/a"}, {"/c.txt", "/"},
        {"c.txt", "."},         {"a/b", "a"},    {"", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dirName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corv::platform
