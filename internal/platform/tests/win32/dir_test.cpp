// The confined directory on Windows: no way out through "..", an absolute
// or drive name, a symbolic link or a junction; and the operations the
// remote-tools services use, on real files.

#include "platform/dir.hpp"

// windows.h, through win32.hpp, before the headers that need its types.
// clang-format off
#include "platform/win32/win32.hpp"
#include <winioctl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using win32::toWide;

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

std::string readAll(File& f) {
    std::string out;
    uint8_t buf[7];  // small, so that a read is called more than once
    for (;;) {
        auto n = f.read(buf);
        if (!n) {
            ADD_FAILURE() << n.error().text();
            return out;
        }
        if (*n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

// The mount-point layout of a reparse buffer, which only the driver kit's
// headers declare.
struct MountPointBuffer {
    DWORD ReparseTag;
    USHORT ReparseDataLength;
    USHORT Reserved;
    USHORT SubstituteNameOffset;
    USHORT SubstituteNameLength;
    USHORT PrintNameOffset;
    USHORT PrintNameLength;
    WCHAR PathBuffer[1];
};
constexpr size_t kReparseHeaderSize = 8;

// A junction (mount point) at `at` to the directory `target`, as mklink /J
// makes one.
bool makeJunction(const fs::path& at, const fs::path& target) {
    if (!::CreateDirectoryW(at.wstring().c_str(), nullptr)) return false;
    win32::Handle h(::CreateFileW(at.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!h.valid()) return false;
    std::wstring sub = L"\\??\\" + target.wstring();
    std::wstring print = target.wstring();
    std::vector<uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    auto* r = reinterpret_cast<MountPointBuffer*>(buf.data());
    auto& mp = *r;
    r->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    mp.SubstituteNameOffset = 0;
    mp.SubstituteNameLength = static_cast<USHORT>(sub.size() * sizeof(wchar_t));
    mp.PrintNameOffset = static_cast<USHORT>((sub.size() + 1) * sizeof(wchar_t));
    mp.PrintNameLength = static_cast<USHORT>(print.size() * sizeof(wchar_t));
    std::copy(sub.begin(), sub.end(), mp.PathBuffer);
    mp.PathBuffer[sub.size()] = 0;
    std::copy(print.begin(), print.end(), mp.PathBuffer + sub.size() + 1);
    mp.PathBuffer[sub.size() + 1 + print.size()] = 0;
    const size_t pathBytes = (sub.size() + print.size() + 2) * sizeof(wchar_t);
    r->ReparseDataLength = static_cast<USHORT>(8 + pathBytes);
    DWORD ret = 0;
    return ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, r,
                             kReparseHeaderSize + r->ReparseDataLength, nullptr, 0, &ret,
                             nullptr) != 0;
}

class WinDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path() / "root";
        fs::create_directories(root_ / "sub");
        fs::create_directories(tmp_.path() / "outside");
        std::ofstream(root_ / "file.txt") << "inside";
        std::ofstream(tmp_.path() / "outside" / "secret") << "secret";
        auto d = Dir::open(root_.string());
        ASSERT_TRUE(d) << d.error().text();
        dir_.emplace(std::move(*d));
    }

    const Dir& dir() const { return *dir_; }

    // Every call that takes a name, so that a refusal is checked for each.
    std::vector<std::pair<std::string, std::function<Status(std::string_view)>>> everyCall() const {
        auto status = [](auto r) -> Status {
            if (!r) return fail(r.error());
            return {};
        };
        const Dir& d = dir();
        return {
            {"openDir", [&d, status](std::string_view n) { return status(d.openDir(n)); }},
            {"openFile", [&d, status](std::string_view n) { return status(d.openFile(n)); }},
            {"stat", [&d, status](std::string_view n) { return status(d.stat(n)); }},
            {"list", [&d, status](std::string_view n) { return status(d.list(n)); }},
            {"createTemp",
             [&d, status](std::string_view n) { return status(d.createTemp(n, "t")); }},
            {"mkdir", [&d](std::string_view n) { return d.mkdir(std::string(n) + "/new", 0700); }},
            {"remove", [&d](std::string_view n) { return d.remove(std::string(n) + "/secret"); }},
            {"rename from",
             [&d](std::string_view n) { return d.rename(std::string(n) + "/secret", "got"); }},
            {"rename to",
             [&d](std::string_view n) { return d.rename("file.txt", std::string(n) + "/moved"); }},
            {"link",
             [&d](std::string_view n) { return d.link(std::string(n) + "/secret", "got"); }},
        };
    }

    // `through` leads outside: every call is refused with kOutsideDirectory
    // and nothing outside changed.
    void expectNoWayOut(const std::string& through) {
        for (auto& [call, fn] : everyCall()) {
            auto st = fn(through);
            ASSERT_FALSE(st) << call << " " << through;
            EXPECT_TRUE(st.error().is(kOutsideDirectory)) << call << ": " << st.error().text();
        }
        EXPECT_TRUE(fs::exists(tmp_.path() / "outside" / "secret"));
        EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "new"));
        EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "moved"));
        EXPECT_FALSE(fs::exists(root_ / "got"));
    }

    testsupport::TempDir tmp_;
    fs::path root_;
    std::optional<Dir> dir_;
};

TEST_F(WinDirTest, ClimbingOutAbsoluteAndDriveNamesAreRefused) {
    const std::string outside = (tmp_.path() / "outside").string();
    for (std::string name : {std::string("../outside"), std::string("..\\outside"),
                             std::string("sub/../../outside"), std::string("sub\\..\\..\\outside"),
                             outside, "\\" + outside.substr(3), outside.substr(0, 2) + "outside"}) {
        SCOPED_TRACE(name);
        expectNoWayOut(name);
    }
    // ".." that stays inside is fine.
    EXPECT_TRUE(dir().stat("sub/../file.txt"));
    EXPECT_TRUE(dir().stat("sub\\..\\file.txt"));
}

TEST_F(WinDirTest, AJunctionIsALinkAndIsNeverFollowed) {
    if (!makeJunction(root_ / "junction", tmp_.path() / "outside")) {
        GTEST_SKIP() << "junctions cannot be made here: " << win32::errorText(::GetLastError());
    }
    // Through the system, the junction does lead out.
    ASSERT_TRUE(fs::exists(root_ / "junction" / "secret"));
    expectNoWayOut("junction");
    auto st = dir().stat("junction");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->kind, FileKind::Link);
    // Removing it removes the junction, not what it points to.
    ASSERT_TRUE(dir().remove("junction"));
    EXPECT_FALSE(fs::exists(root_ / "junction"));
    EXPECT_TRUE(fs::exists(tmp_.path() / "outside" / "secret"));
}

TEST_F(WinDirTest, ASymbolicLinkIsNeverFollowed) {
    const auto outsideDir = tmp_.path() / "outside";
    if (!::CreateSymbolicLinkW(
            (root_ / "dirlink").wstring().c_str(), outsideDir.wstring().c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !::CreateSymbolicLinkW((root_ / "filelink").wstring().c_str(),
                               (outsideDir / "secret").wstring().c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "symbolic links cannot be made here: "
                     << win32::errorText(::GetLastError());
    }
    // Some systems answer success without making the link.
    if ((::GetFileAttributesW((root_ / "dirlink").wstring().c_str()) &
         FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        !fs::exists(root_ / "dirlink")) {
        GTEST_SKIP() << "symbolic links are not made here";
    }
    expectNoWayOut("dirlink");
    // A link to a file is refused wherever it is opened.
    for (auto& [call, fn] : everyCall()) {
        if (call != "openFile" && call != "openDir" && call != "list" && call != "createTemp")
            continue;
        auto st = fn("filelink");
        ASSERT_FALSE(st) << call;
        EXPECT_TRUE(st.error().is(kOutsideDirectory)) << call << ": " << st.error().text();
    }
    for (auto name : {"dirlink", "filelink"}) {
        auto st = dir().stat(name);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(st->kind, FileKind::Link) << name;
    }
    auto r = dir().rename("filelink", "moved");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kOutsideDirectory)) << r.error().text();
    ASSERT_TRUE(dir().remove("filelink"));
    EXPECT_TRUE(fs::exists(outsideDir / "secret"));
}

TEST_F(WinDirTest, NamesWindowsReadsSpeciallyAreRefused) {
    // An alternate data stream is not a file of the directory.
    for (auto name : {"file.txt:stream", "file.txt::$DATA", "sub/x:y"}) {
        auto f = dir().openFile(name);
        EXPECT_FALSE(f) << name;
        EXPECT_FALSE(dir().createTemp(".", "a:b")) << name;
        auto m = dir().mkdir(name, 0700);
        EXPECT_FALSE(m) << name;
    }
    auto nul = dir().stat(std::string_view("file.txt\0x", 10));
    EXPECT_FALSE(nul);
    EXPECT_TRUE(fs::is_empty(root_ / "sub"));
}

TEST_F(WinDirTest, ErrorKinds) {
    struct Case {
        std::string what;
        std::function<Status()> call;
        const Kind* kind;
    };
    fs::create_directories(root_ / "full");
    std::ofstream(root_ / "full" / "x") << "x";
    const Dir& d = dir();
    const Case cases[] = {
        {"missing",
         [&]() -> Status {
             if (auto st = d.stat("missing"); !st) return fail(st.error());
             return {};
         },
         &kNotExist},
        {"file as a directory", [&] { return d.mkdir("file.txt/x", 0700); }, &kPathNotFound},
        {"mkdir taken", [&] { return d.mkdir("sub", 0700); }, &kAlreadyExists},
        {"remove full", [&] { return d.remove("full"); }, &kNotEmpty},
        {"link taken", [&] { return d.link("file.txt", "full/x"); }, &kAlreadyExists},
        {"link a directory", [&] { return d.link("sub", "sublink"); }, &kPermissionDenied},
    };
    for (const auto& c : cases) {
        auto st = c.call();
        ASSERT_FALSE(st) << c.what;
        EXPECT_TRUE(st.error().is(*c.kind)) << c.what << ": " << st.error().text();
    }
    auto f = d.openFile("sub");
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().text().find("is a directory"), std::string::npos) << f.error().text();
}

TEST_F(WinDirTest, CreateTempRenameOverAndHardLink) {
    auto a = dir().createTemp("sub", ".part-");
    auto b = dir().createTemp("sub", ".part-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->name, b->name);
    EXPECT_TRUE(a->name.starts_with("sub/.part-")) << a->name;
    ASSERT_TRUE(a->file.writeAll(bytes("new content")));
    ASSERT_TRUE(a->file.sync());
    ASSERT_TRUE(a->file.rewind());
    EXPECT_EQ(readAll(a->file), "new content");
    // Renamed while still open, over an existing file.
    ASSERT_TRUE(dir().rename(a->name, "file.txt"));
    ASSERT_TRUE(a->file.close());
    auto f = dir().openFile("file.txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(readAll(*f), "new content");
    EXPECT_FALSE(fs::exists(root_ / a->name));

    ASSERT_TRUE(dir().link("file.txt", "sub/second"));
    auto g = dir().openFile("sub/second");
    ASSERT_TRUE(g);
    EXPECT_EQ(readAll(*g), "new content");
    ASSERT_TRUE(dir().remove("file.txt"));
    EXPECT_TRUE(dir().stat("sub/second"));
}

TEST_F(WinDirTest, ListMkdirAndRemove) {
    ASSERT_TRUE(dir().mkdir("sub/made", 0700));
    std::ofstream(root_ / "sub" / toWide("caf\xc3\xa9")) << "x";
    auto names = dir().list("sub");
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
              (std::set<std::string>{"made", "caf\xc3\xa9"}));
    auto top = dir().list();
    ASSERT_TRUE(top) << top.error().text();
    EXPECT_EQ(std::set<std::string>(top->begin(), top->end()),
              (std::set<std::string>{"sub", "file.txt"}));
    auto st = dir().stat("sub/made");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, FileKind::Directory);
    ASSERT_TRUE(dir().remove("sub/made"));
    EXPECT_FALSE(fs::exists(root_ / "sub" / "made"));
    // A directory is never removed, nor moved, through a name for itself,
    // even when it is empty.
    auto empty = dir().openDir("sub");
    ASSERT_TRUE(empty);
    fs::remove(root_ / "sub" / toWide("caf\xc3\xa9"));
    for (auto name : {".", ""}) {
        EXPECT_FALSE(empty->remove(name)) << name;
        EXPECT_FALSE(empty->rename(name, "../moved")) << name;
    }
    EXPECT_TRUE(fs::is_directory(root_ / "sub"));
}

TEST_F(WinDirTest, TimesAndReadOnly) {
    auto t = dir().createTemp(".", "t");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->file.writeAll(bytes("12345")));
    // 2001-09-09 01:46:40.1234567 UTC, and a time before 1970.
    for (int64_t ns : {int64_t{1'000'000'000'123'456'700}, int64_t{-86'400'000'000'000}}) {
        ASSERT_TRUE(t->file.setTimes(ns));
        auto info = t->file.info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mtimeNs, ns);
        EXPECT_EQ(info->size, 5);
        EXPECT_EQ(info->kind, FileKind::Regular);
    }
    ASSERT_TRUE(t->file.setMode(0444));
    auto info = t->file.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 0200, 0u);
    DWORD attrs = ::GetFileAttributesW((root_ / t->name).wstring().c_str());
    EXPECT_NE(attrs & FILE_ATTRIBUTE_READONLY, 0u);
    // Times still set on a read-only file through the open handle.
    ASSERT_TRUE(t->file.setTimes(0));
    ASSERT_TRUE(t->file.close());
    auto st = dir().stat(t->name);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mtimeNs, 0);
    EXPECT_EQ(st->mode & 0200, 0u);
    // A read-only file is removed as POSIX removes one.
    ASSERT_TRUE(dir().remove(t->name));
    EXPECT_FALSE(fs::exists(root_ / t->name));

    // A new version replaces a read-only file, as a rename does on POSIX.
    auto old = dir().createTemp(".", "old");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->file.setMode(0));
    ASSERT_TRUE(old->file.close());
    auto next = dir().createTemp(".", "next");
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->file.writeAll(bytes("next")));
    ASSERT_TRUE(next->file.close());
    auto over = dir().rename(next->name, old->name);
    ASSERT_TRUE(over) << over.error().text();
    auto replaced = dir().openFile(old->name);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(readAll(*replaced), "next");

    auto w = dir().createTemp(".", "w");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->file.setMode(0444));
    ASSERT_TRUE(w->file.setMode(0644));
    auto wi = w->file.info();
    ASSERT_TRUE(wi);
    EXPECT_NE(wi->mode & 0200, 0u);
}

TEST_F(WinDirTest, OpenNeedsAnAbsoluteDirectory) {
    EXPECT_FALSE(Dir::open("relative"));
    auto missing = Dir::open((tmp_.path() / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNotExist)) << missing.error().text();
    auto file = Dir::open((root_ / "file.txt").string());
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().is(kPathNotFound)) << file.error().text();
}

}  // namespace
}  // namespace corv::platform
