#include "flags/flags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace corv::flags {
namespace {

// A set shaped like the local tools' flags, with every built-in kind.
struct Tool {
    bool v = false, del = false, h = false;
    std::string socket, cwd, s;
    int64_t timeout = 0;
    std::map<std::string, std::string> env;
    std::vector<std::string> envCalls;
    std::ostringstream out;
    FlagSet set{"tool", ErrorHandling::ContinueOnError};

    explicit Tool(bool defineH = false) {
        set.SetOutput(&out);
        set.BoolVar(v, "v", false, "print version");
        set.BoolVar(del, "delete", false, "remove destination entries");
        set.StringVar(socket, "socket", "\\\\.\\pipe\\x",
                      "Corvane endpoint named pipe (\\\\.\\pipe\\...)");
        set.StringVar(cwd, "cwd", "", "remote absolute `dir`");
        set.StringVar(s, "s", "x", "one letter text");
        set.Int64Var(timeout, "timeout-ms", 300000, "remote timeout in milliseconds");
        set.Func("env", "environment override KEY=VALUE (repeatable)",
                 [this](const std::string& kv) -> Status {
                     envCalls.push_back(kv);
                     auto eq = kv.find('=');
                     if (eq == std::string::npos || eq == 0) return fail("expected KEY=VALUE");
                     env[kv.substr(0, eq)] = kv.substr(eq + 1);
                     return {};
                 });
        if (defineH) set.BoolVar(h, "h", false, "my own h");
    }
};

const std::string kToolDefaults =
    "  -cwd dir\n"
    "    \tremote absolute dir\n"
    "  -delete\n"
    "    \tremove destination entries\n"
    "  -env value\n"
    "    \tenvironment override KEY=VALUE (repeatable)\n"
    "  -s string\n"
    "    \tone letter text (default \"x\")\n"
    "  -socket string\n"
    "    \tCorvane endpoint named pipe (\\\\.\\pipe\\...) (default \"\\\\\\\\.\\\\pipe\\\\x\")\n"
    "  -timeout-ms int\n"
    "    \tremote timeout in milliseconds (default 300000)\n"
    "  -v\tprint version\n";

TEST(FlagSet, ParsesLikeGo) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> rest;
        bool v = false, del = false;
        std::string socket = "\\\\.\\pipe\\x";
        int64_t timeout = 300000;
    } cases[] = {
        {{}, {}},
        {{"-v"}, {}, true},
        {{"--v", "--delete"}, {}, true, true},
        {{"-v=false", "--delete=T"}, {}, false, true},
        // A switch never takes the next argument.
        {{"-v", "false"}, {"false"}, true},
        // Parsing stops at the first argument that is not a flag.
        {{"--delete=0", "x", "-v"}, {"x", "-v"}, false, false},
        {{"-", "-v"}, {"-", "-v"}},
        {{"--", "-v"}, {"-v"}},
        {{"-v", "--", "--", "y"}, {"--", "y"}, true},
        // A text flag takes the next argument whatever it looks like.
        {{"-socket", "-v"}, {}, false, false, "-v"},
        {{"-socket", "--"}, {}, false, false, "--"},
        {{"--socket=a=b", "-socket="}, {}, false, false, ""},
        {{"-socket=a=b"}, {}, false, false, "a=b"},
        {{"-socket", "one", "-socket", "two"}, {}, false, false, "two"},
        {{"-timeout-ms", "0x1F"}, {}, false, false, "\\\\.\\pipe\\x", 31},
        {{"-timeout-ms=-1_000"}, {}, false, false, "\\\\.\\pipe\\x", -1000},
        {{"-timeout-ms=0o17"}, {}, false, false, "\\\\.\\pipe\\x", 15},
        {{"-timeout-ms=017"}, {}, false, false, "\\\\.\\pipe\\x", 15},
        {{"-timeout-ms=+0b101"}, {}, false, false, "\\\\.\\pipe\\x", 5},
        {{"-timeout-ms=-9223372036854775808"}, {}, false, false, "\\\\.\\pipe\\x", INT64_MIN},
    };
    for (const auto& c : cases) {
        Tool t;
        std::string label = ::testing::PrintToString(c.args);
        ASSERT_TRUE(t.set.Parse(c.args)) << label;
        EXPECT_EQ(t.set.Args(), c.rest) << label;
        EXPECT_EQ(t.v, c.v) << label;
        EXPECT_EQ(t.del, c.del) << label;
        EXPECT_EQ(t.socket, c.socket) << label;
        EXPECT_EQ(t.timeout, c.timeout) << label;
        EXPECT_EQ(t.out.str(), "") << label;
    }
}

TEST(FlagSet, ErrorsPrintMessageThenUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-V"}, "flag provided but not defined: -V"},
        {{"-socket"}, "flag needs an argument: -socket"},
        {{"-v", "--cwd"}, "flag needs an argument: -cwd"},
        {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
        {{"-delete="}, "invalid boolean value \"\" for -delete: parse error"},
        {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
        {{"-v=\x01\xff"}, "invalid boolean value \"\\x01\\xff\" for -v: parse error"},
        {{"-timeout-ms", "12a"}, "invalid value \"12a\" for flag -timeout-ms: parse error"},
        {{"-timeout-ms", ""}, "invalid value \"\" for flag -timeout-ms: parse error"},
        {{"-timeout-ms=1__0"}, "invalid value \"1__0\" for flag -timeout-ms: parse error"},
        {{"-timeout-ms=_1"}, "invalid value \"_1\" for flag -timeout-ms: parse error"},
        {{"-timeout-ms=0x"}, "invalid value \"0x\" for flag -timeout-ms: parse error"},
        {{"-timeout-ms=9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -timeout-ms: value out of range"},
        {{"-timeout-ms=-9223372036854775809"},
         "invalid value \"-9223372036854775809\" for flag -timeout-ms: value out of range"},
        {{"-env", "=x"}, "invalid value \"=x\" for flag -env: expected KEY=VALUE"},
        {{"---v"}, "bad flag syntax: ---v"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--="}, "bad flag syntax: --="},
        {{"--=v"}, "bad flag syntax: --=v"},
    };
    for (const auto& c : cases) {
        Tool t;
        auto st = t.set.Parse(c.args);
        ASSERT_FALSE(st) << c.message;
        EXPECT_EQ(st.error().text(), c.message);
        EXPECT_FALSE(st.error().is(kHelp));
        EXPECT_EQ(t.out.str(), c.message + "\nUsage of tool:\n" + kToolDefaults);
    }
}

TEST(FlagSet, HelpWhenNotDefined) {
    for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
        Tool t;
        auto st = t.set.Parse({"-v", arg, "-delete"});
        ASSERT_FALSE(st) << arg;
        EXPECT_TRUE(st.error().is(kHelp));
        EXPECT_EQ(st.error().text(), "flag: help requested");
        // Only the usage, no message line.
        EXPECT_EQ(t.out.str(), "Usage of tool:\n" + kToolDefaults);
        EXPECT_TRUE(t.v);
        EXPECT_FALSE(t.del);
    }
    Tool own(true);
    ASSERT_TRUE(own.set.Parse({"-h"}));
    EXPECT_TRUE(own.h);
    auto st = own.set.Parse({"-help"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kHelp));
}

TEST(FlagSet, CustomUsageAndUnnamedSet) {
    Tool t;
    int calls = 0;
    t.set.Usage = [&] { ++calls; };
    ASSERT_FALSE(t.set.Parse({"-x"}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(t.out.str(), "flag provided but not defined: -x\n");

    std::ostringstream out;
    bool b = false;
    FlagSet unnamed("", ErrorHandling::ContinueOnError);
    unnamed.SetOutput(&out);
    unnamed.BoolVar(b, "b", true, "on by default");
    ASSERT_FALSE(unnamed.Parse({"-c"}));
    EXPECT_EQ(out.str(),
              "flag provided but not defined: -c\nUsage:\n  -b\ton by default (default true)\n");
}

TEST(FlagSet, RepeatsAndVisits) {
    Tool t;
    ASSERT_TRUE(t.set.Parse({"-env", "A=1", "--env=B=x=y", "-env", "A=2", "-env=C=", "-v"}));
    EXPECT_EQ(t.env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
    EXPECT_EQ(t.envCalls, (std::vector<std::string>{"A=1", "B=x=y", "A=2", "C="}));
    std::vector<std::string> given;
    t.set.Visit([&](const Flag& f) { given.push_back(f.Name); });
    EXPECT_EQ(given, (std::vector<std::string>{"env", "v"}));
    EXPECT_EQ(t.set.NFlag(), 2u);
    std::vector<std::string> all;
    t.set.VisitAll([&](const Flag& f) { all.push_back(f.Name); });
    EXPECT_EQ(all,
              (std::vector<std::string>{"cwd", "delete", "env", "s", "socket", "timeout-ms", "v"}));

    // The remembered default is the value at definition, not after parsing.
    ASSERT_NE(t.set.Lookup("timeout-ms"), nullptr);
    EXPECT_EQ(t.set.Lookup("timeout-ms")->DefValue, "300000");
    EXPECT_EQ(t.set.Lookup("nope"), nullptr);
    ASSERT_TRUE(t.set.Set("timeout-ms", "7"));
    EXPECT_EQ(t.timeout, 7);
    EXPECT_EQ(t.set.Set("nope", "1").error().text(), "no such flag -nope");
    EXPECT_EQ(t.set.Set("timeout-ms", "x").error().text(), "parse error");
}

TEST(FlagSet, PrintDefaultsLayout) {
    Tool t;
    t.set.PrintDefaults();
    EXPECT_EQ(t.out.str(), kToolDefaults);

    std::ostringstream out;
    bool on = true, q = false;
    int64_t n = 0;
    std::string text;
    FlagSet f("x", ErrorHandling::ContinueOnError);
    f.SetOutput(&out);
    f.BoolVar(on, "on", true, "first line\nsecond line");
    f.BoolVar(q, "q", false, "quiet");
    f.Int64Var(n, "n", 0, "a `count` of things and `more`");
    f.StringVar(text, "t", "", "unpaired ` quote");
    f.StringVar(text, "u", "a\"b", "quoted default");
    f.PrintDefaults();
    EXPECT_EQ(out.str(),
              "  -n count\n"
              "    \ta count of things and `more`\n"
              "  -on\n"
              "    \tfirst line\n"
              "    \tsecond line (default true)\n"
              "  -q\tquiet\n"
              "  -t string\n"
              "    \tunpaired ` quote\n"
              "  -u string\n"
              "    \tquoted default (default \"a\\\"b\")\n");
    auto [name, usage] = UnquoteUsage(*f.Lookup("n"));
    EXPECT_EQ(name, "count");
    EXPECT_EQ(usage, "a count of things and `more`");
}

TEST(ParseBool, AcceptsGoSpellingsOnly) {
    for (std::string s : {"1", "t", "T", "true", "True", "TRUE"})
        EXPECT_EQ(parseBool(s), true) << s;
    for (std::string s : {"0", "f", "F", "false", "False", "FALSE"})
        EXPECT_EQ(parseBool(s), false) << s;
    for (std::string s : {"", "yes", "tRUE", "truE", "2", " true", "on"}) {
        auto r = parseBool(s);
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error().text(), "strconv.ParseBool: parsing \"" + s + "\": invalid syntax");
    }
}

TEST(ParseInt, MatchesStrconv) {
    struct Case {
        std::string in;
        IntError err;
        int64_t want;
    } cases[] = {
        {"0", IntError::None, 0},
        {"-0", IntError::None, 0},
        {"+12", IntError::None, 12},
        {"0x_1F", IntError::None, 31},
        {"0X1f", IntError::None, 31},
        {"0b1_0", IntError::None, 2},
        {"0_7", IntError::None, 7},
        {"1_000_000", IntError::None, 1000000},
        {"9223372036854775807", IntError::None, INT64_MAX},
        {"-9223372036854775808", IntError::None, INT64_MIN},
        {"9223372036854775808", IntError::Range, INT64_MAX},
        {"-9223372036854775809", IntError::Range, INT64_MIN},
        {"99999999999999999999999", IntError::Range, INT64_MAX},
        {"", IntError::Syntax, 0},
        {"-", IntError::Syntax, 0},
        {"+-1", IntError::Syntax, 0},
        {"08", IntError::Syntax, 0},
        {"0b", IntError::Syntax, 0},
        {"0b2", IntError::Syntax, 0},
        {"1_", IntError::Syntax, 0},
        {"_1", IntError::Syntax, 0},
        {"1__2", IntError::Syntax, 0},
        {" 1", IntError::Syntax, 0},
        {"1e3", IntError::Syntax, 0},
    };
    for (const auto& c : cases) {
        int64_t got = -42;
        EXPECT_EQ(parseInt(c.in, 64, got), c.err) << c.in;
        EXPECT_EQ(got, c.want) << c.in;
    }
    int64_t got = 0;
    EXPECT_EQ(parseInt("2147483648", 32, got), IntError::Range);
    EXPECT_EQ(got, 2147483647);
    EXPECT_EQ(parseInt("-2147483648", 32, got), IntError::None);
    EXPECT_EQ(got, -2147483648LL);
}

TEST(FlagSetDeathTest, ExitOnError) {
    auto run = [](std::vector<std::string> args) {
        bool v = false;
        FlagSet f("corvcp", ErrorHandling::ExitOnError);
        f.BoolVar(v, "version", false, "print build identity and exit");
        (void)f.Parse(args);
        std::exit(v ? 7 : 8);
    };
    EXPECT_EXIT(run({"-nope"}), ::testing::ExitedWithCode(2),
                "flag provided but not defined: -nope\nUsage of corvcp:\n  -version\n");
    EXPECT_EXIT(run({"-help"}), ::testing::ExitedWithCode(0), "Usage of corvcp:");
    EXPECT_EXIT(run({"-version"}), ::testing::ExitedWithCode(7), "");
}

TEST(Discard, SwallowsOutput) {
    discard() << "nothing" << std::string(100000, 'x');
    EXPECT_TRUE(discard().good());
}

}  // namespace
}  // namespace corv::flags
