// Runs of this machine's own against a target service on the other end of
// an in-process link, and against a scripted target for the protocol
// faults. Files move with a copy that keeps bytes, mode and mtime, the way
// the file transfer service delivers them; the transfer service itself is
// tested on its own and end to end.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "dirsync/service.hpp"
#include "testsupport.hpp"

namespace corv::dirsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;

constexpr const char* kRun = "9b2c4a77-1f0e-4c1a-8d5e-3b6f7a8c9d0e";

// A path from UTF-8 text: a narrow string is read in the ANSI code page on
// Windows, so a name such as "ü.txt" would not be the one the sync lists.
fs::path u8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Copies one file the way a completed transfer leaves it.
Message copyFile(const std::string& id, const Message& request, const std::string& remoteRoot,
                 const std::string& targetPath) {
    std::string rel = request.getText("path").substr(targetPath.size());
    fs::path remote = u8(remoteRoot) / u8(rel.substr(1));
    fs::path local = u8(request.getText("local_root")) / u8(request.getText("local_path"));
    const bool push = request.getText("direction") == "push";
    const fs::path& from = push ? local : remote;
    const fs::path& to = push ? remote : local;
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return Message("file_error",
                       {{"request_id", id}, {"code", "io_error"}, {"message", ec.message()}});
    fs::permissions(to, fs::status(from).permissions());
    fs::last_write_time(to, fs::last_write_time(from));
    return Message("file_complete", {{"request_id", id}, {"size", fs::file_size(to)}});
}

class Run : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::canonical(tmp.path()).string();
        local = base + "/local";
        remoteRoot = base + "/remote";
        fs::create_directories(local);
        fs::create_directories(remoteRoot + "/dst");
    }

    // Links this machine's service to a target service, both real.
    void link(bool allowDelete = true) {
        target = std::make_unique<Service>(
            [this](const Message& m) {
                if (!lost || !lost(m)) me->Handle(m);
                return Status{};
            },
            std::vector<std::string>{remoteRoot}, allowDelete);
        me = std::make_unique<Service>(
            [this](const Message& m) -> Status {
                {
                    std::lock_guard lock(mu);
                    toTarget.push_back(m);
                }
                target->Handle(m);
                if (onSent) onSent(m);
                return {};
            },
            std::vector<std::string>{}, false);
        me->SetFiles([this](const async::Token&, const std::string& id, Message request,
                            std::function<void(int64_t, int64_t)>) {
            if (failName != "" && request.getText("path").ends_with(failName))
                return Message("file_error", {{"request_id", id}, {"code", "io_error"}});
            // As the target's file service does: no file before its directory.
            if (auto barrier = target->PendingDirectoryWork()) barrier->wait();
            return copyFile(id, request, remoteRoot + "/dst", remoteRoot + "/dst");
        });
    }

    Message sync(const std::string& direction, Value extra = Value::object(),
                 const std::string& id = kRun, const async::Token& token = async::Token()) {
        Message request("x", {{"direction", direction},
                              {"local_path", local},
                              {"path", remoteRoot + "/dst"},
                              {"target_id", "m1"}});
        for (auto& [k, v] : extra.items())
            request.set(k, v);
        records.clear();
        return me->RunLocal(token, id, request, [this](const Message& m) {
            std::lock_guard lock(mu);
            records.push_back(m);
        });
    }

    void put(const std::string& dir, const std::string& rel, const std::string& content,
             unsigned mode = 0644, int64_t mtimeSec = 1700000000) {
        fs::path p = u8(dir) / u8(rel);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        fs::permissions(p, static_cast<fs::perms>(mode));
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                                   std::chrono::sys_seconds(std::chrono::seconds(mtimeSec))));
    }

    std::vector<std::string> sentTypes() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& m : toTarget)
            out.emplace_back(m.type());
        return out;
    }

    testsupport::TempDir tmp;
    std::string base, local, remoteRoot;
    std::string failName;
    // The target's answers that never reach this machine.
    std::function<bool(const Message&)> lost;
    std::function<void(const Message&)> onSent;  // after the target took it
    std::mutex mu;
    std::vector<Message> toTarget;
    std::vector<Message> records;
    std::unique_ptr<Service> target, me;
};

TEST_F(Run, PushMakesTheTargetLikeTheSourceAndARerunSendsNothing) {
    link();
    put(local, "a.txt", "alpha", 0640);
    put(local, "empty", "");
    put(local, "dir one/ü.txt", "unicode", 0600);
    put(local, "dir one/deep/x.o", "object");
    fs::create_directories(local + "/bare");
    Message done = sync("push", {{"exclude", {"*.o"}}});
    ASSERT_EQ(done.type(), "sync_complete") << done.value().dump();
    EXPECT_EQ(done.value()["files_sent"], 3);
    EXPECT_EQ(done.value()["files_failed"], 0);
    EXPECT_EQ(done.value()["dirs_created"], 3);
    EXPECT_EQ(done.value()["bytes_sent"], 5 + 0 + 7);
    EXPECT_EQ(done.value()["target_entries_scanned"], 0);
    const std::string dst = remoteRoot + "/dst";
    EXPECT_EQ(slurp(u8(dst + "/dir one/ü.txt")), "unicode");
    EXPECT_TRUE(fs::is_directory(dst + "/bare"));
    EXPECT_TRUE(fs::is_directory(dst + "/dir one/deep"));
    EXPECT_FALSE(fs::exists(dst + "/dir one/deep/x.o"));
    const auto mtime = fs::file_time_type::clock::to_sys(fs::last_write_time(dst + "/a.txt"));
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(mtime).time_since_epoch().count(),
              1700000000);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat((dst + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif

    // Progress: manifest, transfer (empty), one per file, finish.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records.front().getText("phase"), "manifest");
    EXPECT_EQ(records[1].getText("phase"), "transfer");
    EXPECT_EQ(records[1].getText("current"), "");
    EXPECT_EQ(records[1].value()["files_total"], 3);
    EXPECT_EQ(records.back().getText("phase"), "finish");
    EXPECT_EQ(records.back().value()["files_done"], 3);

    Message again = sync("push", {{"exclude", {"*.o"}}});
    ASSERT_EQ(again.type(), "sync_complete") << again.value().dump();
    EXPECT_EQ(again.value()["files_sent"], 0);
    EXPECT_EQ(again.value()["files_skipped"], 3);
    // Directories are sent again and count again.
    EXPECT_EQ(again.value()["dirs_created"], 3);
    // With no files to move the transfer record still goes out.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].value()["files_total"], 0);
}

TEST_F(Run, DeletionOnBothSidesAndItsLimits) {
    link();
    put(local, "keep", "k");
    put(remoteRoot + "/dst", "keep", "k");
    put(remoteRoot + "/dst", "old/stale", "s");
    put(remoteRoot + "/dst", "gone.txt", "g");
    Message pushed = sync("push", {{"delete", true}});
    ASSERT_EQ(pushed.type(), "sync_complete") << pushed.value().dump();
    EXPECT_EQ(pushed.value()["files_deleted"], 3);
    EXPECT_EQ(pushed.value()["target_files_deleted"], 3);
    EXPECT_FALSE(fs::exists(remoteRoot + "/dst/old"));
    EXPECT_TRUE(fs::exists(remoteRoot + "/dst/keep"));

    // A pull deletes locally, except what an exclude pattern hides.
    put(local, "extra/one", "1");
    put(local, "extra/two.o", "2");
    Message pulled = sync("pull", {{"delete", true}, {"exclude", {"*.o"}}});
    ASSERT_EQ(pulled.type(), "sync_error") << pulled.value().dump();
    EXPECT_EQ(pulled.getText("code"), "io_error");
    EXPECT_FALSE(fs::exists(local + "/extra/one"));
    EXPECT_TRUE(fs::exists(local + "/extra/two.o"));

    // A target whose policy forbids deletion refuses a pull that deletes.
    link(false);
    Message refused = sync("pull", {{"delete", true}});
    ASSERT_EQ(refused.type(), "sync_error");
    EXPECT_EQ(refused.getText("code"), "unsupported");
    EXPECT_EQ(refused.getText("message"), "delete is disabled by policy");
}

#ifndef _WIN32
// A backslash separates names on Windows, so no name there can hold one.
TEST_F(Run, ANameWithABackslashLeavesTheDirectorySyncableBothWays) {
    link();
    // As the Agent may push it: a name this side's checks refuse.
    put(remoteRoot + "/dst", "a\\b", "theirs");
    put(remoteRoot + "/dst", "ok", "ok");
    Message pulled = sync("pull");
    ASSERT_EQ(pulled.type(), "sync_complete") << pulled.value().dump();
    EXPECT_EQ(pulled.value()["files_sent"], 1);
    EXPECT_EQ(pulled.value()["files_failed"], 0);
    EXPECT_EQ(slurp(local + "/ok"), "ok");
    EXPECT_FALSE(fs::exists(local + "/a\\b"));

    put(local, "c\\d", "mine");
    Message pushed = sync("push");
    ASSERT_EQ(pushed.type(), "sync_complete") << pushed.value().dump();
    EXPECT_EQ(pushed.value()["files_sent"], 0);
    EXPECT_EQ(pushed.value()["files_skipped"], 1);
    EXPECT_FALSE(fs::exists(remoteRoot + "/dst/c\\d"));
}

#endif

TEST_F(Run, AFailedTransferSkipsTheDeletes) {
    link();
    for (const char* name : {"a", "b", "c", "d", "e"})
        put(local, name, name);
    put(remoteRoot + "/dst", "stale", "s");
    failName = "/c";
    Message done = sync("push", {{"delete", true}});
    ASSERT_EQ(done.type(), "sync_complete") << done.value().dump();
    EXPECT_EQ(done.value()["files_sent"], 4);
    EXPECT_EQ(done.value()["files_failed"], 1);
    EXPECT_EQ(done.value()["files_deleted"], 0);
    EXPECT_TRUE(fs::exists(remoteRoot + "/dst/stale"));
    bool skipped = false;
    for (const auto& r : records)
        skipped |=
            r.getText("phase") == "delete" && r.getText("current") == "skipped: transfers failed";
    EXPECT_TRUE(skipped);
}

TEST_F(Run, DryRunsChangeNothingButTheTopDirectory) {
    link();
    put(local, "new", "n");
    put(local, "sub/x", "x");
    put(remoteRoot + "/dst", "stale", "s");
    Message plan = sync("push", {{"delete", true}, {"dry_run", true}});
    ASSERT_EQ(plan.type(), "sync_complete") << plan.value().dump();
    EXPECT_EQ(plan.value()["dry_run"], true);
    EXPECT_EQ(plan.value()["planned_transfers"], Value::parse(R"(["new","sub/x"])"));
    EXPECT_EQ(plan.value()["planned_deletes"], Value::parse(R"(["stale"])"));
    EXPECT_EQ(plan.value()["dirs_created"], 1);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(fs::exists(remoteRoot + "/dst/stale"));
    EXPECT_FALSE(fs::exists(remoteRoot + "/dst/new"));
    // The target heard "delete" false, and a cancel instead of a finish.
    EXPECT_EQ(sentTypes(), (std::vector<std::string>{"sync_start", "sync_cancel"}));
    std::lock_guard lock(mu);
    EXPECT_EQ(toTarget[0].value()["delete"], false);
}

TEST_F(Run, RequestsAreCheckedBeforeAnythingIsSent) {
    link();
    struct Case {
        Value request;
        const char* code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{"direction", "sideways"}}, "invalid_request", "direction must be push or pull"},
        {{{"direction", "push"}, {"path", "/x"}},
         "invalid_request",
         "target_id, path and local_path are required"},
        {{{"direction", "push"},
          {"local_path", "/l"},
          {"path", "/x"},
          {"target_id", "m"},
          {"exclude", {"a//b"}}},
         "invalid_request",
         "invalid exclude pattern"},
        {{{"direction", "push"},
          {"local_path", "/l"},
          {"path", "/x"},
          {"target_id", "m"},
          {"timeout_ms", 0}},
         "invalid_request",
         "timeout_ms out of range"},
        {{{"direction", "push"},
          {"local_path", base + "/missing"},
          {"path", "/x"},
          {"target_id", "m"}},
         "not_a_directory",
         nullptr},
    };
    for (const auto& c : cases) {
        Message request = Message::fromObject(c.request);
        Message r = me->RunLocal(async::Token(), kRun, request, nullptr);
        EXPECT_EQ(r.type(), "sync_error");
        EXPECT_EQ(r.getText("code"), c.code) << c.request.dump();
        if (c.message != nullptr) {
            EXPECT_EQ(r.getText("message"), c.message);
        }
    }
    EXPECT_TRUE(sentTypes().empty());
    // A pull into a missing directory makes it, one level deep.
    local = base + "/fresh";
    put(remoteRoot + "/dst", "f", "f");
    Message pulled = sync("pull");
    ASSERT_EQ(pulled.type(), "sync_complete") << pulled.value().dump();
    EXPECT_EQ(slurp(local + "/f"), "f");
}

TEST_F(Run, RunsThatEndWithoutTheTargetsAnswerGiveItsSessionsBack) {
    // The target allows two sessions; each way of ending is tried twice,
    // and then a third run must still be accepted.
    link();
    put(local, "f", "f");
    const char* ids[] = {"5d8f0a51-3c2e-4b7a-9e61-0c4d2b8a7f10",
                         "6e9a1b62-4d3f-4c8b-8f72-1d5e3c9b8a21"};
    enum class End { TimeOut, Cancel, CancelAsItStarts };
    struct Case {
        const char* name;
        End end;
    } cases[] = {
        {"manifest lost, time out", End::TimeOut},
        {"manifest lost, cancelled", End::Cancel},
        // The target may not even have begun the session when the cancel comes.
        {"cancelled as the start goes out", End::CancelAsItStarts},
    };
    for (const auto& c : cases) {
        for (const char* id : ids) {
            async::CancelSource caller;
            lost = [&](const Message& m) {
                if (m.type() != "sync_manifest") return false;
                if (c.end == End::Cancel) caller.cancel();
                return true;
            };
            onSent = [&](const Message& m) {
                if (c.end == End::CancelAsItStarts && m.type() == "sync_start") caller.cancel();
            };
            Message r = sync("push", {{"timeout_ms", c.end == End::TimeOut ? 300 : 20000}}, id,
                             caller.token());
            EXPECT_EQ(r.getText("code"), "timeout") << c.name << ": " << r.value().dump();
            EXPECT_EQ(r.getText("message"), "waiting for manifest") << c.name;
        }
        lost = nullptr;
        onSent = nullptr;
        Message next = sync("push");
        EXPECT_EQ(next.type(), "sync_complete") << c.name << ": " << next.value().dump();
    }
}

TEST_F(Run, AnEndedRunStartsNothingAtTheTarget) {
    link();
    put(local, "f", "f");
    // Hashing a sparse terabyte would take many minutes; the run's time
    // ends the walk, before anything is asked of the target.
    put(local, "huge", "");
    std::error_code ec;
    fs::resize_file(fs::path(local) / "huge", uintmax_t{1} << 40, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    async::CancelSource cancelled;
    cancelled.cancel();
    struct Case {
        const char* name;
        Value extra;
        async::Token token;
    } cases[] = {
        {"cancelled before", Value::object(), cancelled.token()},
        {"time out while hashing", {{"checksum", true}, {"timeout_ms", 300}}, async::Token()},
    };
    for (const auto& c : cases) {
        Message r = sync("push", c.extra, kRun, c.token);
        EXPECT_EQ(r.type(), "sync_error") << c.name;
        EXPECT_EQ(r.getText("code"), "timeout") << c.name << ": " << r.value().dump();
    }
    EXPECT_TRUE(sentTypes().empty());
}

// A target played by the test, message by message.
class Scripted : public Run {
  protected:
    void SetUp() override {
        Run::SetUp();
        me = std::make_unique<Service>(
            [this](const Message& m) {
                heard.trySend(m);
                return Status{};
            },
            std::vector<std::string>{}, false);
    }

    // Runs the sync on its own task; the test answers as the target.
    void start(Value extra = Value::object(), std::string direction = "push") {
        runner = std::thread([this, extra, direction] { result = sync(direction, extra); });
        auto first = heard.receive(bound.token());
        ASSERT_TRUE(first);
        ASSERT_EQ(first->type(), "sync_start");
    }
    void answer(const char* json) {
        Message m = Message::fromObject(Value::parse(json));
        m.set("request_id", kRun);
        ASSERT_TRUE(me->Handle(m) || m.type() == "sync_manifest");
    }
    Message finish() {
        runner.join();
        return result;
    }
    void TearDown() override {
        if (runner.joinable()) runner.join();
    }

    async::CancelSource bound{async::Token(), 20s};
    async::Channel<Message> heard{4096};
    std::thread runner;
    Message result;
};

TEST_F(Scripted, ManifestFaultsEndTheRun) {
    struct Case {
        std::vector<const char*> replies;
        const char* code;
        const char* message;
        bool cancels;
    };
    const std::vector<Case> cases = {
        {{R"({"type":"sync_complete"})"},
         "manifest_protocol_error",
         "target completed before sending a manifest",
         false},
        {{R"({"type":"sync_manifest","seq":0,"final":false,"entries":[]})",
          R"({"type":"sync_manifest","seq":2,"final":true,"entries":[]})"},
         "manifest_protocol_error",
         "manifest seq is not contiguous",
         true},
        {{R"({"type":"sync_manifest","seq":0,"final":true,"entries":[{"path":"../x","type":"dir"}]})"},
         "manifest_protocol_error",
         "invalid entry path",
         true},
        {{R"({"type":"sync_error","code":"not_a_directory","message":"no"})"},
         "not_a_directory",
         "no",
         false},
    };
    for (const auto& c : cases) {
        start();
        for (const char* r : c.replies)
            answer(r);
        Message r = finish();
        EXPECT_EQ(r.type(), "sync_error");
        EXPECT_EQ(r.getText("code"), c.code);
        EXPECT_EQ(r.getText("message"), c.message);
        auto next = heard.tryReceive();
        EXPECT_EQ(next.has_value(), c.cancels);
        if (next) {
            EXPECT_EQ(next->type(), "sync_cancel");
        }
    }
}

TEST_F(Scripted, APullMakesDirectoriesWithoutTheSpecialBits) {
    start(Value::object(), "pull");
    // 07755: set-user-id, set-group-id and sticky asked for.
    answer(R"({"type":"sync_manifest","seq":0,"final":true,
               "entries":[{"path":"s","type":"dir","mode":4077}]})");
    auto finishing = heard.receive(bound.token());
    ASSERT_TRUE(finishing);
    EXPECT_EQ(finishing->type(), "sync_finish");
    answer(R"({"type":"sync_complete","entries_scanned":1,"files_deleted":0})");
    Message r = finish();
    ASSERT_EQ(r.type(), "sync_complete") << r.value().dump();
    EXPECT_EQ(r.value()["dirs_created"], 1);
    EXPECT_TRUE(fs::is_directory(local + "/s"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat((local + "/s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
#endif
}

TEST_F(Scripted, ATargetThatNeverFinishesTimesOut) {
    // ... and hears a cancel, so that it frees the session's slot.
    start({{"timeout_ms", 300}});
    answer(R"({"type":"sync_manifest","seq":0,"final":true,"entries":[]})");
    Message r = finish();
    EXPECT_EQ(r.getText("code"), "timeout");
    EXPECT_EQ(r.getText("message"), "no terminal from target");
    std::vector<std::string> after;
    while (auto m = heard.tryReceive())
        after.emplace_back(m->type());
    EXPECT_EQ(after, (std::vector<std::string>{"sync_finish", "sync_cancel"}));
}

TEST_F(Scripted, BytesSentStopsAtTheLargestCount) {
    // A peer may list sizes up to the largest signed count; two of them
    // would overflow the sum.
    me->SetFiles([](const async::Token&, const std::string& id, Message,
                    std::function<void(int64_t, int64_t)>) {
        return Message("file_complete", {{"request_id", id}});
    });
    start(Value::object(), "pull");
    answer(R"({"type":"sync_manifest","seq":0,"final":true,"entries":[
        {"path":"a","type":"file","mode":420,"size":9223372036854775807,"mtime_ms":1},
        {"path":"b","type":"file","mode":420,"size":9223372036854775807,"mtime_ms":1}]})");
    for (;;) {
        auto m = heard.receive(bound.token());
        ASSERT_TRUE(m);
        if (m->type() == "sync_finish") break;
    }
    answer(R"({"type":"sync_complete","entries_scanned":2,"files_deleted":0})");
    Message r = finish();
    ASSERT_EQ(r.type(), "sync_complete") << r.value().dump();
    EXPECT_EQ(r.value()["files_sent"], 2);
    EXPECT_EQ(r.value()["bytes_sent"], std::numeric_limits<int64_t>::max());
    EXPECT_EQ(records.back().value()["bytes_done"], std::numeric_limits<int64_t>::max());
}

TEST_F(Scripted, AFloodedRunGetsBusyAndThePeerACancel) {
    put(local, "f", "f");
    async::Event inTransfer, release;
    me->SetFiles([&](const async::Token&, const std::string& id, Message,
                     std::function<void(int64_t, int64_t)>) {
        inTransfer.set();
        release.wait(bound.token());
        return Message("file_complete", {{"request_id", id}});
    });
    start();
    answer(R"({"type":"sync_manifest","seq":0,"final":true,"entries":[]})");
    ASSERT_TRUE(inTransfer.wait(bound.token()));
    for (size_t i = 0; i <= kLocalQueue; ++i)
        answer(R"({"type":"sync_manifest","seq":9,"final":false,"entries":[]})");
    auto cancel = heard.receive(bound.token());
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->type(), "sync_cancel");
    release.set();
    Message r = finish();
    EXPECT_EQ(r.getText("code"), "busy");
    EXPECT_EQ(r.getText("message"), "local sync response queue exceeded limit");
}

}  // namespace
}  // namespace corv::dirsync
