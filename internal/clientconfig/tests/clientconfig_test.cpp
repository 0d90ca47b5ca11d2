#include "clientconfig/clientconfig.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::clientconfig {
namespace {

namespace fs = std::filesystem;

Profile parseOne(const std::string& text) {
    auto f = Parse(std::string_view(text), "cfg");
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    if (!f || f->Profiles.size() != 1) {
        ADD_FAILURE() << "want one profile from: " << text;
        return {};
    }
    return f->Profiles[0];
}

TEST(Parse, EveryKey) {
    const std::string text =
        "# profiles\n"
        "\n"
        "Host work\n"
        "  Server relay.example.net:443\n"
        "  code = 123456\n"
        "  CWD\t=\t ~/w x \n"
        "  Nic\xe2\x84\xaaName n = m\n"
        "  Fingerprint ab01\n"
        "  CA /a.pem\n"
        "  cafile /b.pem\n"
        "  Insecure YES\n"
        "  RemoteTools on\n"
        "  FileRoot /r1\n"
        "  AllowedRoot /r2\n"
        "  TrustedSource m1\n"
        "  trustedsource m1\n"
        "  AllowExec 1\n"
        "  AllowDelete off\n"
        "  MaxFile +4294967296\n"
        "  ToolSocket \\\\.\\pipe\\tools\n"
        "  Allow connect, ls\n"
        "  ALLOW New\n"
        "host Second Profile\n"
        "HOST=third\n";
    auto f = Parse(std::string_view(text), "/home/u/cfg");
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Path, "/home/u/cfg");
    ASSERT_EQ(f->Profiles.size(), 3u);
    Profile want;
    want.Name = "work";
    want.Server = "relay.example.net:443";
    want.Code = "123456";
    want.CWD = "~/w x";
    want.Nickname = "n = m";
    want.Fingerprint = "ab01";
    want.CAFile = "/b.pem";
    want.Insecure = true;
    want.RemoteTools = true;
    want.FileRoots = {"/r1", "/r2"};
    want.TrustedSources = {"m1", "m1"};
    want.AllowExec = true;
    want.AllowDelete = false;
    want.MaxFile = 4294967296;
    want.ToolSocket = "\\\\.\\pipe\\tools";
    want.Allow = {"connect", "ls", "new"};
    EXPECT_EQ(f->Profiles[0], want);
    EXPECT_EQ(f->Profiles[1].Name, "Second Profile");
    Profile second;
    second.Name = "Second Profile";
    EXPECT_EQ(f->Profiles[1], second);
    EXPECT_EQ(f->Profiles[2].Name, "third");
    EXPECT_TRUE(f->Profiles[0].Allows("ls"));
    EXPECT_FALSE(f->Profiles[0].Allows("LS"));
    EXPECT_FALSE(f->Profiles[1].Allows("connect"));
}

TEST(Parse, ValueForms) {
    struct Case {
        std::string line;
        std::string cwd;
    } cases[] = {
        {"Cwd ~/work", "~/work"},
        {"Cwd=~/work", "~/work"},
        {"Cwd = ~/work", "~/work"},
        {"Cwd\t\t~/work\t", "~/work"},
        {"Cwd ==  =~/work", "~/work"},
        {"Cwd a=b c", "a=b c"},
        // No comments after values.
        {"Cwd ~/work # my note", "~/work # my note"},
        {"\xc2\xa0 Cwd ~/work\xe3\x80\x80", "~/work"},
        {"Cwd ~/work\r", "~/work"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseOne("Host a\n" + c.line + "\n").CWD, c.cwd) << c.line;
}

TEST(Parse, BooleansAndMaxFile) {
    for (std::string v : {"yes", "YES", "On", "true", "TRUE", "1"})
        EXPECT_TRUE(parseOne("Host a\nInsecure " + v).Insecure) << v;
    for (std::string v : {"no", "NO", "off", "False", "0"}) {
        EXPECT_FALSE(parseOne("Host a\nInsecure yes\nInsecure " + v).Insecure) << v;
    }
    EXPECT_EQ(parseOne("Host a\nMaxFile 1").MaxFile, 1);
    EXPECT_EQ(parseOne("Host a\nMaxFile 4294967296").MaxFile, 4294967296);
    EXPECT_EQ(parseOne("Host a\nMaxFile 007").MaxFile, 7);
    EXPECT_EQ(parseOne("Host a").MaxFile, 0);
}

TEST(Parse, AllowFormsAgree) {
    const std::vector<std::string> want = {"connect", "ls"};
    for (std::string lines : {"Allow connect,ls", "Allow connect ls", "Allow connect\nAllow ls",
                              "Allow ,connect,\t, ls,", "Allow CONNECT LS"}) {
        EXPECT_EQ(parseOne("Host a\n" + lines).Allow, want) << lines;
    }
    // Repeats stay.
    EXPECT_EQ(parseOne("Host a\nAllow ls ls").Allow, (std::vector<std::string>{"ls", "ls"}));
}

TEST(Parse, Errors) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"Server x:1\n", "cfg:1: Server comes before any Host"},
        {"# c\n\n  srv x\nHost a\n", "cfg:3: srv comes before any Host"},
        {"Host a\nCode\n", "cfg:2: \"Code\" has no value"},
        {"Host a\nCode =  \t\n", "cfg:2: \"Code\" has no value"},
        {"Host\n", "cfg:1: \"Host\" has no value"},
        {"Host a\nhost a\n", "cfg:2: Host \"a\" is already defined"},
        {"Host a\n# c\n\nHost b\r\nHOST a\n", "cfg:5: Host \"a\" is already defined"},
        {"Host a\nInsecure y\n", "cfg:2: Insecure must be yes or no, not \"y\""},
        {"Host a\nRemoteTools enabled\n", "cfg:2: RemoteTools must be yes or no, not \"enabled\""},
        {"Host a\nAllowExec 2\n", "cfg:2: AllowExec must be yes or no, not \"2\""},
        {"Host a\nAllowDelete t\n", "cfg:2: AllowDelete must be yes or no, not \"t\""},
        {"Host a\nMaxFile 0\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"0\""},
        {"Host a\nMaxFile 4294967297\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"4294967297\""},
        {"Host a\nMaxFile -1\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"-1\""},
        {"Host a\nmaxfile 1e3\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"1e3\""},
        {"Host a\nMaxFile 0x10\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"0x10\""},
        {"Host a\nMaxFile 1_000\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"1_000\""},
        {"Host a\nMaxFile 1 GiB\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"1 GiB\""},
        {"Host a\nMaxFile 99999999999999999999\n",
         "cfg:2: MaxFile must be a byte count from 1 to 4294967296, not \"99999999999999999999\""},
        {"Host a\nAllow , ,\n", "cfg:2: Allow needs at least one capability"},
        {"Host a\nAllow connect,Shell\n",
         "cfg:2: unknown capability \"Shell\"; known ones are connect, ls, new"},
        {"Host a\nAllow rtt\n",
         "cfg:2: unknown capability \"rtt\"; known ones are connect, ls, new"},
        {"Host a\nBogus 1\nAlso 2\n", "cfg:2: unknown setting \"Bogus\""},
        {"Host a\nPort 22\n", "cfg:2: unknown setting \"Port\""},
        {"Host a\nInsecure \"yes\"\n", "cfg:2: Insecure must be yes or no, not \"\\\"yes\\\"\""},
    };
    for (const auto& c : cases) {
        auto f = Parse(std::string_view(c.text), "cfg");
        ASSERT_FALSE(f) << c.text;
        EXPECT_EQ(f.error().text(), c.message);
    }
}

TEST(Parse, EmptyInput) {
    for (std::string text : {"", "\n\n", "# only a comment", "   \t\r\n"}) {
        auto f = Parse(std::string_view(text), "cfg");
        ASSERT_TRUE(f) << text;
        EXPECT_TRUE(f->Profiles.empty());
    }
}

TEST(Parse, LineLengthLimit) {
    // "Cwd " plus the directory plus the line end fills the line exactly.
    auto line = [](size_t total, std::string_view end) {
        return "Cwd " + std::string(total - 4 - end.size(), 'x') + std::string(end);
    };
    struct Case {
        std::string lastLine;
        bool ok;
    } cases[] = {
        {line(65536, "\n"), true},  {line(65536, "\r\n"), true},  {line(65535, ""), true},
        {line(65537, "\n"), false}, {line(65537, "\r\n"), false}, {line(65536, ""), false},
    };
    for (const auto& c : cases) {
        std::string text = "Host a\n" + c.lastLine;
        auto f = Parse(std::string_view(text), "cfg");
        std::string label = std::to_string(c.lastLine.size());
        if (c.ok) {
            ASSERT_TRUE(f) << label << ": " << f.error().text();
            EXPECT_EQ(f->Profiles.at(0).CWD.size(),
                      c.lastLine.find_first_of("\r\n") == std::string::npos
                          ? c.lastLine.size() - 4
                          : c.lastLine.find_first_of("\r\n") - 4);
        } else {
            ASSERT_FALSE(f) << label;
            EXPECT_EQ(f.error().text(), "bufio.Scanner: token too long");
            EXPECT_TRUE(f.error().is(kTokenTooLong));
        }
    }
    // A long line in the middle fails the whole file, not just the line.
    std::string middle = "Host a\n" + line(65537, "\n") + "Host b\n";
    EXPECT_FALSE(Parse(std::string_view(middle), "cfg"));
}

TEST(Parse, ManyLinesAcrossBufferRefills) {
    std::string text = "Host a\n";
    for (int i = 0; i < 20000; ++i)
        text += "TrustedSource machine-" + std::to_string(i) + "\r\n";
    text += "Host b\nCode 7";
    std::istringstream in(text);
    auto f = Parse(in, "cfg");
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_EQ(f->Profiles.size(), 2u);
    ASSERT_EQ(f->Profiles[0].TrustedSources.size(), 20000u);
    EXPECT_EQ(f->Profiles[0].TrustedSources[12345], "machine-12345");
    EXPECT_EQ(f->Profiles[1].Code, "7");

    // Line numbers keep counting across refills.
    text += "\nBroken\n";
    std::istringstream in2(text);
    auto bad = Parse(in2, "cfg");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "cfg:20004: \"Broken\" has no value");
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
    }
    void TearDown() override { fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add); }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    testsupport::TempDir tmp;
    fs::path dir;
};

using Load_ = TempDir;

TEST_F(Load_, ReadsFileMissingIsEmpty) {
    std::string path = write("config", "Host a\nCode 1\n");
    auto f = Load(path);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Path, path);
    ASSERT_EQ(f->Profiles.size(), 1u);
    EXPECT_EQ(f->Profiles[0].Code, "1");

    std::string missing = (dir / "nope" / "config").string();
    auto none = Load(missing);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(none->Path, missing);
    EXPECT_TRUE(none->Profiles.empty());

    auto bad = Load(write("bad", "Host a\nHost a\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), (dir / "bad").string() + ":2: Host \"a\" is already defined");
}

TEST_F(Load_, OpenAndReadErrorsAsTheSystemReportsThem) {
    auto isDir = Load(dir.string());
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error().text(), "read " + dir.string() + ": is a directory");

    std::string file = write("plain", "Host a\n");
    auto notDir = Load(file + "/config");
    if (platform::kWindows) {
        // Windows reports a path through a file as one that is not there.
        ASSERT_TRUE(notDir) << notDir.error().text();
        EXPECT_TRUE(notDir->Profiles.empty());
    } else {
        ASSERT_FALSE(notDir);
        EXPECT_EQ(notDir.error().text(), "open " + file + "/config: not a directory");
    }

#ifndef _WIN32
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
        auto denied = Load(file);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().text(), "open " + file + ": permission denied");
    }
#endif
}

#ifndef _WIN32
// An endless file exists only on POSIX systems.
TEST_F(Load_, EndlessInputIsBounded) {
    auto f = Load("/dev/zero");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "bufio.Scanner: token too long");
}
#endif

class Env : public ::testing::Test {
  protected:
    void SetUp() override {
        // Setting each to its own value records it for the restore.
        for (const char* name : {"CORVANE_CONFIG", "XDG_CONFIG_HOME", "HOME", "APPDATA"})
            env.set(name, platform::lookupEnv(name));
    }
    testsupport::EnvGuard env;
};

using DefaultPath_ = Env;

TEST_F(DefaultPath_, EnvironmentThenConfigDirectory) {
    ASSERT_TRUE(platform::setEnv("CORVANE_CONFIG", "relative/cfg"));
    ASSERT_TRUE(platform::setEnv("XDG_CONFIG_HOME", "/xdg"));
    ASSERT_TRUE(platform::setEnv("APPDATA", "C:\\Users\\ann\\AppData\\Roaming"));
    EXPECT_EQ(DefaultPath(), "relative/cfg");

    ASSERT_TRUE(platform::setEnv("CORVANE_CONFIG", ""));
    // The variable that names the directory, the directory's value and
    // what clearing it leaves.
    struct Step {
        const char* set;
        const char* value;
        const char* want;
    };
    std::vector<Step> steps;
    if (platform::kWindows) {
        steps = {{"APPDATA", "C:\\Users\\ann\\AppData\\Roaming",
                  "C:\\Users\\ann\\AppData\\Roaming\\Corvane\\config"}};
    } else {
        steps = {{"XDG_CONFIG_HOME", "/xdg", "/xdg/Corvane/config"},
                 {"HOME", "/home/ann", "/home/ann/.config/Corvane/config"}};
    }
    ASSERT_TRUE(platform::unsetEnv("CORVANE_CONFIG"));
    for (const auto& s : steps) {
        ASSERT_TRUE(platform::setEnv(s.set, s.value));
        EXPECT_EQ(DefaultPath(), s.want) << s.set;
        ASSERT_TRUE(platform::unsetEnv(s.set));
    }

    // No configuration directory: the platform's own error, unchanged.
    auto want = platform::userConfigDir();
    ASSERT_FALSE(want);
    auto got = DefaultPath();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), want.error().text());
}

}  // namespace
}  // namespace corv::clientconfig
