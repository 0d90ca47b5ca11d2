#include "settings.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "ipc/pipenames.hpp"
#include "platform/pathrules.hpp"
#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::corvane {
namespace {

using clientconfig::File;
using clientconfig::Profile;
using Args = std::vector<std::string>;

TEST(SplitPositional, FlagsBeforeOrAfterTheProfile) {
    struct Case {
        Args in, positional, flags;
    } cases[] = {
        {{}, {}, {}},
        {{"work", "--server", "x"}, {"work"}, {"--server", "x"}},
        {{"--server", "-x", "work"}, {"work"}, {"--server", "-x"}},
        {{"--server", "--", "x"}, {"x"}, {"--server", "--"}},
        {{"--", "-x"}, {"-x"}, {}},
        {{"a", "--", "--", "--new"}, {"a", "--", "--new"}, {}},
        {{"-", "a"}, {"-", "a"}, {}},
        {{"--insecure", "work"}, {"work"}, {"--insecure"}},
        {{"-new", "work", "-insecure=false"}, {"work"}, {"-new", "-insecure=false"}},
        {{"--server=a", "b"}, {"b"}, {"--server=a"}},
        {{"---server", "v"}, {}, {"---server", "v"}},
        {{"--server"}, {}, {"--server"}},
        {{"-unknown", "v"}, {"v"}, {"-unknown"}},
        {{"-h", "v"}, {"v"}, {"-h"}},
        {{"-=x", "v"}, {"v"}, {"-=x"}},
        {{"---", "v"}, {"v"}, {"---"}},
        {{"-cwd", "-", "w"}, {"w"}, {"-cwd", "-"}},
    };
    for (const auto& c : cases) {
        auto got = splitPositional(c.in);
        EXPECT_EQ(got.positional, c.positional) << ::testing::PrintToString(c.in);
        EXPECT_EQ(got.flags, c.flags) << ::testing::PrintToString(c.in);
    }
}

TEST(TakesValue, TextFlagsOnly) {
    for (std::string name : {"config", "server", "code", "cwd", "nickname", "fingerprint", "ca"})
        EXPECT_TRUE(takesValue(name)) << name;
    for (std::string name : {"insecure", "new", "h", "help", "Server", "", "profile", "-server"})
        EXPECT_FALSE(takesValue(name)) << name;
}

TEST(ParseFlags, FieldsSetAndProfile) {
    auto o = parseFlags("connect", {"--server", "-s:1", "work", "-code=12", "--cwd=", "--insecure",
                                    "-new=false", "--ca", "c.pem", "-fingerprint", "ff",
                                    "--nickname", "n", "--config", "cfg", "--server=r:2"});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->profile, "work");
    EXPECT_EQ(o->server, "r:2");  // the last of a repeated flag counts
    EXPECT_EQ(o->code, "12");
    EXPECT_EQ(o->cwd, "");
    EXPECT_TRUE(o->insecure);
    EXPECT_FALSE(o->forceNew);
    EXPECT_EQ(o->caFile, "c.pem");
    EXPECT_EQ(o->fingerprint, "ff");
    EXPECT_EQ(o->nickname, "n");
    EXPECT_EQ(o->configPath, "cfg");
    EXPECT_EQ(o->set, (std::set<std::string>{"ca", "code", "config", "cwd", "fingerprint",
                                             "insecure", "new", "nickname", "server"}));

    auto bare = parseFlags("ls", {});
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->set.empty());
    EXPECT_EQ(bare->profile, "");

    auto dashed = parseFlags("ls", {"--", "-x"});
    ASSERT_TRUE(dashed);
    EXPECT_EQ(dashed->profile, "-x");
}

TEST(ParseFlags, Errors) {
    struct Case {
        Args in;
        std::string message;
    } cases[] = {
        {{"a", "b"}, "expected at most one profile name, got 2: a b"},
        {{"a", "--new", "b", "c"}, "expected at most one profile name, got 3: a b c"},
        {{"-", "a"}, "expected at most one profile name, got 2: - a"},
        {{"--nope"}, "flag provided but not defined: -nope"},
        {{"--code"}, "flag needs an argument: -code"},
        {{"--new=yes"}, "invalid boolean value \"yes\" for -new: parse error"},
        {{"--insecure="}, "invalid boolean value \"\" for -insecure: parse error"},
        {{"---new"}, "bad flag syntax: ---new"},
        {{"--=new"}, "bad flag syntax: --=new"},
        {{"-h"}, "flag: help requested"},
        {{"work", "-help"}, "flag: help requested"},
        // The flag error comes before the count of positional words.
        {{"a", "b", "--nope"}, "flag provided but not defined: -nope"},
    };
    for (const auto& c : cases) {
        auto o = parseFlags("connect", c.in);
        ASSERT_FALSE(o) << c.message;
        EXPECT_EQ(o.error().text(), c.message);
    }
}

Profile profile(std::string name, std::string server = "", std::string code = "") {
    Profile p;
    p.Name = std::move(name);
    p.Server = std::move(server);
    p.Code = std::move(code);
    return p;
}

TEST(Alternatives, SortedByBytes) {
    EXPECT_EQ(alternatives(File{}), "");
    File f;
    for (std::string n : {"b", "a", "A", "a b", "\xc3\xa9"})
        f.Profiles.push_back(profile(n));
    EXPECT_EQ(alternatives(f), " (known: A, a, a b, b, \xc3\xa9)");
}

options toolsRecord(std::vector<std::string> roots, std::vector<std::string> sources) {
    options o;
    o.remoteTools = true;
    o.fileRoots = std::move(roots);
    o.trustedSources = std::move(sources);
    return o;
}

// A file root is a path of this system: its own absolute form and separators.
const std::string kSrv = platform::kWindows ? "C:\\srv" : "/srv";

TEST(ValidateRemoteTools, CleansAndDeduplicates) {
    struct Case {
        Args roots, want;
    } c = platform::kWindows
              ? Case{{"C:\\srv\\a\\", "C:\\srv\\a\\.", "C:\\srv\\\\a", "C:\\srv\\b\\..\\a",
                      "C:/srv/b", "C:\\", "\\\\host\\share\\x\\", "//host/share/x"},
                     {"C:\\srv\\a", "C:\\srv\\b", "C:\\", "\\\\host\\share\\x"}}
              : Case{{"/srv/a/", "/srv/a/.", "/srv//a", "/srv/b/../a", "/srv/b", "/"},
                     {"/srv/a", "/srv/b", "/"}};
    auto o = toolsRecord(c.roots, {" m1 ", "m1", "\tm2\n", std::string(64, 'x')});
    ASSERT_TRUE(validateRemoteTools(o));
    EXPECT_EQ(o.fileRoots, c.want);
    EXPECT_EQ(o.trustedSources, (std::vector<std::string>{"m1", "m2", std::string(64, 'x')}));
}

TEST(ValidateRemoteTools, Refusals) {
    struct Case {
        options record;
        std::string message;
    };
    std::vector<Case> cases = {
        {toolsRecord({}, {}), "RemoteTools needs at least one FileRoot"},
        {toolsRecord({}, {"m1"}), "RemoteTools needs at least one FileRoot"},
        {toolsRecord({kSrv, "srv"}, {"m1"}), "RemoteTools FileRoot must be absolute: srv"},
        {toolsRecord({"./x"}, {"m1"}), "RemoteTools FileRoot must be absolute: ./x"},
        {toolsRecord({""}, {"m1"}), "RemoteTools FileRoot must be absolute: "},
        {toolsRecord({kSrv}, {}), "RemoteTools needs at least one TrustedSource machine_id"},
        {toolsRecord({kSrv}, {"  "}), "RemoteTools TrustedSource must be 1..64 bytes: \"\""},
        {toolsRecord({kSrv}, {"m1", std::string(65, 'y')}),
         "RemoteTools TrustedSource must be 1..64 bytes: \"" + std::string(65, 'y') + "\""},
        {toolsRecord({kSrv}, {std::string("m\0x", 3)}),
         "RemoteTools TrustedSource must be 1..64 bytes: \"m\\x00x\""},
        // Roots are checked before sources.
        {toolsRecord({"rel"}, {""}), "RemoteTools FileRoot must be absolute: rel"},
    };
    // What is absolute elsewhere but not here.
    const Args foreign = platform::kWindows ? Args{"/srv", "\\srv", "C:srv", "\\\\host"}
                                            : Args{"C:\\work", "C:/work", "\\\\host\\share\\x"};
    for (const auto& root : foreign)
        cases.push_back(
            {toolsRecord({root}, {"m1"}), "RemoteTools FileRoot must be absolute: " + root});
    for (const auto& c : cases) {
        options o = c.record;
        auto st = validateRemoteTools(o);
        ASSERT_FALSE(st) << c.message;
        EXPECT_EQ(st.error().text(), c.message);
    }
}

// Resolution reads the environment: every test starts from a known one.
class Resolve : public ::testing::Test {
  protected:
    static constexpr const char* kVars[] = {"CORVANE_SERVER",
                                            "CORVANE_CODE",
                                            "CORVANE_FINGERPRINT",
                                            "CORVANE_CA",
                                            "CORVANE_CONTROLLER_SOCKET",
                                            "USERNAME"};
    void SetUp() override {
        for (const char* name : kVars)
            env.set(name, std::nullopt);
    }
    static void setEnv(const char* name, const std::string& value) {
        ASSERT_TRUE(platform::setEnv(name, value));
    }
    static Result<options> resolveArgs(std::string_view command, const File& file,
                                       const Args& args) {
        auto flags = parseFlags(command, args);
        if (!flags) return fail(flags.error());
        return resolve(command, file, *flags);
    }
    testsupport::EnvGuard env;  // puts the environment back after each test
};

File threeProfiles() {
    return File{"cfg",
                {profile("work", "w.example:1", "111111"), profile("home", "h.example:2", "222222"),
                 profile("lab", "", "333333")}};
}

TEST_F(Resolve, EnvironmentAloneNeedsNoProfile) {
    setEnv("CORVANE_SERVER", "env.example:3");
    setEnv("CORVANE_CODE", "444444");
    auto o = resolveArgs("connect", threeProfiles(), {});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->server, "env.example:3");
    EXPECT_EQ(o->code, "444444");
    EXPECT_EQ(o->profile, "");

    // A flag can stand in for either half.
    setEnv("CORVANE_CODE", "");
    o = resolveArgs("connect", threeProfiles(), {"--code", "555555"});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->server, "env.example:3");
    EXPECT_EQ(o->code, "555555");

    auto half = resolveArgs("connect", threeProfiles(), {});
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().text(), "name a profile (known: home, lab, work)");
}

TEST_F(Resolve, Precedence) {
    struct Case {
        std::string profileServer, envServer;
        Args args;
        std::string want;
    } cases[] = {
        {"p.example:1", "e.example:1", {"work"}, "p.example:1"},
        {"", "e.example:1", {"work"}, "e.example:1"},
        {"p.example:1", "e.example:1", {"work", "--server", "f.example:1"}, "f.example:1"},
        {"", "", {"work", "--server=f.example:1"}, "f.example:1"},
    };
    for (const auto& c : cases) {
        setEnv("CORVANE_SERVER", c.envServer);
        File f{"cfg", {profile("work", c.profileServer, "1")}};
        auto o = resolveArgs("connect", f, c.args);
        ASSERT_TRUE(o) << o.error().text();
        EXPECT_EQ(o->server, c.want) << ::testing::PrintToString(c.args);
    }

    // The other environment fields merge after the profile too.
    setEnv("CORVANE_FINGERPRINT", "envfp");
    setEnv("CORVANE_CA", "env.pem");
    Profile p = profile("work", "s:1", "1");
    p.CAFile = "profile.pem";
    auto o = resolveArgs("connect", File{"cfg", {p}}, {});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->fingerprint, "envfp");
    EXPECT_EQ(o->caFile, "profile.pem");
}

TEST_F(Resolve, FalseSwitchDoesNotOverrideProfile) {
    Profile p = profile("work", "s:1", "1");
    p.Insecure = true;
    auto o = resolveArgs("connect", File{"cfg", {p}}, {"--insecure=false", "--new=false"});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_TRUE(o->insecure);
    EXPECT_FALSE(o->forceNew);
    EXPECT_TRUE(o->set.contains("insecure"));
}

TEST_F(Resolve, LockDown) {
    Profile p = profile("work", "s:1", "1");
    p.Allow = {"connect"};
    File f{"cfg", {p}};
    auto refused = resolveArgs("connect", f, {"--new", "--cwd", "/x", "work", "--server", "t:2"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "profile \"work\" is locked by its Allow line and cannot be redirected from the "
              "command line: drop --server, --cwd, --new, or use a profile without Allow");

    // Every refused flag counts whatever its value.
    auto all = resolveArgs("ls", f,
                           {"work", "--insecure=false", "--ca=", "--fingerprint", "f", "--code",
                            "1", "--server", "s:1", "--cwd", "", "--new"});
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(),
              "profile \"work\" is locked by its Allow line and cannot be redirected from the "
              "command line: drop --server, --code, --cwd, --fingerprint, --ca, --insecure, --new, "
              "or use a profile without Allow");

    auto free = resolveArgs("connect", f, {"work", "--nickname", "me", "--config", "other"});
    ASSERT_TRUE(free) << free.error().text();
    EXPECT_EQ(free->nickname, "me");
    EXPECT_EQ(free->configPath, "other");

    // The lock applies to an automatically chosen profile too, and comes
    // before the capability check.
    auto order = resolveArgs("ls", f, {"--new"});
    ASSERT_FALSE(order);
    EXPECT_TRUE(order.error().text().starts_with("profile \"work\" is locked"))
        << order.error().text();

    // Address and code on the command line choose no profile, so nothing is locked.
    auto unlocked = resolveArgs("ls", f, {"--server", "t:2", "--code", "2", "--new"});
    ASSERT_TRUE(unlocked) << unlocked.error().text();
    EXPECT_EQ(unlocked->server, "t:2");
}

TEST_F(Resolve, Capabilities) {
    struct Case {
        std::vector<std::string> allow;
        std::string command;
        std::string refusal;  // empty: allowed
    } cases[] = {
        {{"ls"}, "ls", ""},
        {{"ls"}, "connect", "profile \"p\" does not allow \"connect\""},
        {{"ls"}, "rtt", "profile \"p\" does not allow \"rtt\""},
        {{"connect"}, "rtt", ""},
        {{"connect"}, "connect", ""},
        {{"connect"}, "ls", "profile \"p\" does not allow \"ls\""},
        {{"new"}, "connect", "profile \"p\" does not allow \"connect\""},
        {{"connect", "ls"}, "ls", ""},
        {{}, "ls", ""},
    };
    for (const auto& c : cases) {
        Profile p = profile("p", "s:1", "1");
        p.Allow = c.allow;
        auto o = resolveArgs(c.command, File{"cfg", {p}}, {"p"});
        if (c.refusal.empty()) {
            EXPECT_TRUE(o) << c.command << ": " << o.error().text();
        } else {
            ASSERT_FALSE(o) << c.command;
            EXPECT_EQ(o.error().text(), c.refusal);
        }
    }
}

TEST_F(Resolve, ProfileChoice) {
    struct Case {
        File file;
        Args args;
        std::string wantServer;
        std::string refusal;
    } cases[] = {
        {threeProfiles(), {"home"}, "h.example:2", ""},
        {threeProfiles(), {"Home"}, "", "no profile named \"Home\" (known: home, lab, work)"},
        {File{"cfg", {profile("only", "o:1", "1")}}, {}, "o:1", ""},
        {File{"cfg", {profile("only", "o:1", "1")}},
         {"other"},
         "",
         "no profile named \"other\" (known: only)"},
        {File{"cfg", {}}, {"x"}, "", "no profile named \"x\""},
        {File{"cfg", {}},
         {},
         "",
         "no Relay address: pass --server, or name a profile that has one"},
        {threeProfiles(),
         {"lab"},
         "",
         "no Relay address: pass --server, or name a profile that has one"},
        {File{"cfg", {profile("s", "s:1", "")}},
         {},
         "",
         "no pairing code: pass --code, or name a profile that has one"},
        // Address and code from flags skip the profile choice.
        {threeProfiles(), {"--server", "f:1", "--code", "9"}, "f:1", ""},
        {threeProfiles(), {"--server", "f:1"}, "", "name a profile (known: home, lab, work)"},
        // The first of two blocks with the same name wins.
        {File{"cfg", {profile("d", "first:1", "1"), profile("d", "second:1", "1")}},
         {"d"},
         "first:1",
         ""},
    };
    for (const auto& c : cases) {
        std::string label = ::testing::PrintToString(c.args);
        auto o = resolveArgs("connect", c.file, c.args);
        if (c.refusal.empty()) {
            ASSERT_TRUE(o) << label << ": " << o.error().text();
            EXPECT_EQ(o->server, c.wantServer) << label;
        } else {
            ASSERT_FALSE(o) << label;
            EXPECT_EQ(o.error().text(), c.refusal) << label;
        }
    }
}

TEST_F(Resolve, NicknameDefaultsToHostName) {
    auto host = platform::hostName();
    ASSERT_TRUE(host);
    Profile p = profile("p", "s:1", "1");
    auto o = resolveArgs("connect", File{"cfg", {p}}, {});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->nickname, *host);
    p.Nickname = "from-profile";
    o = resolveArgs("connect", File{"cfg", {p}}, {});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->nickname, "from-profile");
    o = resolveArgs("connect", File{"cfg", {p}}, {"--nickname=flag"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->nickname, "flag");
}

TEST_F(Resolve, RemoteToolsDefaults) {
    Profile p = profile("p", "s:1", "1");
    p.RemoteTools = true;
    p.FileRoots = {kSrv + (platform::kWindows ? "\\x\\" : "/x/"), platform::joinPath(kSrv, "x")};
    p.TrustedSources = {" agent-1 "};
    p.AllowExec = true;

    setEnv("USERNAME", "Ann Lee");
    auto o = resolveArgs("connect", File{"cfg", {p}}, {});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->maxFile, 1073741824);
    EXPECT_EQ(o->toolSocket, "\\\\.\\pipe\\corvane-controller-ann_lee-a36e143c");
    EXPECT_EQ(o->toolSocket, ipc::ControllerPath());
    EXPECT_EQ(o->fileRoots, (std::vector<std::string>{platform::joinPath(kSrv, "x")}));
    EXPECT_EQ(o->trustedSources, (std::vector<std::string>{"agent-1"}));
    EXPECT_TRUE(o->allowExec);
    EXPECT_FALSE(o->allowDelete);

    setEnv("CORVANE_CONTROLLER_SOCKET", "\\\\.\\pipe\\mine");
    o = resolveArgs("connect", File{"cfg", {p}}, {});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->toolSocket, "\\\\.\\pipe\\mine");

    p.MaxFile = 5;
    p.ToolSocket = "\\\\.\\pipe\\profile";
    o = resolveArgs("connect", File{"cfg", {p}}, {});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->maxFile, 5);
    EXPECT_EQ(o->toolSocket, "\\\\.\\pipe\\profile");

    // Without RemoteTools nothing is checked or filled.
    p.RemoteTools = false;
    p.FileRoots = {"relative"};
    p.MaxFile = 0;
    p.ToolSocket = "";
    o = resolveArgs("connect", File{"cfg", {p}}, {});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->maxFile, 0);
    EXPECT_EQ(o->toolSocket, "");
    EXPECT_EQ(o->fileRoots, (std::vector<std::string>{"relative"}));
}

TEST(Merge, FillsOnlyEmptyFields) {
    options o;
    o.profile = "given";
    o.server = "flag:1";
    o.set = {"server"};
    Profile p = profile("other", "p:1", "123");
    p.CWD = "~/w";
    p.Insecure = true;
    p.FileRoots = {"/a"};
    p.MaxFile = 7;
    merge(o, p);
    Profile later = profile("later", "l:1", "999");
    later.CWD = "~/later";
    later.FileRoots = {"/b"};
    later.MaxFile = 9;
    merge(o, later);
    EXPECT_EQ(o.profile, "given");
    EXPECT_EQ(o.server, "flag:1");
    EXPECT_EQ(o.code, "123");
    EXPECT_EQ(o.cwd, "~/w");
    EXPECT_TRUE(o.insecure);
    EXPECT_FALSE(o.forceNew);
    EXPECT_EQ(o.fileRoots, (std::vector<std::string>{"/a"}));
    EXPECT_EQ(o.maxFile, 7);
    EXPECT_EQ(o.set, (std::set<std::string>{"server"}));
}

}  // namespace
}  // namespace corv::corvane
