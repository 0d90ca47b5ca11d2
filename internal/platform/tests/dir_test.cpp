// A Dir never leads out of its directory, resolved by openat2 and by the
// element-by-element walk alike; every case runs both ways.

#include "platform/dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/posix/dir.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using posix::Resolution;

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry below `dir` with what a change could touch: kind, content,
// permissions and modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        if (e.is_regular_file()) v += " " + readText(e.path());
        out[fs::relative(e.path(), dir).string()] = v;
    }
    return out;
}

std::set<std::string> asSet(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

template <class T>
Status status(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string readAll(File& f) {
    std::string out;
    uint8_t buf[4093];  // odd-sized, so reads end mid-way through the content
    for (;;) {
        auto n = f.read(buf);
        if (!n) {
            ADD_FAILURE() << n.error().text();
            return out;
        }
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
}

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// root/ is the Dir; outside/ beside it holds what no call may reach.
class DirTest : public testing::TestWithParam<Resolution> {
  protected:
    void SetUp() override {
        if (GetParam() == Resolution::Openat2 && !posix::kernelHasOpenat2())
            GTEST_SKIP() << "the kernel has no openat2";
        posix::chooseResolution(GetParam());
        fs::create_directories(outside / "dir");
        writeText(outside / "secret", "secret");
        writeText(outside / "dir" / "inner", "inner");
        fs::create_directories(root / "a");
        writeText(root / "real", "real");
        auto d = Dir::open(root.string());
        ASSERT_TRUE(d) << d.error().text();
        dir.emplace(std::move(*d));
    }
    void TearDown() override { posix::chooseResolution(std::nullopt); }

    testsupport::TempDir tmp;
    fs::path root = tmp.path() / "root";
    fs::path outside = tmp.path() / "outside";
    std::optional<Dir> dir;
};

using Call = std::function<Status(const Dir&)>;

// Every call of a Dir on one name; rename and link take it on either side.
std::vector<std::pair<std::string, Call>> everyCall(const std::string& file,
                                                    const std::string& dirName) {
    return {
        {"openDir", [=](const Dir& d) { return status(d.openDir(dirName)); }},
        {"openFile", [=](const Dir& d) { return status(d.openFile(file)); }},
        {"createTemp", [=](const Dir& d) { return status(d.createTemp(dirName, ".t-")); }},
        {"stat", [=](const Dir& d) { return status(d.stat(file)); }},
        {"list", [=](const Dir& d) { return status(d.list(dirName)); }},
        {"mkdir", [=](const Dir& d) { return d.mkdir(dirName + "/new", 0755); }},
        {"remove file", [=](const Dir& d) { return d.remove(file); }},
        {"remove dir", [=](const Dir& d) { return d.remove(dirName); }},
        {"rename from", [=](const Dir& d) { return d.rename(file, "moved"); }},
        {"rename to", [=](const Dir& d) { return d.rename("real", dirName + "/new"); }},
        {"link from", [=](const Dir& d) { return d.link(file, "linked"); }},
        {"link to", [=](const Dir& d) { return d.link("real", dirName + "/new"); }},
    };
}

TEST_P(DirTest, ALinkAlongTheNameIsRefusedByEveryCall) {
    fs::create_directories(root / "b" / "dir");
    writeText(root / "b" / "secret", "inside");
    fs::create_symlink(outside, root / "a" / "mid");
    fs::create_symlink("../outside", root / "top");
    // A link that stays inside is refused as well: the name would depend on
    // what a link says, and links are never followed.
    fs::create_symlink("b", root / "in");
    auto before = snapshot(outside);
    for (std::string link : {"a/mid", "top", "in"}) {
        for (const auto& [name, call] : everyCall(link + "/secret", link + "/dir")) {
            Status st = call(*dir);
            ASSERT_FALSE(st) << link << ": " << name;
            EXPECT_TRUE(st.error().is(kOutsideDirectory))
                << link << ": " << name << ": " << st.error().text();
        }
    }
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(readText(root / "real"), "real");
    EXPECT_EQ(readText(root / "b" / "secret"), "inside");
    EXPECT_TRUE(fs::is_directory(root / "b" / "dir"));
}

TEST_P(DirTest, ALinkAsTheLastElementIsNeverFollowed) {
    fs::create_symlink(outside / "secret", root / "last");
    fs::create_symlink(outside / "dir", root / "lastdir");
    auto before = snapshot(outside);

    // Calls that would use what the link points to refuse it.
    std::vector<std::pair<std::string, Call>> refused = {
        {"openDir", [](const Dir& d) { return status(d.openDir("lastdir")); }},
        {"openFile", [](const Dir& d) { return status(d.openFile("last")); }},
        {"createTemp", [](const Dir& d) { return status(d.createTemp("lastdir", ".t-")); }},
        {"list", [](const Dir& d) { return status(d.list("lastdir")); }},
        {"rename from", [](const Dir& d) { return d.rename("last", "moved"); }},
        {"link from", [](const Dir& d) { return d.link("last", "linked"); }},
    };
    for (const auto& [name, call] : refused) {
        Status st = call(*dir);
        ASSERT_FALSE(st) << name;
        EXPECT_TRUE(st.error().is(kOutsideDirectory)) << name << ": " << st.error().text();
    }

    // Calls on the name itself take the link as a name.
    auto info = dir->stat("last");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->kind, FileKind::Link);
    auto made = dir->mkdir("lastdir", 0755);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(kAlreadyExists)) << made.error().text();
    auto linked = dir->link("real", "last");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().is(kAlreadyExists)) << linked.error().text();
    ASSERT_TRUE(dir->remove("lastdir"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "lastdir")));
    ASSERT_TRUE(dir->rename("real", "last"));  // replaces the link, not its target
    EXPECT_FALSE(fs::is_symlink(root / "last"));
    EXPECT_EQ(readText(root / "last"), "real");

    EXPECT_EQ(snapshot(outside), before);
}

TEST_P(DirTest, ClimbingOutAndAbsoluteNamesAreRefused) {
    fs::create_directories(root / "a" / "b");
    auto before = snapshot(outside);
    std::string outsideAbs = outside.string();
    struct Case {
        std::string file, dirName;
    } cases[] = {
        {"../outside/secret", "../outside/dir"},
        {"a/../../outside/secret", "a/../../outside/dir"},
        {"a/b/../../..", "a/b/../../.."},
        {"..", ".."},
        {outsideAbs + "/secret", outsideAbs + "/dir"},
        {"/etc/passwd", "/etc"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, call] : everyCall(c.file, c.dirName)) {
            Status st = call(*dir);
            ASSERT_FALSE(st) << c.file << ": " << name;
            EXPECT_TRUE(st.error().is(kOutsideDirectory))
                << c.file << ": " << name << ": " << st.error().text();
        }
    }
    EXPECT_EQ(snapshot(outside), before);

    // A zero byte is refused, not taken as the end of a shorter name.
    using namespace std::string_view_literals;
    EXPECT_FALSE(dir->remove("real\0/../x"sv));
    EXPECT_FALSE(dir->rename("real\0x"sv, "moved"));
    EXPECT_EQ(readText(root / "real"), "real");

    // Below a Dir opened further down, its own parent is outside too.
    auto a = dir->openDir("a");
    ASSERT_TRUE(a) << a.error().text();
    auto up = a->stat("b/../..");
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().is(kOutsideDirectory));
    EXPECT_EQ(up.error().text(), "stat b/../..: path escapes its directory");

    // ".." that stays inside is a step back.
    auto back = dir->openFile("a/b/../../real");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(readAll(*back), "real");
    auto self = a->stat("b/..");
    ASSERT_TRUE(self) << self.error().text();
    EXPECT_EQ(self->kind, FileKind::Directory);
}

TEST_P(DirTest, ALinkSwappedInAfterOpeningStillDoesNotLeadOut) {
    fs::create_directories(root / "a" / "b");
    writeText(root / "a" / "b" / "secret", "inside");
    auto a = dir->openDir("a");
    ASSERT_TRUE(a) << a.error().text();
    auto before = snapshot(outside);

    // The directory below the open one becomes a link out...
    fs::rename(root / "a" / "b", root / "a" / "b.old");
    fs::create_symlink(outside, root / "a" / "b");
    auto f = a->openFile("b/secret");
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is(kOutsideDirectory)) << f.error().text();
    auto t = a->createTemp("b", ".t-");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(kOutsideDirectory)) << t.error().text();

    // ...and so does the open one itself: the Dir keeps the directory it
    // opened, wherever that now is.
    fs::rename(root / "a", root / "a.old");
    fs::create_symlink(outside, root / "a");
    auto names = a->list();
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(asSet(*names), (std::set<std::string>{"b", "b.old"}));
    auto moved = a->openFile("b.old/secret");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(readAll(*moved), "inside");

    EXPECT_EQ(snapshot(outside), before);
}

TEST_P(DirTest, MkdirAndRemove) {
    ASSERT_TRUE(dir->mkdir("d", 0750));
    auto info = dir->stat("d");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->kind, FileKind::Directory);
    EXPECT_EQ(info->mode, 0750u);
    ASSERT_TRUE(dir->mkdir("d/e", 0755));
    writeText(root / "d" / "e" / "f", "x");
    fs::create_directories(root / "empty");

    struct Case {
        std::string what;
        Status got;
        const Kind* want;  // nullptr: success
    } cases[] = {
        {"mkdir existing", dir->mkdir("d", 0755), &kAlreadyExists},
        {"mkdir missing parent", dir->mkdir("missing/x", 0755), &kNotExist},
        {"mkdir under a file", dir->mkdir("real/x", 0755), &kPathNotFound},
        {"remove non-empty", dir->remove("d/e"), &kNotEmpty},
        {"remove missing", dir->remove("d/none"), &kNotExist},
        {"remove file", dir->remove("d/e/f"), nullptr},
        {"remove empty dir", dir->remove("empty"), nullptr},
        {"remove emptied dir", dir->remove("d/e"), nullptr},
    };
    for (const auto& c : cases) {
        if (c.want == nullptr) {
            EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().text();
        } else {
            ASSERT_FALSE(c.got) << c.what;
            EXPECT_TRUE(c.got.error().is(*c.want)) << c.what << ": " << c.got.error().text();
        }
    }
    EXPECT_FALSE(fs::exists(root / "empty"));
    EXPECT_FALSE(fs::exists(root / "d" / "e"));
    EXPECT_TRUE(fs::is_directory(root / "d"));

    auto missing = dir->stat("missing/x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "stat missing/x: no such file or directory");
    auto notDir = dir->mkdir("real/x", 0755);
    EXPECT_EQ(notDir.error().text(), "mkdir real/x: not a directory");
}

TEST_P(DirTest, ALongNameHoldsNoDescriptorPerElement) {
    std::string chain = "deep";
    for (int i = 0; i < 200; ++i)
        chain += "/d";
    fs::create_directories(root / chain);
    writeText(root / chain / "f", "bottom");
    // Fewer descriptors than the name has elements, in a child process.
    auto resolveWithFewDescriptors = [&] {
        const rlimit low{32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
        if (!dir->openDir(chain)) _exit(1);
        auto f = dir->openFile(chain + "/../d/f");
        if (!f || readAll(*f) != "bottom") _exit(2);
        _exit(0);
    };
    EXPECT_EXIT(resolveWithFewDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_P(DirTest, RenameReplacesAndLinkRefusesATakenName) {
    writeText(root / "a" / "one", "one");
    writeText(root / "two", "two");

    ASSERT_TRUE(dir->rename("a/one", "two"));
    EXPECT_FALSE(fs::exists(root / "a" / "one"));
    EXPECT_EQ(readText(root / "two"), "one");

    ASSERT_TRUE(dir->link("two", "a/second"));
    EXPECT_TRUE(fs::equivalent(root / "two", root / "a" / "second"));
    for (std::string to : {"a/second", "real"}) {
        auto st = dir->link("two", to);
        ASSERT_FALSE(st) << to;
        EXPECT_TRUE(st.error().is(kAlreadyExists)) << st.error().text();
    }
    EXPECT_EQ(dir->link("two", "real").error().text(), "link two real: file exists");
    EXPECT_EQ(readText(root / "real"), "real");

    auto missing = dir->rename("none", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNotExist)) << missing.error().text();
}

TEST_P(DirTest, CreateTempMakesDistinctPrivateFiles) {
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        auto t = dir->createTemp("a/", ".real.corvcp-");
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_TRUE(t->name.starts_with("a/.real.corvcp-")) << t->name;
        EXPECT_GT(t->name.size(), std::string("a/.real.corvcp-").size());
        names.insert(t->name);
        auto info = dir->stat(t->name);
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->kind, FileKind::Regular);
        EXPECT_EQ(info->mode, 0600u);
        EXPECT_EQ(info->size, 0);
    }
    EXPECT_EQ(names.size(), 2u);

    // Written, then committed under its final name by a hard link.
    auto t = dir->createTemp(".", ".x-");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_TRUE(t->name.starts_with(".x-")) << t->name;
    ASSERT_TRUE(t->file.writeAll(bytesOf("content")));
    ASSERT_TRUE(t->file.close());
    ASSERT_TRUE(dir->link(t->name, "final"));
    ASSERT_TRUE(dir->remove(t->name));
    EXPECT_EQ(readText(root / "final"), "content");

    auto slash = dir->createTemp(".", "../x");
    ASSERT_FALSE(slash);
    EXPECT_TRUE(slash.error().is(kOutsideDirectory)) << slash.error().text();
    auto missing = dir->createTemp("none", ".x-");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNotExist)) << missing.error().text();
}

TEST_P(DirTest, StatTellsKindsWithoutFollowing) {
    fs::create_symlink("real", root / "tofile");
    fs::create_symlink("a", root / "todir");
    fs::create_symlink("nowhere", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    struct Case {
        std::string name;
        FileKind want;
    } cases[] = {
        {"real", FileKind::Regular},  {"a", FileKind::Directory}, {"", FileKind::Directory},
        {".", FileKind::Directory},   {"tofile", FileKind::Link}, {"todir", FileKind::Link},
        {"dangling", FileKind::Link}, {"fifo", FileKind::Other},
    };
    for (const auto& c : cases) {
        auto info = dir->stat(c.name);
        ASSERT_TRUE(info) << c.name << ": " << info.error().text();
        EXPECT_EQ(info->kind, c.want) << c.name;
    }
    auto real = dir->stat("real");
    EXPECT_EQ(real->size, 4);
    EXPECT_EQ(real->mode, static_cast<uint32_t>(fs::status(root / "real").permissions()));

    // Only a regular file opens as a File; a FIFO is refused at once rather
    // than waiting for a writer.
    for (std::string name : {"fifo", "a"}) {
        auto f = dir->openFile(name);
        EXPECT_FALSE(f) << name;
    }
    EXPECT_EQ(dir->openFile("fifo").error().text(), "open fifo: not a regular file");
}

TEST_P(DirTest, ListNamesTheEntries) {
    fs::create_directories(root / "a" / "sub");
    writeText(root / "a" / "f", "");
    fs::create_symlink(outside, root / "a" / "out");

    struct Case {
        std::string rel;
        std::set<std::string> want;
    } cases[] = {
        {".", {"a", "real"}},
        {"a", {"sub", "f", "out"}},
        {"a/sub", {}},
    };
    for (const auto& c : cases) {
        auto names = dir->list(c.rel);
        ASSERT_TRUE(names) << c.rel << ": " << names.error().text();
        EXPECT_EQ(asSet(*names), c.want) << c.rel;
    }
    auto file = dir->list("real");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().is(kPathNotFound)) << file.error().text();
}

TEST_P(DirTest, FileRoundTrip) {
    auto t = dir->createTemp(".", ".rt-");
    ASSERT_TRUE(t) << t.error().text();
    File& f = t->file;
    std::string content;
    for (int i = 0; i < 70000; ++i)
        content += static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(f.writeAll(bytesOf(content)));
    ASSERT_TRUE(f.sync());
    ASSERT_TRUE(f.rewind());
    EXPECT_EQ(readAll(f), content);
    EXPECT_EQ(readAll(f), "");  // at the end

    struct Case {
        uint32_t mode, want;
        int64_t mtimeNs;
    } cases[] = {
        {0640, 0640, 1'700'000'000'123'456'789},
        {0100644, 0644, 0},              // type bits are not permission bits
        {04755, 04755, -1'500'000'001},  // before 1970
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(f.setMode(c.mode));
        ASSERT_TRUE(f.setTimes(c.mtimeNs));
        auto info = f.info();
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->kind, FileKind::Regular);
        EXPECT_EQ(info->size, static_cast<int64_t>(content.size()));
        EXPECT_EQ(info->mode, c.want);
        EXPECT_EQ(info->mtimeNs, c.mtimeNs);
        struct stat st {};
        ASSERT_EQ(::stat((root / t->name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_EQ(int64_t{st.st_atim.tv_sec} * 1'000'000'000 + st.st_atim.tv_nsec, c.mtimeNs);
        EXPECT_EQ(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, c.mtimeNs);
    }

    ASSERT_TRUE(f.close());
    EXPECT_TRUE(f.close());  // once closed, nothing more to report

    auto again = dir->openFile(t->name);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(readAll(*again), content);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, DirTest,
                         testing::Values(Resolution::Openat2, Resolution::Walk),
                         [](const testing::TestParamInfo<Resolution>& info) {
                             return info.param == Resolution::Openat2 ? "Openat2" : "Walk";
                         });

}  // namespace
}  // namespace corv::platform
