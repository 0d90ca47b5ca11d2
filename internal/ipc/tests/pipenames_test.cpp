#include "ipc/pipenames.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/crypto.hpp"
#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::ipc {
namespace {

class PipeNames : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("CORVANE_SOCKET", std::nullopt);
        env_.set("CORVANE_CONTROLLER_SOCKET", std::nullopt);
        env_.set("USERNAME", std::nullopt);
    }
    testsupport::EnvGuard env_;
};

std::string suffix(const std::string& user) {
    auto d = crypto::sha256(user);
    return "-" + crypto::hexEncode(std::span(d).first(4));
}

TEST_F(PipeNames, UserPartFromUsername) {
    struct Case {
        std::string user, want;
    };
    std::vector<Case> cases = {
        {"bob", "bob"},
        {"J.Doe", "j.doe"},
        {"Ann Lee", "ann_lee-a36e143c"},
        {"", "current-user"},
        {"ren\xc3\xa9", "ren_" + suffix("ren\xc3\xa9")},  // one "_" per code point, not per byte
        {"\xe6\x9d\x8e\xe5\x9b\x9b", "__" + suffix("\xe6\x9d\x8e\xe5\x9b\x9b")},
        {"a_b-c.9", "a_b-c.9"},
        {"\xe2\x84\xaa"
         "ELVIN",
         "kelvin"},  // KELVIN SIGN lower-cases to k
    };
    // Bytes that are no UTF-8 reach the name on POSIX only: a Win32
    // environment holds UTF-16 text, where such a byte cannot be set.
    if (!platform::kWindows) cases.push_back({"bad\xff", "bad_" + suffix("bad\xff")});
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::setEnv("USERNAME", c.user));
        EXPECT_EQ(pipeNameUser(), c.want) << c.user;
    }
}

TEST_F(PipeNames, DefaultsAndOverrides) {
    ASSERT_TRUE(platform::setEnv("USERNAME", ""));
    EXPECT_EQ(DefaultPath(), "\\\\.\\pipe\\corvane-current-user");
    EXPECT_EQ(ControllerPath(), "\\\\.\\pipe\\corvane-controller-current-user");
    ASSERT_TRUE(platform::setEnv("USERNAME", "Ann Lee"));
    EXPECT_EQ(DefaultPath(), "\\\\.\\pipe\\corvane-ann_lee-a36e143c");
    ASSERT_TRUE(platform::setEnv("CORVANE_SOCKET", "not even a pipe"));
    ASSERT_TRUE(platform::setEnv("CORVANE_CONTROLLER_SOCKET", "/tmp/ctl"));
    EXPECT_EQ(DefaultPath(), "not even a pipe");
    EXPECT_EQ(ControllerPath(), "/tmp/ctl");
}

}  // namespace
}  // namespace corv::ipc
