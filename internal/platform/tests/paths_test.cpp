#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(CleanPath, CollapsesSeparatorsDotsAndParents) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../a/..", "/"},
        {"/srv/a/", "/srv/a"},
        {"/srv/a/.", "/srv/a"},
        {"/srv//a", "/srv/a"},
        {"/srv/./a/b/../", "/srv/a"},
        {"/srv/a/../../..", "/"},
        {"/a/.b/..c/...", "/a/.b/..c/..."},
        {"abc/../../x", "../x"},
        {"./", "."},
        {"a/../..", ".."},
        {"a/..b", "a/..b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(RelativePath, WalksFromBaseToTarget) {
    struct Case {
        std::string base, target;
        std::optional<std::string> want;
    } cases[] = {
        {"/srv", "/srv", "."},
        {"/srv/", "/srv/./a/b", "a/b"},
        {"/srv/a", "/srv/b/c", "../b/c"},
        {"/srv/a/b", "/srv", "../.."},
        {"/srv", "/srvx/a", "../srvx/a"},
        {"/", "/etc", "etc"},
        {"/srv", "/", ".."},
        {"a/b", "a/c", "../c"},
        {".", "a", "a"},
        {"/srv", "srv", std::nullopt},
        {"srv", "/srv", std::nullopt},
        {"../a", "b", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativePath(c.base, c.target), c.want) << c.base << " -> " << c.target;
}

TEST(IsWithin, OnlyTheRootAndWhatLiesBelowIt) {
    EXPECT_TRUE(isWithin("/srv", "/srv"));
    EXPECT_TRUE(isWithin("/srv/", "/srv/a/../b"));
    EXPECT_TRUE(isWithin("/", "/etc/passwd"));
    EXPECT_TRUE(isWithin("/srv", "/srv/..data"));
    EXPECT_FALSE(isWithin("/srv", "/srvx"));
    EXPECT_FALSE(isWithin("/srv", "/srv/../etc"));
    EXPECT_FALSE(isWithin("/srv/a", "/srv"));
    EXPECT_FALSE(isWithin("/srv", "srv/a"));
}

TEST(ResolveLinks, FollowsEveryLinkAndNamesWhatIsMissing) {
    TempDir tmp;
    const std::string real = fs::canonical(tmp.path()).string();
    fs::create_directories(real + "/data/inner");
    fs::create_directory_symlink(real + "/data", real + "/link");
    std::ofstream(real + "/data/file") << "x";

    auto resolved = resolveLinks(real + "/link/inner/../file");
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved, real + "/data/file");

    auto missing = resolveLinks(real + "/link/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNotExist));
    EXPECT_EQ(missing.error().text(), "realpath " + real + "/link/none: no such file or directory");

    EXPECT_EQ(isDirectory(real + "/link"), true);
    EXPECT_EQ(isDirectory(real + "/data/file"), false);
    auto gone = isDirectory(real + "/gone");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(kNotExist));
}

}  // namespace
}  // namespace corv::platform
