#include "errors/error.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

inline const Kind kSample{"sample failure"};
inline const Kind kOther{"other failure"};

struct SeatsFull {
    std::vector<std::string> nicknames;
};

TEST(Error, KindsAndPayloadsAreFoundThroughWraps) {
    Error base = Error::with(kSample, SeatsFull{{"ann", "bob"}}, "seats are full");
    Error once = Error::annotate("pair", base);
    Error twice = Error::annotate("dial", once);

    EXPECT_EQ(twice.text(), "dial: pair: seats are full");
    EXPECT_TRUE(twice.is(kSample));
    EXPECT_FALSE(twice.is(kOther));
    EXPECT_EQ(twice.kind(), nullptr);
    ASSERT_NE(twice.as<SeatsFull>(), nullptr);
    EXPECT_EQ(twice.as<SeatsFull>()->nicknames.size(), 2u);
    EXPECT_EQ(twice.as<int>(), nullptr);
}

TEST(Error, SentinelIdentityNotText) {
    Error a(kSample);
    Error lookalike(std::string(kSample.text));
    EXPECT_EQ(a.text(), lookalike.text());
    EXPECT_TRUE(a.is(kSample));
    EXPECT_FALSE(lookalike.is(kSample));
    Error custom(kOther, "a refusal with its own words");
    EXPECT_TRUE(custom.is(kOther));
    EXPECT_EQ(custom.text(), "a refusal with its own words");
}

TEST(Error, WrapKeepsOwnTextAndCause) {
    Error cause(kEOF);
    Error e = Error::wrap("read header: short", cause);
    EXPECT_EQ(e.text(), "read header: short");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), "EOF");
    EXPECT_TRUE(e.is(kEOF));
}

}  // namespace
}  // namespace corv
