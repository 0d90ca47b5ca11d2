#include <gtest/gtest.h>

#include "dirsync/dirsync.hpp"

namespace corv::dirsync {
namespace {

TEST(Patterns, BadPatternsFailTheWholeList) {
    const std::vector<std::string> bad = {
        "a//b", "/", "//", "", std::string(257, 'x'), std::string("a\0b", 3), "x//",
    };
    for (const auto& p : bad) {
        auto m = NewMatcher({"ok", p});
        ASSERT_FALSE(m) << "pattern '" << p << "'";
        EXPECT_TRUE(m.error().is(kInvalidPattern));
        EXPECT_EQ(m.error().text(), "invalid exclude pattern");
    }
    EXPECT_TRUE(NewMatcher({std::string(256, 'x')}));
    std::vector<std::string> many(64, "x");
    EXPECT_TRUE(NewMatcher(many));
    many.push_back("x");
    EXPECT_FALSE(NewMatcher(many));
}

struct MatchCase {
    std::string pattern;
    std::string path;
    bool isDir;
    bool want;
};

void expectMatches(const std::vector<MatchCase>& cases) {
    for (const auto& c : cases) {
        auto m = NewMatcher({c.pattern});
        ASSERT_TRUE(m) << c.pattern;
        EXPECT_EQ(m->Match(c.path, c.isDir), c.want)
            << "'" << c.pattern << "' on '" << c.path << "' dir=" << c.isDir;
    }
}

TEST(Patterns, MatchTable) {
    const std::vector<MatchCase> cases = {
        // Directory-only, anchored and unanchored.
        {"x/", "x", true, true},
        {"x/", "x", false, false},
        {"x/", "a/b/x", true, true},
        {"/x", "x", false, true},
        {"/x", "a/x", false, false},
        {"x", "a/b/x", false, true},
        {"x", "a/b/x", true, true},
        {"x", "xy", false, false},
        {"**", "anything/at/all", false, true},
        // Globs stay inside one segment and count code points.
        {"a*", "abc", false, true},
        {"a*", "a", false, true},
        {"a*", "a/bc", false, false},
        {"*.tmp", "d/e/f.tmp", false, true},
        {"*.TXT", "a.txt", false, false},
        {"?.md", "é.md", false, true},
        {"??.md", "é.md", false, false},
        {"a*b*c", "aXbYbZc", false, true},
        {"a*b*c", "aXbYbZ", false, false},
        {"***x", "abx", false, true},
        {"[ab]", "[ab]", false, true},
        {"[ab]", "a", false, false},
        {"!x", "!x", false, true},
        // Patterns with a slash in the middle match at any depth unless
        // anchored; "**" spans whole segments, even none.
        {"docs/*.md", "docs/a.md", false, true},
        {"docs/*.md", "p/q/docs/a.md", false, true},
        {"/docs/*.md", "p/docs/a.md", false, false},
        {"a/**", "a", true, true},
        {"a/**", "q/a/b/c", false, true},
        {"/a/**/b", "a/b", false, true},
        {"/a/**/b", "a/x/b", false, true},
        {"/a/**/b", "a/x/y/b", false, true},
        {"/a/**/b", "z/a/b", false, false},
        {"/a/**/**/b", "a/x/b", false, true},
        {"x", "", false, false},
    };
    expectMatches(cases);
    Matcher none;
    EXPECT_FALSE(none.Match("a", false));
    auto two = NewMatcher({"*.o", "build/"});
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->Match("src/x.o", false));
    EXPECT_TRUE(two->Match("src/build", true));
    EXPECT_FALSE(two->Match("src/build", false));
}

TEST(Patterns, GlobstarTable) {
    const std::vector<MatchCase> cases = {
        {"/**", "a", false, true},
        {"/**/x", "x", false, true},
        {"/**/x", "a/b/x", false, true},
        {"/**/x", "a/b/x/c", false, false},
        {"/a/**", "a", false, true},
        {"/a/**", "b/a", false, false},
        {"/a/**/b/**/c", "a/b/c", false, true},
        {"/a/**/b/**/c", "a/x/b/y/z/c", false, true},
        {"/a/**/b/**/c", "a/x/c/b", false, false},
        {"/a/**/b/**/c", "a/b/b/c/c", false, true},
        {"a/**/b", "q/a/b", false, true},
        {"a/**/b", "q/a/b/r", false, false},
        {"/*/**/*", "a", false, false},
        {"/*/**/*", "a/b", false, true},
        {"/*/**/*", "a/x/y/b", false, true},
        {"**/*/", "a", true, true},
        {"**/*/", "a", false, false},
        {"/**/**", "", false, false},
        // "**" inside a segment is a run of stars, not a span of segments.
        {"/a**b", "axyb", false, true},
        {"/a**b", "ax/yb", false, false},
        {"**.o", "d/x.o", false, true},
        {"/**z", "a/z", false, false},
    };
    expectMatches(cases);
}

TEST(Patterns, ManyGlobstarsOnADeepPathStayPolynomial) {
    // A peer's pattern that makes backtracking over "**" try every way of
    // spreading 24 segments over 60 levels: centuries for one match.
    std::string pattern;
    for (int i = 0; i < 24; ++i)
        pattern += "**/*/";
    pattern += "zz";
    std::string deep = "a";
    for (int i = 1; i < 60; ++i)
        deep += "/a";
    auto m = NewMatcher({pattern});
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->Match(deep, false));
    EXPECT_TRUE(m->Match(deep + "/zz", false));
}

TEST(Patterns, ManyStarsOnLongNamesStayLinear) {
    // A pattern that makes naive backtracking exponential.
    auto m = NewMatcher({"*a*a*a*a*a*a*a*a*a*a*b"});
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->Match(std::string(200, 'a'), false));
    EXPECT_TRUE(m->Match(std::string(200, 'a') + "b", false));
}

}  // namespace
}  // namespace corv::dirsync
