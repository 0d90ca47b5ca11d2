// The path rules of both systems, as pure functions of a string.

#include "platform/pathrules.hpp"

#include <gtest/gtest.h>

namespace corv::platform::pathrules {
namespace {

constexpr PathStyle P = PathStyle::Posix;
constexpr PathStyle W = PathStyle::Windows;

TEST(PathRules, AbsoluteByEachSystemsRule) {
    struct Case {
        PathStyle style;
        std::string path;
        bool want;
    } cases[] = {
        {P, "/", true},
        {P, "/srv/a", true},
        {P, "srv", false},
        {P, "", false},
        {P, "C:\\x", false},
        {P, "\\\\server\\share", false},
        {W, "C:\\x", true},
        {W, "c:/x", true},
        {W, "C:\\", true},
        {W, "\\\\server\\share", true},
        {W, "//server/share/x", true},
        // Drive-relative and current-drive forms depend on the working
        // directory: never absolute.
        {W, "/x", false},
        {W, "\\x", false},
        {W, "C:x", false},
        {W, "C:", false},
        {W, "\\\\server", false},
        {W, "\\\\server\\", false},
        {W, "\\\\", false},
        {W, "x", false},
        {W, "", false},
        {W, "1:\\x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAbsolute(c.style, c.path), c.want)
            << (c.style == W ? "windows " : "posix ") << c.path;
}

TEST(PathRules, JoinUsesTheSystemsSeparator) {
    struct Case {
        PathStyle style;
        std::string dir, name, want;
    } cases[] = {
        {P, "/home/ann/.config", "Corvane", "/home/ann/.config/Corvane"},
        {P, "/", "etc", "/etc"},
        {P, "a/", "b", "a/b"},
        {P, "", "b", "b"},
        {W, "C:\\Users\\ann\\AppData\\Roaming", "Corvane",
         "C:\\Users\\ann\\AppData\\Roaming\\Corvane"},
        {W, "C:\\", "x", "C:\\x"},
        {W, "C:/data/", "x", "C:/data/x"},
        {W, "C:", "x", "C:x"},
        {W, "\\\\server\\share", "x", "\\\\server\\share\\x"},
        {W, "", "x", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join(c.style, c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(PathRules, SplitLastKeepsTheRootWhole) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        PathStyle style;
        std::string path;
        Split want;
    } cases[] = {
        {P, "/srv/a/b", Split{{"/srv/a", "b"}}},
        {P, "/srv", Split{{"/", "srv"}}},
        {P, "/", std::nullopt},
        {P, "a", std::nullopt},
        {P, "a/b", Split{{"a", "b"}}},
        // A backslash is an ordinary character in a POSIX name.
        {P, "/srv/a\\b", Split{{"/srv", "a\\b"}}},
        {W, "C:\\srv\\a", Split{{"C:\\srv", "a"}}},
        {W, "C:\\srv", Split{{"C:\\", "srv"}}},
        {W, "C:/srv/a", Split{{"C:/srv", "a"}}},
        {W, "C:\\srv/a", Split{{"C:\\srv", "a"}}},
        {W, "C:\\", std::nullopt},
        {W, "C:", std::nullopt},
        {W, "\\\\server\\share\\a", Split{{"\\\\server\\share\\", "a"}}},
        {W, "\\\\server\\share\\a\\b", Split{{"\\\\server\\share\\a", "b"}}},
        {W, "\\\\server\\share", std::nullopt},
        {W, "\\\\server\\share\\", std::nullopt},
        {W, "a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitLast(c.style, c.path), c.want)
            << (c.style == W ? "windows " : "posix ") << c.path;
}

TEST(PathRules, ThisSystemsCallsFollowItsStyle) {
    EXPECT_EQ(joinPath("d", "n"), kWindows ? "d\\n" : "d/n");
    EXPECT_EQ(splitLastElement(kWindows ? "C:\\d\\n" : "/d/n"),
              (std::pair<std::string, std::string>{kWindows ? "C:\\d" : "/d", "n"}));
}

}  // namespace
}  // namespace corv::platform::pathrules
