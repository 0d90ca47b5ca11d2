// corvexec: the request built from its command line, and what it does with
// each line the broker sends, against a scripted broker on a real local pipe;
// exit codes and signals also through the real program.

#include "corvexec.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <sstream>

#include "buildinfo/buildinfo.hpp"
#include "child.hpp"
#include "crypto/crypto.hpp"
#include "localtools.hpp"
#include "testsupport.hpp"

namespace corv::corvexec {
namespace {

using namespace std::chrono_literals;
using protocol::Value;
using testsupport::EnvGuard;
using testsupport::json;
using testsupport::Printed;
using testsupport::ScriptedBroker;
using testsupport::TempDir;

const std::string kBinary = CORVEXEC_BINARY;

TEST(Parse, BuildsTheExecRequest) {
    EnvGuard env;
    env.set("CORVANE_SOCKET", "/run/user/1/tools.sock");
    struct Case {
        std::vector<std::string> args;
        Value request;
        std::string socket = "/run/user/1/tools.sock";
    };
    const Case cases[] = {
        {{"-target", "m1", "--", "cmd", "/c", "exit 3"},
         {{"target_id", "m1"}, {"argv", {"cmd", "/c", "exit 3"}}, {"timeout_ms", 300000}}},
        {{"--target=m1", "-cwd", "/srv", "-timeout-ms", "5", "-socket", "/x.sock", "ls", "-l"},
         {{"target_id", "m1"}, {"argv", {"ls", "-l"}}, {"timeout_ms", 5}, {"cwd", "/srv"}},
         "/x.sock"},
        {{"-target", "m1", "-env", "A=1", "-env", "A=2", "-env", "B=", "-env", "C=x=y", "--",
          "env"},
         {{"target_id", "m1"},
          {"argv", {"env"}},
          {"timeout_ms", 300000},
          {"env", {{"A", "2"}, {"B", ""}, {"C", "x=y"}}}}},
        // A second "--" is the command's own separator no longer.
        {{"-target", "m1", "--", "--", "-x"},
         {{"target_id", "m1"}, {"argv", {"-x"}}, {"timeout_ms", 300000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Printed p;
        Invocation inv = parse(c.args, p.streams());
        ASSERT_FALSE(inv.exitNow) << p.err.str();
        EXPECT_EQ(inv.request, c.request) << inv.request.dump();
        EXPECT_EQ(inv.socket, c.socket);
        EXPECT_EQ(p.err.str(), "");
    }
}

TEST(Parse, RefusesBadCommandLinesWith125) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string required = "corvexec: --target and a command after -- are required\n";
    const Case cases[] = {
        {{"-target", "m1", "-env", "=x", "--", "ls"},
         "invalid value \"=x\" for flag -env: expected KEY=VALUE"},
        {{"-target", "m1", "-env", "novalue", "--", "ls"}, "expected KEY=VALUE"},
        {{"--", "ls"}, required},
        {{"-target", "m1"}, required},
        {{"-target", "m1", "--"}, required},
        {{"-target", "m1", "--", "--"}, required},
        {{"-timeout-ms", "soon", "-target", "m1", "ls"}, "invalid value \"soon\" for flag"},
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-h"}, "Usage of corvexec:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Printed p;
        Invocation inv = parse(c.args, p.streams());
        EXPECT_EQ(inv.exitNow, 125);
        EXPECT_NE(p.err.str().find(c.says), std::string::npos) << p.err.str();
        EXPECT_EQ(p.out.str(), "");
    }
}

TEST(Parse, VersionPrintsTheBuildIdentity) {
    Printed p;
    Invocation inv = parse({"-version"}, p.streams());
    EXPECT_EQ(inv.exitNow, 0);
    EXPECT_EQ(p.out.str(), buildinfo::Full() + "\n");
}

Value output(std::string_view stream, std::string_view text) {
    return {{"type", "exec_output"},
            {"request_id", "r"},
            {"stream", stream},
            {"data", crypto::base64Encode(text)}};
}

TEST(Execute, MapsEveryBrokerLineToOutputAndExitCode) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int exit;
        std::string out = "";
        std::string err = "";
    };
    const Case cases[] = {
        {"exit code", {R"({"type":"exec_exit","exit_code":3})"}, 3},
        {"exit code with a fraction", {R"({"type":"exec_exit","exit_code":2.9})"}, 2},
        {"exit code as text", {R"({"type":"exec_exit","exit_code":"3"})"}, 128},
        {"exit code beyond one byte", {R"({"type":"exec_exit","exit_code":256})"}, 1},
        {"no exit code", {R"({"type":"exec_exit"})"}, 128},
        {"timed out", {R"({"type":"exec_exit","exit_code":0,"timed_out":true})"}, 124},
        {"cancelled", {R"({"type":"exec_exit","exit_code":0,"cancelled":true})"}, 130},
        {"rejected", {R"({"type":"exec_rejected","reason":"busy"})"}, 126, "", "corvexec: busy \n"},
        {"error",
         {R"({"type":"exec_error","code":"connection_lost","message":"relay is offline"})"},
         125,
         "",
         "corvexec: connection_lost relay is offline\n"},
        {"error without texts", {R"({"type":"exec_error","code":7})"}, 125, "", "corvexec:  \n"},
        {"output routed by stream",
         {output("stdout", "out\n").dump(), output("stderr", "err\n").dump(),
          output("", "more\n").dump(), R"({"type":"exec_exit","exit_code":0})"},
         0,
         "out\nmore\n",
         "err\n"},
        {"bad base64",
         {output("stdout", "a").dump(), R"({"type":"exec_output","stream":"stdout","data":"!!"})",
          R"({"type":"exec_exit","exit_code":0})"},
         125,
         "a"},
        {"lines of other kinds are skipped",
         {R"({"type":"exec_started"})", "{}", R"({"type":9})",
          R"({"type":"exec_exit","exit_code":4})"},
         4},
        {"carriage return before the line feed", {"{\"type\":\"exec_exit\",\"exit_code\":5}\r"}, 5},
        {"not an object", {"[1]", R"({"type":"exec_exit","exit_code":0})"}, 125},
        {"pipe ends without an exit", {output("stdout", "x").dump()}, 125, "x"},
        {"line over the limit",
         {R"({"type":"exec_output","data":")" + std::string(524288, 'A') + "\"}",
          R"({"type":"exec_exit","exit_code":0})"},
         125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string path = tmp.str() + "/broker.sock";
        ScriptedBroker broker(path, c.lines);
        Printed p;
        Value request = {{"target_id", "m1"}, {"argv", {"true"}}, {"timeout_ms", 1000}};
        async::CancelSource never;
        int code = execute(path, request, p.streams(), never.token());
        EXPECT_EQ(code, c.exit);
        EXPECT_EQ(p.out.str(), c.out);
        EXPECT_EQ(p.err.str(), c.err);
        EXPECT_EQ(json(broker.finish()), request);
    }
}

// A process status holds one byte: a remote status outside it must not wrap
// into another status, least of all 256 into success.
TEST(ExitCodeOf, AStatusOutsideOneByteIsAFailure) {
    struct Case {
        std::string status;
        int exit;
    } cases[] = {
        {"0", 0},
        {"3", 3},
        {"255", 255},
        {"255.9", 255},
        {"256", 1},
        {"-1", 1},
        {"-0.5", 0},
        {"4294967296", 1},
        {"4294967299", 1},
        {"9223372036854775807", 1},
        {"-9223372036854775808", 1},
        {"18446744073709551615", 1},
        {"1e300", 1},
    };
    for (const auto& c : cases) {
        auto exit = protocol::Message::fromObject(
            Value::parse(R"({"type":"exec_exit","exit_code":)" + c.status + "}"));
        EXPECT_EQ(exitCodeOf(exit), c.exit) << c.status;
    }
}

TEST(Execute, InterruptWritesTheCancelLineOnce) {
    TempDir tmp;
    std::string path = tmp.str() + "/broker.sock";
    async::CancelSource interrupt;
    std::vector<std::string> received;
    ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
        p.send(output("stdout", "running\n").dump());
        auto cancel = p.line();
        received.push_back(cancel.value_or("(none)"));
        p.send(R"({"type":"exec_exit","exit_code":-1,"cancelled":true})");
        while (auto more = p.line())
            received.push_back(*more);
    });
    Printed p;
    std::thread interrupter([&] {
        // The user presses Ctrl+C twice while the command runs.
        interrupt.cancel();
        interrupt.cancel();
    });
    int code = execute(path, Value::object(), p.streams(), interrupt.token());
    interrupter.join();
    broker.finish();
    EXPECT_EQ(code, 130);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(json(received[0]), Value({{"type", "exec_cancel"}, {"signal", "TERM"}}));
}

// The real program against a scripted broker.
testsupport::ChildResult corvexec(const std::vector<std::string>& args,
                                  const std::function<void(int)>& started = {}) {
    return testsupport::runTool(kBinary, "corvexec", args, started);
}

TEST(Program, ExitsWithTheRemoteStatusAndPrintsBothStreams) {
    TempDir tmp;
    std::string path = tmp.str() + "/broker.sock";
    ScriptedBroker broker(path, std::vector<std::string>{
                                    output("stdout", "out\n").dump(),
                                    output("stderr", "err\n").dump(),
                                    R"({"type":"exec_exit","exit_code":3})",
                                });
    auto r = corvexec({"-socket", path, "-target", "m1", "--", "sh", "-c", "exit 3"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    auto request = json(broker.finish());
    EXPECT_EQ(request["argv"], Value({"sh", "-c", "exit 3"}));
    EXPECT_FALSE(request.contains("cwd"));
    EXPECT_FALSE(request.contains("env"));
}

TEST(Program, SignalSendsTheCancelAndEndsWith130) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir tmp;
        std::string path = tmp.str() + "/broker.sock";
        std::promise<int> pid;
        std::string cancel;
        ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
            auto child = pid.get_future();
            // The request is in, so the program watches for signals.
            if (child.wait_for(10s) != std::future_status::ready) return;
            ::kill(child.get(), sig);
            cancel = p.line().value_or("(none)");
            // The broker ends the pipe without an exec_exit.
        });
        auto r = corvexec({"-socket", path, "-target", "m1", "--", "sleep", "60"},
                          [&](int child) { pid.set_value(child); });
        broker.finish();
        EXPECT_EQ(r.exitCode, 130) << r.err;
        EXPECT_EQ(json(cancel), Value({{"type", "exec_cancel"}, {"signal", "TERM"}}));
    }
}

TEST(Program, NoBrokerEndsWith125AtOnce) {
    TempDir tmp;
    auto start = std::chrono::steady_clock::now();
    auto r = corvexec({"-socket", tmp.str() + "/none.sock", "-target", "m1", "--", "true"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_EQ(r.err.rfind("corvexec: daemon unavailable: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace corv::corvexec
