#include "controller/attach.hpp"

#include <gtest/gtest.h>

namespace corv::controller {
namespace {

TEST(ResolveRemotePath, HomeFormsAndPassThrough) {
    struct Case {
        std::string cwd, home, os, want;
    } cases[] = {
        {"", "/home/u", "linux", "/home/u"},
        {"  ~ \t", "/home/u", "linux", "/home/u"},
        {"~", "/home/u/", "linux", "/home/u/"},  // a lone tilde keeps the home as it is
        {"~/src/x", "/home/u/", "linux", "/home/u/src/x"},
        {"~//src", "/home/u//", "linux", "/home/u/src"},
        {"~/", "/home/u//", "linux", "/home/u"},
        {"~\\src", "/home/u", "", "/home/u/src"},  // either separator after the tilde
        {"~\\src", "C:\\Users\\u", "windows", "C:\\Users\\u\\src"},
        {"~/src", "C:\\Users\\u", "windows", "C:\\Users\\u\\src"},
        {"~/src/x", "C:\\Users\\u\\", "windows", "C:\\Users\\u\\src/x"},  // rest untouched
        {"~\\", "C:\\Users\\u\\", "windows", "C:\\Users\\u"},
        {"~/work", "/", "linux", "work"},  // the root base vanishes in the join
        {"~/", "/", "linux", ""},
        {"~/work", "", "linux", "work"},
        {"~alice/x", "/home/u", "linux", "~alice/x"},
        {" work ", "/home/u", "linux", "work"},
        {"/srv", "/home/u", "linux", "/srv"},
        {"/srv/", "/home/u", "linux", "/srv/"},  // only normalized when compared
        {"~~/x", "/home/u", "linux", "~~/x"},
        {"\xc2\xa0~/x\xe3\x80\x80", "/home/u", "linux", "/home/u/x"},
        {"~/x", "/home/u", "Windows", "/home/u/x"},  // only the exact lower-case name
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveRemotePath(c.cwd, c.home, c.os), c.want)
            << "cwd \"" << c.cwd << "\" home \"" << c.home << "\" os \"" << c.os << "\"";
}

TEST(RemotePathsEqual, WindowsAndPosixRules) {
    struct Case {
        std::string a, b, os;
        bool want;
    } cases[] = {
        {"C:/Work/", "c:\\work", "windows", true},
        {"C:\\", "C:\\\\", "windows", true},
        {"C:\\", "C:/", "windows", true},
        {"C:", "C:\\", "windows", false},  // drive-relative is not the root
        {"C:\\a\\\\", "c:\\A", "windows", true},
        {" C:\\Work ", "c:\\work\\", "windows", true},
        {"C:\\a\\\\b", "C:\\a\\b", "windows", false},  // inner separators are kept
        {"C:\\a\\.", "C:\\a", "windows", false},       // no dot processing
        {"\\\\srv\\share\\", "//SRV/share", "windows", true},
        {"C:\\K", "c:\\\xe2\x84\xaa", "windows", true},  // Kelvin sign folds to k
        {"C:\\stra\xc3\x9f"
         "e",
         "C:\\strasse", "windows", false},                          // ß is not ss
        {"C:\\\xc3\x84rger", "c:\\\xc3\xa4rger", "windows", true},  // Ä ä
        {"/home/U", "/home/u", "linux", false},
        {"/home/U", "/home/u", "", false},
        {"/home/U", "/home/u", "Windows", false},
        {"/srv/", "/srv", "linux", true},
        {"/srv//", "/srv", "darwin", true},
        {"/", "/", "linux", true},
        {"/", "//", "linux", true},
        {"/", "", "linux", false},
        {"/srv\\", "/srv", "linux", true},  // a trailing backslash counts as a separator
        {"C:/Work", "C:\\Work", "linux", false},
        {"C:\\", "C:", "linux", true},  // no drive rule elsewhere: the separator goes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemotePathsEqual(c.a, c.b, c.os), c.want)
            << "\"" << c.a << "\" vs \"" << c.b << "\" on \"" << c.os << "\"";
        EXPECT_EQ(RemotePathsEqual(c.b, c.a, c.os), c.want)
            << "\"" << c.b << "\" vs \"" << c.a << "\" on \"" << c.os << "\"";
    }
}

PTYInfo pty(int64_t id, std::string cwd, std::string client, std::string state = "running") {
    return PTYInfo{id, std::move(cwd), std::move(state), "ctl-" + std::to_string(id),
                   std::move(client)};
}

TEST(ChooseAttach, PrefersOwnThenLowestOther) {
    const std::string me = "0b4e8c1e-5d7a-4f43-9a53-1c2b3d4e5f60";
    struct Case {
        std::string name;
        std::vector<PTYInfo> ptys;
        std::string cwd, clientID, os;
        AttachChoice want;
    } cases[] = {
        {"own before a lower other",
         {pty(3, "/w", "other"), pty(7, "/w", me)},
         "/w",
         me,
         "linux",
         {true, pty(7, "/w", me), false}},
        {"lowest of the others",
         {pty(5, "/w", "other"), pty(3, "/w", "third")},
         "/w",
         me,
         "linux",
         {true, pty(3, "/w", "third"), true}},
        {"lowest of my own",
         {pty(9, "/w", me), pty(2, "/w", "other"), pty(4, "/w", me)},
         "/w",
         me,
         "linux",
         {true, pty(4, "/w", me), false}},
        {"equal IDs: the earlier entry",
         {pty(4, "/w", "a"), pty(4, "/w/", "b")},
         "/w",
         me,
         "linux",
         {true, pty(4, "/w", "a"), true}},
        {"negative IDs compare as numbers",
         {pty(1, "/w", "a"), pty(-2, "/w", "b")},
         "/w",
         me,
         "linux",
         {true, pty(-2, "/w", "b"), true}},
        {"empty client id: everything is someone else's",
         {pty(6, "/w", ""), pty(8, "/w", "other")},
         "/w",
         "",
         "linux",
         {true, pty(6, "/w", ""), true}},
        {"client id compared byte for byte",
         {pty(6, "/w", "ABC")},
         "/w",
         "abc",
         "windows",
         {true, pty(6, "/w", "ABC"), true}},
        {"not running is never chosen",
         {pty(1, "/w", me, "exited"), pty(2, "/w", me, "Running"), pty(3, "/w", me, "")},
         "/w",
         me,
         "linux",
         {}},
        {"other directories are never chosen",
         {pty(1, "/w/sub", me), pty(2, "/W", me), pty(3, "/", me)},
         "/w",
         me,
         "linux",
         {}},
        {"windows paths compared loosely",
         {pty(1, "D:\\Other", me), pty(2, "c:/Work/", "other")},
         "C:\\work",
         me,
         "windows",
         {true, pty(2, "c:/Work/", "other"), true}},
        {"no PTYs", {}, "/w", me, "linux", {}},
    };
    for (const auto& c : cases) {
        AttachChoice got = ChooseAttach(c.ptys, c.cwd, c.clientID, c.os);
        EXPECT_EQ(got.attach, c.want.attach) << c.name;
        EXPECT_EQ(got.pty, c.want.pty) << c.name << ": got ID " << got.pty.ID;
        EXPECT_EQ(got.shared, c.want.shared) << c.name;
    }
}

TEST(Displaced, RunningInDirectorySortedByID) {
    std::vector<PTYInfo> ptys = {
        pty(9, "/w", "a"),
        pty(2, "/w/", "me"),
        pty(5, "/w", "b", "exited"),
        pty(1, "/other", "me"),
        pty(4, "/w", "c"),
        pty(4, "/w//", "d"),
        pty(-1, "/w", "e", "stopping"),
    };
    std::vector<PTYInfo> want = {pty(2, "/w/", "me"), pty(4, "/w", "c"), pty(4, "/w//", "d"),
                                 pty(9, "/w", "a")};
    EXPECT_EQ(Displaced(ptys, "/w", "linux"), want);
    EXPECT_TRUE(Displaced(ptys, "/none", "linux").empty());
    EXPECT_TRUE(Displaced({}, "/w", "linux").empty());

    std::vector<PTYInfo> win = {pty(3, "C:\\Src", "a"), pty(1, "c:/src/", "b"),
                                pty(2, "C:\\src\\x", "c")};
    std::vector<PTYInfo> wantWin = {pty(1, "c:/src/", "b"), pty(3, "C:\\Src", "a")};
    EXPECT_EQ(Displaced(win, "C:\\src", "windows"), wantWin);
    EXPECT_TRUE(Displaced(win, "C:\\src", "linux").empty());
}

}  // namespace
}  // namespace corv::controller
