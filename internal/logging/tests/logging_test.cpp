#include "logging/logging.hpp"

#include <gtest/gtest.h>

namespace corv::logging {
namespace {

TEST(Logging, DiscardsUntilASinkIsSetAndAfterDiscard) {
    std::vector<Record> seen;
    log(Level::Info, "before any sink");
    setSink([&](const Record& r) { seen.push_back(r); });
    warn("stream refused", {{"code", "0x101"}});
    discard();
    error("after discard");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, Level::Warn);
    EXPECT_EQ(seen[0].message, "stream refused");
    ASSERT_EQ(seen[0].fields.size(), 1u);
    EXPECT_EQ(seen[0].fields[0].key, "code");
    EXPECT_EQ(seen[0].fields[0].value, "0x101");
}

}  // namespace
}  // namespace corv::logging
