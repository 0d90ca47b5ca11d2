#include <gtest/gtest.h>

#include "dirsync/dirsync.hpp"

namespace corv::dirsync {
namespace {

Entry file(std::string path, int64_t size, int64_t mtime, std::string sha = "") {
    return {std::move(path), "file", size, mtime, 0644, std::move(sha)};
}
Entry dir(std::string path) {
    return {std::move(path), "dir", 0, 0, 0755, ""};
}
std::vector<std::string> paths(const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es)
        out.push_back(e.Path);
    return out;
}

TEST(Compare, SizeAndTimeDecideWithoutChecksums) {
    Manifest src{{file("same", 3, 1000, "aa"), file("content", 3, 1000, "bb"),
                  file("older", 3, 1001), file("bigger", 4, 1000), file("new", 1, 1)},
                 {}};
    Manifest dst{{file("same", 3, 1000, "aa"), file("content", 3, 1000, "cc"),
                  file("older", 3, 1000), file("bigger", 3, 1000)},
                 {}};
    Plan p = Compare(src, dst, false, false);
    // Equal size and time count as unchanged even when the content differs.
    EXPECT_EQ(p.Unchanged, 2);
    EXPECT_EQ(paths(p.Transfers), (std::vector<std::string>{"older", "bigger", "new"}));
    EXPECT_TRUE(p.Deletes.empty());
}

TEST(Compare, ChecksumsNeedTwoEqualDigests) {
    Manifest src{{file("eq", 1, 1, "aa"), file("ne", 1, 1, "aa"), file("none", 1, 1),
                  file("onesided", 1, 1, "aa")},
                 {}};
    Manifest dst{{file("eq", 9, 9, "aa"), file("ne", 1, 1, "bb"), file("none", 1, 1),
                  file("onesided", 1, 1)},
                 {}};
    Plan p = Compare(src, dst, true, false);
    EXPECT_EQ(p.Unchanged, 1);
    EXPECT_EQ(paths(p.Transfers), (std::vector<std::string>{"ne", "none", "onesided"}));
}

TEST(Compare, DirectoriesConflictsAndDeletesInOrder) {
    Manifest src{
        {dir("b"), dir("b/c"), dir("a"), dir("a/z"), dir("a/b"), file("x", 1, 1), file("k", 1, 1)},
        {}};
    Manifest dst{{dir("x"), file("k", 1, 1), file("gone", 1, 1), file("a/old", 1, 1), dir("d"),
                  dir("d/e"), dir("d/e/f"), dir("c"), file("b", 5, 5)},
                 {}};
    Plan p = Compare(src, dst, false, true);
    EXPECT_EQ(paths(p.Dirs), (std::vector<std::string>{"a", "b", "a/b", "a/z", "b/c"}));
    EXPECT_EQ(p.Conflicts, (std::vector<std::string>{"x"}));
    EXPECT_EQ(paths(p.Transfers), (std::vector<std::string>{"x"}));
    EXPECT_EQ(p.Unchanged, 1);
    // Files first in byte order, then directories deepest first; the file
    // "b" where the source has a directory is neither deleted nor reported.
    EXPECT_EQ(p.Deletes, (std::vector<std::string>{"a/old", "gone", "d/e/f", "d/e", "c", "d"}));
}

}  // namespace
}  // namespace corv::dirsync
