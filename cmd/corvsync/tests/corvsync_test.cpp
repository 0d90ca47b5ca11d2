// corvsync: operands and flags, the exit status of each outcome, and the
// records of a sync from a scripted broker on a real local pipe; the
// program's own exit codes and its signal path through the real binary.

#include "corvsync.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <sstream>
#include <thread>

#include "child.hpp"
#include "localtools.hpp"
#include "testsupport.hpp"

namespace corv::corvsync {
namespace {

using namespace std::chrono_literals;
using protocol::Value;
using testsupport::json;
using testsupport::Printed;
using testsupport::ScriptedBroker;
using testsupport::TempDir;

const std::string kBinary = CORVSYNC_BINARY;

TEST(Parse, BuildsTheSyncRequest) {
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::vector<std::string> args;
        Value want;
    };
    const std::vector<Case> cases = {
        {{"./src", "T1:D:/data"},
         {{"op", "sync_dir"},
          {"type", "sync_start"},
          {"delete", false},
          {"checksum", false},
          {"dry_run", false},
          {"timeout_ms", 300000},
          {"target_id", "T1"},
          {"direction", "push"},
          {"path", "D:/data"},
          {"local_path", cwd + "/src"}}},
        {{"-delete", "--checksum", "-dry-run", "-timeout-ms", "0", "-exclude", "*.o",
          "--exclude=build/", "T1:/srv/d", "dst"},
         {{"op", "sync_dir"},
          {"type", "sync_start"},
          {"delete", true},
          {"checksum", true},
          {"dry_run", true},
          {"timeout_ms", 0},
          {"exclude", {"*.o", "build/"}},
          {"target_id", "T1"},
          {"direction", "pull"},
          {"path", "/srv/d"},
          {"local_path", cwd + "/dst"}}},
    };
    for (const auto& c : cases) {
        Printed p;
        Invocation inv = parse("corvsync", c.args, p.streams());
        ASSERT_FALSE(inv.exitNow) << p.err.str();
        EXPECT_EQ(inv.request, c.want);
    }
}

TEST(Parse, RefusesBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;  // the start of what is printed
    };
    const std::vector<Case> cases = {
        {{"D:\\src", "E:\\dst"},
         125,
         "corvsync: exactly one operand must be TARGET_ID:/absolute/path\n"},
        {{"a:/x", "b:/y"}, 125, "corvsync: exactly one operand must be TARGET_ID:/absolute/path\n"},
        // A flag after the operands is one more operand.
        {{"./src", "T1:D:/data", "-delete"},
         125,
         "corvsync: source and destination directories required\n"},
        {{"./src"}, 125, "corvsync: source and destination directories required\n"},
        {{"-exclude", "", "a", "T1:/b"}, 2, ""},
        {{"-timeout-ms", "soon", "a", "T1:/b"}, 2, ""},
        {{"-h"}, 0, "Usage of corvsync:"},
    };
    for (const auto& c : cases) {
        Printed p;
        Invocation inv = parse("corvsync", c.args, p.streams());
        ASSERT_TRUE(inv.exitNow) << testing::PrintToString(c.args);
        EXPECT_EQ(*inv.exitNow, c.exit) << testing::PrintToString(c.args);
        EXPECT_EQ(p.err.str().rfind(c.err, 0), 0u) << p.err.str();
    }
    Printed p;
    parse("corvsync", {"-exclude", "", "a", "T1:/b"}, p.streams());
    EXPECT_NE(p.err.str().find("empty --exclude pattern"), std::string::npos) << p.err.str();
    EXPECT_NE(p.err.str().find("exclude pattern (repeatable)"), std::string::npos);
}

TEST(Sync, MapsEveryBrokerRecordToOutputAndStatus) {
    struct Case {
        const char* what;
        bool dryRun;
        std::vector<std::string> lines;
        int exit;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {"complete",
         false,
         {R"({"type":"sync_progress","phase":"transfer","files_total":2,"files_done":1,"bytes_done":5,"current":"a b/c"})",
          R"({"type":"sync_complete","files_sent":2,"files_skipped":3,"files_failed":0,"files_deleted":1,"dirs_created":4,"bytes_sent":9.7})"},
         0,
         "",
         "corvsync[transfer]: 1/2 files, 5 bytes a b/c\n"
         "corvsync: sent 2, skipped 3, failed 0, deleted 1, dirs 4, 9 bytes\n"},
        {"failed files",
         false,
         {R"({"type":"sync_complete","files_sent":"x","files_failed":1})"},
         1,
         "",
         "corvsync: sent 0, skipped 0, failed 1, deleted 0, dirs 0, 0 bytes\n"},
        {"dry run",
         true,
         {R"({"type":"sync_complete","dry_run":true,"files_skipped":2,"dirs_created":1,"planned_transfers":["a",3,"b c"],"planned_deletes":["old"],"conflicts":["x"]})"},
         0,
         "transfer a\ntransfer b c\ndelete old\nconflict x\n",
         "corvsync: dry run: 2 to transfer, 1 to delete, 2 unchanged, 1 dirs\n"},
        {"refused",
         false,
         {R"({"type":"sync_error","code":"busy","message":"limit"})"},
         126,
         "",
         "corvsync: busy limit\n"},
        {"timed out",
         false,
         {R"({"type":"sync_error","code":"timeout"})"},
         124,
         "",
         "corvsync: timeout \n"},
        {"invalid",
         false,
         {R"({"type":"sync_error","code":"invalid_request","message":"timeout_ms out of range"})"},
         125,
         "",
         "corvsync: invalid_request timeout_ms out of range\n"},
        {"not an object", false, {"[1]"}, 125, "", ""},
        {"pipe ends early",
         false,
         {R"({"type":"sync_progress"})"},
         125,
         "",
         "corvsync[]: 0/0 files, 0 bytes \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string path = tmp.str() + "/broker.sock";
        ScriptedBroker broker(path, c.lines);
        Printed p;
        Value request = {{"op", "sync_dir"}, {"dry_run", c.dryRun}};
        async::CancelSource never;
        EXPECT_EQ(sync(path, request, p.streams(), never.token()), c.exit);
        EXPECT_EQ(p.out.str(), c.out);
        EXPECT_EQ(p.err.str(), c.err);
        EXPECT_EQ(json(broker.finish()), request);
    }
}

TEST(Sync, ProgressBurstsPrintOnceUnlessTheyFinish) {
    for (bool withFinal : {false, true}) {
        TempDir tmp;
        std::string path = tmp.str() + "/broker.sock";
        ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
            for (int i = 1; i <= 10; ++i) {
                const int total = withFinal ? 10 : 20;
                p.send(Value({{"type", "sync_progress"},
                              {"phase", "transfer"},
                              {"files_total", total},
                              {"files_done", i},
                              {"bytes_done", 0},
                              {"current", ""}})
                           .dump());
            }
            p.send(R"({"type":"sync_complete"})");
        });
        Printed p;
        async::CancelSource never;
        EXPECT_EQ(sync(path, Value::object(), p.streams(), never.token()), 0);
        std::vector<std::string> printed;
        std::istringstream lines(p.err.str());
        for (std::string l; std::getline(lines, l);)
            if (l.starts_with("corvsync[")) printed.push_back(l);
        // Ten records written at once arrive well within 100 ms.
        if (withFinal) {
            ASSERT_EQ(printed.size(), 2u) << p.err.str();
            EXPECT_EQ(printed.back(), "corvsync[transfer]: 10/10 files, 0 bytes ");
        } else {
            EXPECT_EQ(printed.size(), 1u) << p.err.str();
        }
    }
}

TEST(Sync, InterruptSendsOneCancelAndEndsWith130ExceptForADryRun) {
    struct Case {
        const char* what;
        bool dryRun;
        std::string finalLine;
        int exit;
    };
    const std::vector<Case> cases = {
        {"error after cancel", false, R"({"type":"sync_error","code":"cancelled"})", 130},
        {"result after cancel", false, R"({"type":"sync_complete"})", 130},
        {"pipe ends", false, "", 130},
        {"dry run result", true, R"({"type":"sync_complete","dry_run":true})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string path = tmp.str() + "/broker.sock";
        async::CancelSource interrupt;
        std::string cancel, more;
        ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
            p.send(R"({"type":"sync_progress","phase":"manifest"})");
            cancel = p.line().value_or("(none)");
            if (c.finalLine.empty()) return;
            p.send(c.finalLine);
            // The tool closes its end after the final record.
            more = p.line().value_or("");
        });
        std::thread user([&] {
            interrupt.cancel();
            interrupt.cancel();
        });
        Printed p;
        EXPECT_EQ(sync(path, {{"dry_run", c.dryRun}}, p.streams(), interrupt.token()), c.exit);
        user.join();
        broker.finish();
        EXPECT_EQ(json(cancel), Value({{"type", "sync_cancel"}}));
        EXPECT_EQ(more, "");  // one cancel line only
    }
}

testsupport::ChildResult corvsync(const std::vector<std::string>& args,
                                  const std::function<void(int)>& started = {}) {
    return testsupport::runTool(kBinary, "corvsync", args, started);
}

TEST(Program, InterruptCancelsTheSync) {
    TempDir tmp;
    std::string path = tmp.str() + "/broker.sock";
    std::promise<int> pid;
    std::string cancel;
    ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
        auto child = pid.get_future();
        if (child.wait_for(10s) != std::future_status::ready) return;
        ::kill(child.get(), SIGINT);
        cancel = p.line().value_or("(none)");
        p.send(R"({"type":"sync_error","code":"cancelled"})");
    });
    auto r = corvsync({"-socket", path, tmp.str(), "m1:/srv/d"},
                      [&](int child) { pid.set_value(child); });
    broker.finish();
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.err, "corvsync: cancelled \n");
    EXPECT_EQ(json(cancel), Value({{"type", "sync_cancel"}}));
}

TEST(Program, CommandLineExitCodes) {
    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    const std::vector<Case> cases = {
        {{"-nope"}, 2},
        {{"-h"}, 0},
        {{"-version"}, 0},
        {{"a", "b"}, 125},
        {{"-socket", tmp.str() + "/none.sock", "m1:/a", tmp.str()}, 125},
    };
    for (const auto& c : cases) {
        auto r = corvsync(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << testing::PrintToString(c.args) << r.err;
    }
    auto r = corvsync({"-socket", tmp.str() + "/none.sock", "m1:/a", tmp.str()});
    EXPECT_EQ(r.err.rfind("corvsync: daemon unavailable: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace corv::corvsync
