// UTF-8 at the interface, UTF-16 at the system: the one conversion, and the
// text of a failed call.

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace corv::platform::win32 {
namespace {

TEST(Strings, RoundTripThroughUtf16) {
    const std::string cases[] = {"",
                                 "plain",
                                 "caf\xc3\xa9",
                                 "\xe6\x97\xa5\xe6\x9c\xac",
                                 "\xf0\x9f\x98\x80 emoji",
                                 std::string("nul\0inside", 10)};
    for (const auto& s : cases) {
        EXPECT_EQ(fromWide(toWide(s)), s);
    }
    EXPECT_EQ(toWide("\xf0\x9f\x98\x80").size(), 2u);  // a surrogate pair
}

TEST(Strings, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(toWide("a\xff"
                     "b"),
              std::wstring(L"a\xfffd"
                           L"b"));
}

TEST(Errors, SystemErrorNamesTheCallAndKindsMissingObjects) {
    auto e = systemError("open", "C:\\x", ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(e.is(kNotExist));
    // The reason is the system's own text, which differs between versions.
    EXPECT_EQ(e.text().rfind("open C:\\x: ", 0), 0u) << e.text();
    EXPECT_GT(e.text().size(), std::string("open C:\\x: ").size()) << e.text();
    EXPECT_EQ(e.text().find('\n'), std::string::npos) << e.text();
    EXPECT_TRUE(systemError("open", "", ERROR_PATH_NOT_FOUND).is(kNotExist));
    EXPECT_FALSE(systemError("open", "", ERROR_ACCESS_DENIED).is(kNotExist));
}

}  // namespace
}  // namespace corv::platform::win32
