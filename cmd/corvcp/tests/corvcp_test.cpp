// corvcp: operands and flags, the exit code of each error code, the
// progress throttle, and the lines of a copy from a scripted broker on a real
// local pipe; the signal path through the real program.

#include "corvcp.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "buildinfo/buildinfo.hpp"
#include "child.hpp"
#include "localtools.hpp"
#include "platform/paths.hpp"
#include "testsupport.hpp"

namespace corv::corvcp {
namespace {

using namespace std::chrono_literals;
using protocol::Value;
using testsupport::EnvGuard;
using testsupport::json;
using testsupport::Printed;
using testsupport::ScriptedBroker;
using testsupport::TempDir;

const std::string kBinary = CORVCP_BINARY;

TEST(Remote, OnlyATargetOfTwoOrMoreBytesWithAPathIsRemote) {
    struct Case {
        const char* operand;
        bool isRemote;
        const char* target = "";
        const char* path = "";
    };
    const Case cases[] = {
        {"m1:/srv/a.txt", true, "m1", "/srv/a.txt"},
        {"m1:/a:b", true, "m1", "/a:b"},
        {"ab:c", true, "ab", "c"},
        {"C:\\data\\a.txt", false},
        {"x:y", false},
        {"m1:", false},
        {":/srv", false},
        {"./a.txt", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Operand o = remote(c.operand);
        EXPECT_EQ(o.isRemote, c.isRemote) << c.operand;
        EXPECT_EQ(o.target, c.target) << c.operand;
        EXPECT_EQ(o.path, c.path) << c.operand;
    }
}

TEST(Parse, BuildsTheFileCopyRequest) {
    EnvGuard env;
    env.set("CORVANE_SOCKET", "/run/user/1/tools.sock");
    auto abs = [](const char* p) { return *platform::absolutePath(p); };
    struct Case {
        std::vector<std::string> args;
        Value request;
        std::string socket = "/run/user/1/tools.sock";
    };
    const Case cases[] = {
        {{"m1:/srv/a.txt", "./a.txt"},
         {{"op", "file_copy"},
          {"type", "file_offer"},
          {"overwrite", false},
          {"timeout_ms", 300000},
          {"target_id", "m1"},
          {"path", "/srv/a.txt"},
          {"direction", "pull"},
          {"local_path", abs("a.txt")}}},
        {{"-overwrite", "--timeout-ms=5", "-socket", "/x.sock", "C:\\data\\a.txt", "m1:/srv/a.txt"},
         {{"op", "file_copy"},
          {"type", "file_offer"},
          {"overwrite", true},
          {"timeout_ms", 5},
          {"target_id", "m1"},
          {"path", "/srv/a.txt"},
          {"direction", "push"},
          {"local_path", abs("C:\\data\\a.txt")}},
         "/x.sock"},
        {{"x:y", "m1:/z"},
         {{"op", "file_copy"},
          {"type", "file_offer"},
          {"overwrite", false},
          {"timeout_ms", 300000},
          {"target_id", "m1"},
          {"path", "/z"},
          {"direction", "push"},
          {"local_path", abs("x:y")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Printed p;
        Invocation inv = parse("corvcp", c.args, p.streams());
        ASSERT_FALSE(inv.exitNow) << p.err.str();
        EXPECT_EQ(inv.request, c.request) << inv.request.dump();
        EXPECT_EQ(inv.socket, c.socket);
        EXPECT_EQ(p.err.str(), "");
    }
}

TEST(Parse, RefusesBadCommandLines) {
    const std::string exactlyOne = "corvcp: exactly one operand must be TARGET_ID:/absolute/path\n";
    const std::string both = "corvcp: source and destination required\n";
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    };
    const Case cases[] = {
        {{"m1:", "./a.txt"}, 125, exactlyOne},
        {{"m1:/a", "m2:/b"}, 125, exactlyOne},
        {{"a", "b"}, 125, exactlyOne},
        {{"m1:/a"}, 125, both},
        {{"m1:/a", "b", "c"}, 125, both},
        {{}, 125, both},
        {{"-timeout-ms", "soon", "m1:/a", "b"}, 2, "invalid value \"soon\" for flag -timeout-ms"},
        {{"-nope", "m1:/a", "b"}, 2, "flag provided but not defined: -nope"},
        {{"-h"}, 0, "Usage of /usr/bin/corvcp:"},
        {{"--help"}, 0, "-overwrite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Printed p;
        Invocation inv = parse("/usr/bin/corvcp", c.args, p.streams());
        EXPECT_EQ(inv.exitNow, c.exit);
        EXPECT_NE(p.err.str().find(c.says), std::string::npos) << p.err.str();
    }
    Printed p;
    EXPECT_EQ(parse("corvcp", {"-version"}, p.streams()).exitNow, 0);
    EXPECT_EQ(p.out.str(), buildinfo::Full() + "\n");
}

TEST(ExitCodeFor, SortsErrorCodesIntoTimeoutRefusalAndFailure) {
    for (const char* code :
         {"busy", "cancelled", "too_large", "size_mismatch", "already_exists", "source_changed",
          "invalid_request", "sha256_mismatch", "path_outside_root", "permission_denied"})
        EXPECT_EQ(exitCodeFor(code), 126) << code;
    EXPECT_EQ(exitCodeFor("stream_timeout"), 124);
    for (const char* code : {"io_error", "connection_lost", "", "Busy", "busy "})
        EXPECT_EQ(exitCodeFor(code), 125) << code;
}

TEST(ProgressThrottle, FirstFinalAndOnePerInterval) {
    using Clock = ProgressThrottle::Clock;
    const Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        int64_t bytes;
        bool printed;
    };
    const Step steps[] = {
        {0ms, 1, true},     // the first line
        {10ms, 2, false},   //
        {99ms, 3, false},   //
        {100ms, 4, true},   // an interval after the last printed one
        {150ms, 5, false},  //
        {160ms, 10, true},  // bytes reach the total
        {170ms, 10, true},  // and again
        {200ms, 6, false},  // the final line restarts the interval
        {270ms, 7, true},   //
    };
    ProgressThrottle t;
    for (const auto& s : steps)
        EXPECT_EQ(t.shouldPrint(t0 + s.at, s.bytes, 10), s.printed) << s.at.count() << " ms";
}

TEST(Copy, MapsEveryBrokerLineToOutputAndExitCode) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int exit;
        std::string err;
    };
    const Case cases[] = {
        {"complete",
         {R"({"type":"file_progress","request_id":"r1","bytes":5,"total":10,"percent":50})",
          R"({"type":"file_complete","request_id":"r1","size":10})"},
         0,
         "corvcp[r1]: 5/10 bytes (50.0%)\ncorvcp: complete 10 bytes\n"},
        {"empty file and odd progress fields",
         {R"({"type":"file_progress","request_id":"r1","bytes":0,"total":0})",
          R"({"type":"file_progress","request_id":"r1","bytes":"7","total":3})",
          R"({"type":"file_complete","size":0})"},
         0,
         "corvcp[r1]: 0/0 bytes (100.0%)\ncorvcp: complete 0 bytes\n"},
        {"refused",
         {R"({"type":"file_error","code":"already_exists","message":"destination exists"})"},
         126,
         "corvcp: already_exists destination exists\n"},
        {"failed",
         {R"({"type":"file_error","code":"io_error","message":"disk full"})"},
         125,
         "corvcp: io_error disk full\n"},
        {"timed out",
         {R"({"type":"file_error","code":"stream_timeout"})"},
         124,
         "corvcp: stream_timeout \n"},
        {"other lines skipped",
         {R"({"type":"file_accept"})", "{}", R"({"type":"file_complete","size":1})"},
         0,
         "corvcp: complete 1 bytes\n"},
        {"not an object", {"17", R"({"type":"file_complete","size":1})"}, 125, ""},
        {"pipe ends early", {R"({"type":"file_accept"})"}, 125, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string path = tmp.str() + "/broker.sock";
        ScriptedBroker broker(path, c.lines);
        Printed p;
        Value request = {{"op", "file_copy"}, {"path", "/srv/a"}};
        async::CancelSource never;
        EXPECT_EQ(copy(path, request, p.streams(), never.token()), c.exit);
        EXPECT_EQ(p.err.str(), c.err);
        EXPECT_EQ(p.out.str(), "");
        EXPECT_EQ(json(broker.finish()), request);
    }
}

TEST(Copy, ProgressEvery10msIsPrintedAtMostTenTimesASecond) {
    TempDir tmp;
    std::string path = tmp.str() + "/broker.sock";
    constexpr int kLines = 60;
    ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
        for (int i = 1; i <= kLines; ++i) {
            p.send(Value({{"type", "file_progress"},
                          {"request_id", "r"},
                          {"bytes", i * 100},
                          {"total", kLines * 100}})
                       .dump());
            // Pacing of the stand-in broker, as a transfer would pace it.
            std::this_thread::sleep_for(10ms);
        }
        p.send(R"({"type":"file_complete","size":6000})");
    });
    Printed p;
    async::CancelSource never;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(copy(path, Value::object(), p.streams(), never.token()), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;

    std::vector<std::string> printed;
    std::istringstream lines(p.err.str());
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with("corvcp[r]: ")) printed.push_back(l);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(), "corvcp[r]: 100/6000 bytes (1.7%)");
    EXPECT_EQ(printed.back(), "corvcp[r]: 6000/6000 bytes (100.0%)");
    // One per started 100 ms besides the first and the final one.
    auto allowed = static_cast<size_t>(elapsed / 100ms) + 2;
    EXPECT_LE(printed.size(), allowed) << p.err.str();
    EXPECT_LT(printed.size(), static_cast<size_t>(kLines) / 2) << p.err.str();
}

TEST(Copy, InterruptSendsFileCancelAndEndsWith130) {
    struct Case {
        const char* what;
        std::string finalLine;
    };
    const Case cases[] = {
        {"cancelled error", R"({"type":"file_error","code":"cancelled","message":"stop"})"},
        {"complete after all", R"({"type":"file_complete","size":3})"},
        {"pipe ends", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string path = tmp.str() + "/broker.sock";
        async::CancelSource interrupt;
        std::string cancel;
        ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
            p.send(R"({"type":"file_progress","request_id":"r","bytes":1,"total":3})");
            cancel = p.line().value_or("(none)");
            if (!c.finalLine.empty()) p.send(c.finalLine);
        });
        std::thread user([&] { interrupt.cancel(); });
        Printed p;
        EXPECT_EQ(copy(path, Value::object(), p.streams(), interrupt.token()), 130);
        user.join();
        broker.finish();
        EXPECT_EQ(json(cancel), Value({{"type", "file_cancel"}}));
    }
}

testsupport::ChildResult corvcp(const std::vector<std::string>& args,
                                const std::function<void(int)>& started = {}) {
    return testsupport::runTool(kBinary, "corvcp", args, started);
}

TEST(Program, TerminationCancelsTheCopy) {
    TempDir tmp;
    std::string path = tmp.str() + "/broker.sock";
    std::promise<int> pid;
    std::string cancel;
    ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
        auto child = pid.get_future();
        if (child.wait_for(10s) != std::future_status::ready) return;
        ::kill(child.get(), SIGTERM);
        cancel = p.line().value_or("(none)");
        p.send(R"({"type":"file_error","code":"cancelled","message":"cancelled by user"})");
    });
    auto r = corvcp({"-socket", path, tmp.str() + "/a", "m1:/srv/a"},
                    [&](int child) { pid.set_value(child); });
    broker.finish();
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.err, "corvcp: cancelled cancelled by user\n");
    EXPECT_EQ(json(cancel), Value({{"type", "file_cancel"}}));
}

TEST(Program, CommandLineExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    const Case cases[] = {
        {{"-nope"}, 2}, {{"-h"}, 0}, {{"-help"}, 0}, {{"a", "b"}, 125}, {{"-version"}, 0},
    };
    for (const auto& c : cases) {
        auto r = corvcp(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << testing::PrintToString(c.args) << r.err;
    }
}

TEST(Program, NoBrokerEndsWith125AtOnce) {
    TempDir tmp;
    auto start = std::chrono::steady_clock::now();
    auto r = corvcp({"-socket", tmp.str() + "/none.sock", "m1:/a", tmp.str() + "/b"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_EQ(r.err.rfind("corvcp: daemon unavailable: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace corv::corvcp
