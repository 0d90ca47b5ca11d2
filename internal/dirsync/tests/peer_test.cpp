#include <gtest/gtest.h>

#include "dirsync/dirsync.hpp"
#include "file/file.hpp"
#include "platform/dir.hpp"

namespace corv::dirsync {
namespace {

using protocol::Value;

TEST(PeerValues, RelativePaths) {
    for (const std::string& ok :
         std::vector<std::string>{"a", "a/b", "a b/ü", "..a", "a..", std::string(4096, 'x')})
        EXPECT_TRUE(validRelative(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"", "/x", "x/", "../x", "a/../b", "a/./b", ".", "a//b", "a\\b",
                                  std::string("a\0b", 3), std::string(4097, 'x')})
        EXPECT_FALSE(validRelative(bad)) << bad;
}

TEST(PeerValues, Entries) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {R"({"x":1})", "entries must be an array"},
        {R"([1])", "entry must be an object"},
        {R"([{"path":"../x","type":"file","size":1,"mtime_ms":1}])", "invalid entry path"},
        {R"([{"path":"x/","type":"dir"}])", "invalid entry path"},
        {R"([{"path":"/x","type":"dir"}])", "invalid entry path"},
        {R"([{"path":"a/./b","type":"dir"}])", "invalid entry path"},
        {R"([{"path":"a\\b","type":"dir"}])", "invalid entry path"},
        {R"([{"path":7,"type":"dir"}])", "invalid entry path"},
        {R"([{"path":"x","type":"link"}])", "entry type must be file or dir"},
        {R"([{"path":"x","type":"file","mtime_ms":1}])", "file entry needs a non-negative size"},
        {R"([{"path":"x","type":"file","size":1.5,"mtime_ms":1}])",
         "file entry needs a non-negative size"},
        {R"([{"path":"x","type":"file","size":1,"mtime_ms":-1}])",
         "file entry needs a non-negative mtime_ms"},
        {R"([{"path":"x","type":"dir"},{"path":"y","type":"file","size":"1","mtime_ms":1}])",
         "file entry needs a non-negative size"},
        {R"([{"path":"d","type":"dir","size":-5}])", nullptr},
        {R"(null)", nullptr},
    };
    for (const auto& c : cases) {
        auto v = Value::parse(c.json);
        auto got = parseEntries(&v);
        if (c.error == nullptr) {
            EXPECT_TRUE(got) << c.json;
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_EQ(got.error().text(), c.error) << c.json;
        }
    }
    EXPECT_TRUE(parseEntries(nullptr)->empty());

    auto v = Value::parse(
        R"([{"path":"a","type":"dir","mode":4096},)"
        R"({"path":"a/f","type":"file","size":3,"mtime_ms":7,"mode":4095,"sha256":"ab"}])");
    auto got = parseEntries(&v);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    // A mode out of range reads as 0 without error.
    EXPECT_EQ((*got)[0], (Entry{"a", "dir", 0, 0, 0, ""}));
    EXPECT_EQ((*got)[1], (Entry{"a/f", "file", 3, 7, 07777, "ab"}));
    // And the wire form carries the fields a peer reads back.
    EXPECT_EQ(toValue((*got)[1]), Value::parse(R"({"path":"a/f","type":"file","size":3,)"
                                               R"("mtime_ms":7,"mode":4095,"sha256":"ab"})"));
    EXPECT_EQ(toValue((*got)[0]), Value::parse(R"({"path":"a","type":"dir","mode":0})"));
}

TEST(PeerValues, TimeoutsAndExcludes) {
    EXPECT_EQ(*timeoutOf(nullptr), std::chrono::seconds(300));
    for (const char* ok : {"1", "3600000", "null"}) {
        auto v = Value::parse(ok);
        EXPECT_TRUE(timeoutOf(&v)) << ok;
    }
    for (const char* bad : {"0", "3600001", "-1", "1.5", "\"10\"", "true"}) {
        auto v = Value::parse(bad);
        auto t = timeoutOf(&v);
        ASSERT_FALSE(t) << bad;
        EXPECT_EQ(t.error().text(), "timeout_ms out of range");
    }
    auto one = Value::parse("1");
    EXPECT_EQ(*timeoutOf(&one), std::chrono::milliseconds(1));

    EXPECT_TRUE(stringList(nullptr)->empty());
    auto list = Value::parse(R"(["a","b/"])");
    EXPECT_EQ(*stringList(&list), (std::vector<std::string>{"a", "b/"}));
    auto obj = Value::parse(R"({"a":1})");
    EXPECT_EQ(stringList(&obj).error().text(), "exclude must be an array");
    auto mixed = Value::parse(R"(["a",1])");
    EXPECT_EQ(stringList(&mixed).error().text(), "exclude entries must be strings");
    auto many = Value(std::vector<std::string>(65, "x"));
    EXPECT_EQ(stringList(&many).error().text(), "too many exclude patterns");
    auto frac = Value::parse("1.5");
    EXPECT_FALSE(integer(&frac));
}

TEST(PeerValues, ErrorCodes) {
    struct Case {
        Error err;
        std::string_view code;
    };
    const std::vector<Case> cases = {
        {Error(file::kUnsafePath), "path_outside_root"},
        {Error::annotate("open x", Error(platform::kOutsideDirectory)), "path_outside_root"},
        {Error(kTooManyEntries), "too_many_entries"},
        {Error(kNotExist), "not_a_directory"},
        {Error(platform::kPathNotFound), "not_a_directory"},
        {Error(platform::kPermissionDenied), "permission_denied"},
        {Error("disk on fire"), "io_error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walkCode(c.err), c.code) << c.err.text();
    EXPECT_TRUE(isNotEmpty(Error(platform::kNotEmpty)));
    EXPECT_TRUE(isNotEmpty(Error::annotate("mkdir a", Error(platform::kAlreadyExists))));
    EXPECT_FALSE(isNotEmpty(Error(kNotExist)));
}

}  // namespace
}  // namespace corv::dirsync
