#include "controller/identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::controller {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::TempDir;

const std::regex kLowerUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::perms permsOf(const fs::path& p) {
    return fs::status(p).permissions() & fs::perms::mask;
}

TEST(ClientID, MissingFileIsCreatedOnceAndReadBack) {
    TempDir tmp;
    fs::path dir = tmp.path() / "conf" / "Corvane";
    std::string path = (dir / "client-id.txt").string();

    auto first = ClientID(path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(std::regex_match(*first, kLowerUUID)) << *first;
    EXPECT_EQ(slurp(path), *first + "\n");
    EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(permsOf(dir), fs::perms::owner_all);
    EXPECT_EQ(permsOf(tmp.path() / "conf"), fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    auto second = ClientID(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(slurp(path), *first + "\n");
}

TEST(ClientID, ExistingContentIsUsedAsWrittenOrReplaced) {
    const std::string id = "6f1d2c3b-4a59-4e7d-8c6b-5a4f3e2d1c0b";
    const std::string upper = "6F1D2C3B-4A59-4E7D-8C6B-5A4F3E2D1C0B";
    struct Case {
        std::string name, content, want;  // want empty: replaced by a new id
    } cases[] = {
        {"canonical", id + "\n", id},
        {"no line feed", id, id},
        {"upper case", upper + "\n", upper},
        {"braces", "{" + upper + "}\n", "{" + upper + "}"},
        {"urn prefix", "urn:uuid:" + id, "urn:uuid:" + id},
        {"32 hex digits", "6f1d2c3b4a594e7d8c6b5a4f3e2d1c0b", "6f1d2c3b4a594e7d8c6b5a4f3e2d1c0b"},
        {"white space around", " \t" + id + " \r\n\n", id},
        {"unicode white space around", "\xc2\xa0" + id + "\xe3\x80\x80", id},
        {"x", "x", ""},
        {"empty", "", ""},
        {"only white space", " \n", ""},
        {"id with more text", id + " extra\n", ""},
        {"two ids", id + "\n" + id + "\n", ""},
        {"not hex", "6f1d2c3b-4a59-4e7d-8c6b-5a4f3e2d1c0g", ""},
        {"dashes misplaced", "6f1d2c3b4-a59-4e7d-8c6b-5a4f3e2d1c0b", ""},
        {"huge", std::string(200000, ' ') + id, ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::string path = tmp.str() + "/client-id.txt";
        std::ofstream(path, std::ios::binary) << c.content;

        auto got = ClientID(path);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        if (!c.want.empty()) {
            EXPECT_EQ(*got, c.want) << c.name;
            EXPECT_EQ(slurp(path), c.content) << c.name << ": file changed";
        } else {
            EXPECT_TRUE(std::regex_match(*got, kLowerUUID)) << c.name << ": " << *got;
            EXPECT_EQ(slurp(path), *got + "\n") << c.name;
            EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write) << c.name;
        }
    }
}

TEST(ClientID, UnreadableOrUnwritableIsAnError) {
    TempDir tmp;
    // The id file is a directory: it exists but cannot be read.
    fs::create_directories(tmp.path() / "a" / "client-id.txt" / "inside");
    // "Corvane" is a dangling link: the file is missing and the directory
    // cannot be made.
    fs::create_symlink(tmp.path() / "nowhere" / "deeper", tmp.path() / "Corvane");
    // A file stands where the directory would be.
    std::ofstream(tmp.path() / "plain") << "x";

    struct Case {
        std::string name, path, wantText;
    } cases[] = {
        {"directory at the path", tmp.str() + "/a/client-id.txt",
         "read " + tmp.str() + "/a/client-id.txt: is a directory"},
        {"directory cannot be made", tmp.str() + "/Corvane/client-id.txt",
         "mkdir " + tmp.str() + "/Corvane: file exists"},
        {"parent is a file", tmp.str() + "/plain/client-id.txt",
         "open " + tmp.str() + "/plain/client-id.txt: not a directory"},
    };
    for (const auto& c : cases) {
        auto got = ClientID(c.path);
        ASSERT_FALSE(got) << c.name << ": got " << *got;
        EXPECT_EQ(got.error().text(), c.wantText) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "client-id.txt" / "inside"));
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
    EXPECT_EQ(slurp(tmp.path() / "plain"), "x");
}

TEST(SeatFor, OwnerDotEightHexCutToSixtyFour) {
    const std::regex hex8("[0-9a-f]{8}");
    struct Case {
        size_t ownerLen, wantLen, dropped;
    } cases[] = {
        {36, 45, 0}, {0, 9, 0}, {55, 64, 0}, {56, 64, 1}, {60, 64, 5}, {200, 64, 145},
    };
    for (const auto& c : cases) {
        std::string owner;
        for (size_t i = 0; i < c.ownerLen; ++i)
            owner += static_cast<char>('A' + i % 26);
        std::string a = seatFor(owner), b = seatFor(owner);
        ASSERT_EQ(a.size(), c.wantLen) << c.ownerLen;
        EXPECT_NE(a, b) << c.ownerLen;
        for (const std::string& seat : {a, b}) {
            std::string kept = owner.substr(c.dropped) + ".";
            EXPECT_EQ(seat.substr(0, kept.size()), kept) << c.ownerLen;
            EXPECT_TRUE(std::regex_match(seat.substr(kept.size()), hex8)) << seat;
        }
    }
}

TEST(ClientIdentity, ReadsTheConfigDirectoryFile) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", tmp.str());
    ASSERT_EQ(IdentityPath(), tmp.str() + "/Corvane/client-id.txt");

    auto first = clientIdentity();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(slurp(tmp.path() / "Corvane" / "client-id.txt"), first->Owner + "\n");
    EXPECT_EQ(permsOf(tmp.path() / "Corvane"), fs::perms::owner_all);
    EXPECT_EQ(first->Seat.size(), 45u);
    EXPECT_EQ(first->Seat.substr(0, 37), first->Owner + ".");

    auto second = clientIdentity();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Owner, first->Owner);
    EXPECT_NE(second->Seat, first->Seat);
}

TEST(ClientIdentity, ConfigDirectoryErrorIsPassedOn) {
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    auto want = platform::userConfigDir();
    ASSERT_FALSE(want);
    auto path = IdentityPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), want.error().text());
    auto id = clientIdentity();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), want.error().text());
}

}  // namespace
}  // namespace corv::controller
