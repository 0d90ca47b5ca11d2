// Runs the real corvane program and compares what it prints and how it exits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "child.hpp"
#include "commands.hpp"
#include "crypto/crypto.hpp"
#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildResult;
using testsupport::runChild;

const std::string kBinary = CORVANE_BINARY;
const std::string kUsage(usageText());

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "corvane-dispatch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        config = (dir / "config").string();
        env = {{"HOME", dir.string()}, {"CORVANE_CONFIG", config}, {"USERNAME", "ann"}};
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeConfig(const std::string& text) { std::ofstream(config, std::ios::binary) << text; }

    ChildResult corvane(std::vector<std::string> args) {
        args.insert(args.begin(), "corvane");
        std::vector<std::string> envList;
        for (const auto& [k, v] : env)
            envList.push_back(k + "=" + v);
        auto r = runChild(kBinary, args, envList);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    fs::path dir;
    std::string config;
    std::map<std::string, std::string> env;
};

TEST_F(Dispatch, NoArgumentsPrintsUsageToStandardError) {
    auto r = corvane({});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
}

TEST_F(Dispatch, HelpWordsPrintUsageToStandardOutput) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"help"}, {"--help"}, {"-h"}, {"help", "connect", "--bogus"}}) {
        auto r = corvane(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(kUsage.starts_with("corvane \xe2\x80\x94 Corvane client\n\n"));
    EXPECT_TRUE(kUsage.ends_with("\n"));
}

TEST_F(Dispatch, VersionPrintsTheBuildIdentityOfTheProgram) {
    std::ifstream in(kBinary, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    auto digest = crypto::sha256(content.str());
    const std::string hashLine = "\nsha256    " + crypto::hexEncode(digest) + "\n";

    auto first = corvane({"version"});
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(first.out.starts_with("0.1.0 (")) << first.out;
    EXPECT_TRUE(first.out.ends_with(hashLine)) << first.out;
    EXPECT_NE(first.out.find(" sha256=" + crypto::hexEncode(digest).substr(0, 16) + "\n"),
              std::string::npos)
        << first.out;
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"version", "extra", "--bogus"}, {"--version"}, {"-v", "x"}}) {
        auto r = corvane(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, first.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Dispatch, UnknownCommandWords) {
    for (std::string word : {"Connect", "LS", "", "--server", "list", "connect\x01"}) {
        auto r = corvane({word, "work"});
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.out, "");
        std::string quoted = word == "connect\x01" ? "\"connect\\x01\"" : "\"" + word + "\"";
        EXPECT_EQ(r.err, "corvane: unknown command " + quoted + "\n\n" + kUsage);
    }
}

TEST_F(Dispatch, SettingsErrorsExit64WithOneLine) {
    const std::string twoProfiles =
        "Host b\n  Server relay.example.net:443\n  Code 111111\n"
        "Host a\n  Server relay.example.net:443\n  Code 222222\n";
    const std::string locked = "Host a\n  Server r:1\n  Code 1\n  Allow connect\n";
    struct Case {
        std::vector<std::string> args;
        std::string config;  // empty: no profile file
        std::string err;
    } cases[] = {
        {{"ls", "a", "b"}, twoProfiles, "expected at most one profile name, got 2: a b"},
        {{"connect", "a", "--", "-x"},
         twoProfiles,
         "expected at most one profile name, got 2: a -x"},
        {{"connect", "-h"}, twoProfiles, "flag: help requested"},
        {{"rtt", "a", "--help"}, twoProfiles, "flag: help requested"},
        {{"connect", "--bogus"}, twoProfiles, "flag provided but not defined: -bogus"},
        {{"rtt", "a", "--server"}, twoProfiles, "flag needs an argument: -server"},
        {{"connect", "--insecure=maybe"},
         twoProfiles,
         "invalid boolean value \"maybe\" for -insecure: parse error"},
        {{"ls", "---code", "1"}, twoProfiles, "bad flag syntax: ---code"},
        {{"connect", "nope"}, twoProfiles, "no profile named \"nope\" (known: a, b)"},
        {{"connect"}, twoProfiles, "name a profile (known: a, b)"},
        {{"connect", "x"}, "", "no profile named \"x\""},
        {{"connect"}, "", "no Relay address: pass --server, or name a profile that has one"},
        {{"connect", "--code", "123456"},
         "",
         "no Relay address: pass --server, or name a profile that has one"},
        {{"ls", "--server", "r:1"},
         "",
         "no pairing code: pass --code, or name a profile that has one"},
        {{"connect", "--new", "--cwd", "/x", "--server", "r:2", "--nickname", "n"},
         locked,
         "profile \"a\" is locked by its Allow line and cannot be redirected from the command "
         "line: "
         "drop --server, --cwd, --new, or use a profile without Allow"},
        {{"ls"}, locked, "profile \"a\" does not allow \"ls\""},
        {{"rtt"},
         "Host a\n  Server r:1\n  Code 1\n  Allow ls\n",
         "profile \"a\" does not allow \"rtt\""},
        {{"connect"}, "Host a\nServer\n", "CONFIG:2: \"Server\" has no value"},
        {{"connect"},
         "Host a\n  Server r:1\n  Code 1\n  RemoteTools yes\n",
         "RemoteTools needs at least one FileRoot"},
        {{"connect"},
         "Host a\n  Server r:1\n  Code 1\n  RemoteTools yes\n  FileRoot srv\n",
         "RemoteTools FileRoot must be absolute: srv"},
        {{"ls"},
         "Host a\n  Server r:1\n  Code 1\n  RemoteTools yes\n  FileRoot /srv\n",
         "RemoteTools needs at least one TrustedSource machine_id"},
    };
    for (const auto& c : cases) {
        std::string label = ::testing::PrintToString(c.args);
        fs::remove(config);
        if (!c.config.empty()) writeConfig(c.config);
        auto r = corvane(c.args);
        std::string want = c.err;
        if (auto at = want.find("CONFIG"); at != std::string::npos) want.replace(at, 6, config);
        EXPECT_EQ(r.exitCode, 64) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, "corvane: " + want + "\n") << label;
    }
}

// The platform's own refusal when no configuration directory is defined.
std::string configDirError() {
    Result<std::string> dir = fail("not looked up");
    {
        testsupport::EnvGuard env;
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("HOME", std::nullopt);
        dir = platform::userConfigDir();
    }
    EXPECT_FALSE(dir);
    return dir ? std::string() : dir.error().text();
}

TEST_F(Dispatch, ProfileFileLocation) {
    // --config wins over CORVANE_CONFIG; an unreadable file is a settings error.
    auto r = corvane({"connect", "--config", dir.string()});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.err, "corvane: read " + dir.string() + ": is a directory\n");

    // Without CORVANE_CONFIG the file is found in the configuration directory.
    env.erase("CORVANE_CONFIG");
    fs::create_directories(dir / ".config" / "Corvane");
    std::ofstream(dir / ".config" / "Corvane" / "config") << "Host home\nServer\n";
    r = corvane({"ls"});
    EXPECT_EQ(r.err, "corvane: " + (dir / ".config" / "Corvane" / "config").string() +
                         ":2: \"Server\" has no value\n");
    EXPECT_EQ(r.exitCode, 64);

    // No configuration directory at all.
    env.erase("HOME");
    r = corvane({"ls"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.err, "corvane: " + configDirError() + "\n");
}

TEST_F(Dispatch, HelpNamesTheProfileFileThatIsRead) {
    const std::string help = corvane({"help"}).out;
    env.erase("CORVANE_CONFIG");
    struct Case {
        std::optional<std::string> xdg;
        fs::path file;      // where the file is read from
        std::string named;  // how the help text names it
    } cases[] = {
        {(dir / "xdg").string(), dir / "xdg" / "Corvane" / "config",
         "$XDG_CONFIG_HOME/Corvane/config"},
        {std::nullopt, dir / ".config" / "Corvane" / "config", "~/.config/Corvane/config"},
    };
    for (const auto& c : cases) {
        if (c.xdg) {
            env["XDG_CONFIG_HOME"] = *c.xdg;
        } else {
            env.erase("XDG_CONFIG_HOME");
        }
        fs::create_directories(c.file.parent_path());
        std::ofstream(c.file) << "Host home\nServer\n";
        // The error names the file that was read.
        auto r = corvane({"ls"});
        EXPECT_EQ(r.err, "corvane: " + c.file.string() + ":2: \"Server\" has no value\n");
        EXPECT_NE(help.find(c.named), std::string::npos) << c.named << " not in\n" << help;
    }
    // A tool socket example that is a path of this system, not a Windows pipe.
    EXPECT_EQ(help.find("\\\\.\\pipe\\"), std::string::npos) << help;
}

TEST_F(Dispatch, ResolvedCommandsReachTheirCommand) {
    // A name that never resolves makes the connecting commands fail at once,
    // after their settings were resolved.
    writeConfig("Host work\n  Server relay.invalid:443\n  Code 123456\n  Allow connect, ls\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ls", "work"},
             {"rtt", "work"},
             {"ls", "work", "--nickname", "n", "--config", config}}) {
        auto r = corvane(args);
        EXPECT_EQ(r.exitCode, 255) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("corvane: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Without a terminal, connect stops before any network traffic.
    auto r = corvane({"connect", "work"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "corvane: connect needs a terminal; run it from one, or use ls if you only want the "
              "session list\n");
}

TEST_F(Dispatch, ShareNeverResolvesSettingsHere) {
    writeConfig("Host a\nthis is not a setting\n");
    // Resolved here, the broken profile or the unknown flag would be the
    // complaint; share itself first asks for its credential.
    auto r = corvane({"share", "a", "--bogus"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane: share requires --credential\n");
}

}  // namespace
}  // namespace corv::corvane
