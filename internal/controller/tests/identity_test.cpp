#include "controller/identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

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

// The id is the owner's alone: mode 0600 for the file, 0700 for the
// directories made for it. Windows has no modes (the profile's own access
// rules keep %AppData% private); there the file must only stay writable, so
// that a replaced id can be written again.
void expectPrivateFile(const fs::path& p, const std::string& what = "") {
    if constexpr (platform::kWindows) {
        EXPECT_NE(permsOf(p) & fs::perms::owner_write, fs::perms::none) << what;
    } else {
        EXPECT_EQ(permsOf(p), fs::perms::owner_read | fs::perms::owner_write) << what;
    }
}

void expectPrivateDir(const fs::path& p) {
    ASSERT_TRUE(fs::is_directory(p)) << p;
    if constexpr (!platform::kWindows) {
        EXPECT_EQ(permsOf(p), fs::perms::owner_all) << p;
    }
}

// The variable the configuration directory comes from.
const std::string kConfigVar = platform::kWindows ? "APPDATA" : "XDG_CONFIG_HOME";
const std::string kSep = platform::kWindows ? "\\" : "/";

TEST(ClientID, MissingFileIsCreatedOnceAndReadBack) {
    TempDir tmp;
    fs::path dir = tmp.path() / "conf" / "Corvane";
    std::string path = (dir / "client-id.txt").string();

    auto first = ClientID(path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(std::regex_match(*first, kLowerUUID)) << *first;
    EXPECT_EQ(slurp(path), *first + "\n");
    expectPrivateFile(path);
    expectPrivateDir(dir);
    expectPrivateDir(tmp.path() / "conf");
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
        std::string path = (tmp.path() / "client-id.txt").string();
        std::ofstream(path, std::ios::binary) << c.content;

        auto got = ClientID(path);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        if (!c.want.empty()) {
            EXPECT_EQ(*got, c.want) << c.name;
            EXPECT_EQ(slurp(path), c.content) << c.name << ": file changed";
        } else {
            EXPECT_TRUE(std::regex_match(*got, kLowerUUID)) << c.name << ": " << *got;
            EXPECT_EQ(slurp(path), *got + "\n") << c.name;
            expectPrivateFile(path, c.name);
        }
    }
}

TEST(ClientID, UnreadableOrUnwritableIsAnError) {
    TempDir tmp;
    auto at = [&](const fs::path& rel) { return (tmp.path() / rel).string(); };
    // The id file is a directory: it exists but cannot be read.
    fs::create_directories(tmp.path() / "a" / "client-id.txt" / "inside");
    // A file stands where the directory would be.
    std::ofstream(tmp.path() / "plain") << "x";

    struct Case {
        std::string name, path, wantText;
        bool wholeText;  // else wantText is the start, before the system's reason
    };
    std::vector<Case> cases = {
        {"directory at the path", at(fs::path("a") / "client-id.txt"),
         "read " + at(fs::path("a") / "client-id.txt") + ": is a directory", true},
    };
    if constexpr (platform::kWindows) {
        // A path through a file is a missing path there, so the id is to be
        // made, and it is the directory that cannot be.
        cases.push_back({"parent is a file", at(fs::path("plain") / "client-id.txt"),
                         "mkdir " + at("plain") + ": ", false});
    } else {
        // "Corvane" is a dangling link: the file is missing and the
        // directory cannot be made.
        fs::create_symlink(tmp.path() / "nowhere" / "deeper", tmp.path() / "Corvane");
        cases.push_back({"directory cannot be made", at(fs::path("Corvane") / "client-id.txt"),
                         "mkdir " + at("Corvane") + ": file exists", true});
        cases.push_back({"parent is a file", at(fs::path("plain") / "client-id.txt"),
                         "open " + at(fs::path("plain") / "client-id.txt") + ": not a directory",
                         true});
    }
    for (const auto& c : cases) {
        auto got = ClientID(c.path);
        ASSERT_FALSE(got) << c.name << ": got " << *got;
        if (c.wholeText) {
            EXPECT_EQ(got.error().text(), c.wantText) << c.name;
        } else {
            EXPECT_TRUE(got.error().text().starts_with(c.wantText))
                << c.name << ": " << got.error().text();
            EXPECT_GT(got.error().text().size(), c.wantText.size()) << c.name << ": no reason";
        }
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
    env.set(kConfigVar, tmp.str());
    ASSERT_EQ(IdentityPath(), tmp.str() + kSep + "Corvane" + kSep + "client-id.txt");

    auto first = clientIdentity();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(slurp(tmp.path() / "Corvane" / "client-id.txt"), first->Owner + "\n");
    expectPrivateDir(tmp.path() / "Corvane");
    EXPECT_EQ(first->Seat.size(), 45u);
    EXPECT_EQ(first->Seat.substr(0, 37), first->Owner + ".");

    auto second = clientIdentity();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Owner, first->Owner);
    EXPECT_NE(second->Seat, first->Seat);
}

TEST(ClientIdentity, ConfigDirectoryErrorIsPassedOn) {
    EnvGuard env;
    env.set(kConfigVar, std::nullopt);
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
