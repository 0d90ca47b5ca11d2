// The target side of a sync, driven message by message as the tools
// connection would, with the replies read back from its sender.

#include "dirsync/service.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <iostream>

#include "testsupport.hpp"

namespace corv::dirsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kID3 = "16fd2706-8baf-433b-82eb-8c7fada847da";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Target : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::canonical(tmp.path()).string();
        root = base + "/shared";
        fs::create_directories(root);
        make(true);
    }

    void make(bool allowDelete) {
        svc.reset();
        svc = std::make_unique<Service>(
            [this](const Message& m) -> Status {
                if (m.type() == "sync_manifest" && hold) {
                    holding.set();
                    hold->wait(bound.token());
                }
                sent.trySend(m);
                return {};
            },
            std::vector<std::string>{root}, allowDelete);
    }

    void put(const std::string& rel, const std::string& content = "x") {
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    static Message start(const std::string& id, const std::string& direction,
                         const std::string& path, Value extra = Value::object()) {
        Message m("sync_start", {{"request_id", id}, {"direction", direction}, {"path", path}});
        for (auto& [k, v] : extra.items())
            m.set(k, v);
        return m;
    }

    // Makes a symbolic link where this system lets the test make one: the
    // Windows runtime's library makes none, and wine 8 cannot either.
    static bool symlinkIfPossible(const fs::path& target, const fs::path& link) {
        std::error_code ec;
        fs::create_symlink(target, link, ec);
        if (ec) std::cerr << "no symbolic link here, its case is not run: " << ec.message() << "\n";
#ifndef _WIN32
        EXPECT_FALSE(ec) << ec.message();
#endif
        return !ec;
    }

    Message next() {
        auto m = sent.receive(bound.token());
        EXPECT_TRUE(m) << "no message from the service";
        return m ? *m : Message();
    }

    // The manifest blocks of one session up to the final one.
    std::vector<Message> manifest() {
        std::vector<Message> blocks;
        for (;;) {
            Message m = next();
            if (m.type() != "sync_manifest") {
                ADD_FAILURE() << "expected a manifest block, got " << m.value().dump();
                return blocks;
            }
            blocks.push_back(m);
            if (m.value()["final"] == true) return blocks;
        }
    }

    void expectError(std::string_view code, std::string_view message) {
        Message m = next();
        EXPECT_EQ(m.type(), "sync_error") << m.value().dump();
        EXPECT_EQ(m.getText("code"), code) << m.value().dump();
        EXPECT_EQ(m.getText("message"), message) << m.value().dump();
    }

    // Nothing more is said once everything queued has ended.
    void expectQuiet() {
        svc->Close();
        auto m = sent.tryReceive();
        EXPECT_FALSE(m) << m->value().dump();
    }

    async::CancelSource bound{async::Token(), 20s};
    testsupport::TempDir tmp;
    std::string base, root;
    async::Channel<Message> sent{4096};
    std::shared_ptr<async::Event> hold;  // when set up, manifest blocks wait for it
    async::Event holding;
    std::unique_ptr<Service> svc;
};

TEST_F(Target, StartRequestsAreCheckedInOrder) {
    make(false);
    struct Case {
        std::string id;
        Value fields;
        const char* code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", Value::object(), "invalid_request",
         "request_id must be a lowercase UUID"},
        {"{0f8fad5b-d9cb-469f-a165-70867728950}", Value::object(), "invalid_request",
         "request_id must be a lowercase UUID"},
        {kID, {{"direction", "sideways"}}, "invalid_request", "direction must be push or pull"},
        {kID, {{"path", ""}}, "invalid_request", "path is required"},
        {kID, {{"path", 5}}, "invalid_request", "path is required"},
        // Deletion refused by the policy is reported before the later checks.
        {kID, {{"delete", true}, {"checksum", "x"}}, "unsupported", "delete is disabled by policy"},
        {kID, {{"delete", "yes"}}, "invalid_request", "delete must be a boolean"},
        {kID, {{"checksum", 1}}, "invalid_request", "checksum must be a boolean"},
        {kID, {{"exclude", "*.o"}}, "invalid_request", "exclude must be an array"},
        {kID, {{"exclude", {"a//b"}}}, "invalid_request", "invalid exclude pattern"},
        {kID, {{"timeout_ms", 0}}, "invalid_request", "timeout_ms out of range"},
        {kID, {{"timeout_ms", 3600001}}, "invalid_request", "timeout_ms out of range"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(svc->Handle(start(c.id, "pull", root, c.fields)));
        Message reply = next();
        EXPECT_EQ(reply.type(), "sync_error");
        EXPECT_EQ(reply.getText("request_id"), c.id);
        EXPECT_EQ(reply.getText("code"), c.code) << c.fields.dump();
        EXPECT_EQ(reply.getText("message"), c.message) << c.fields.dump();
    }
    // Refusals leave no session behind.
    expectQuiet();
}

TEST_F(Target, PushIntoANewDirectoryThenMkdirDeleteAndFinish) {
    // The parent exists inside the root; the directory itself is made.
    ASSERT_TRUE(svc->Handle(start(kID, "push", root + "/new", {{"delete", true}})));
    auto blocks = manifest();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].value()["seq"], 0);
    EXPECT_EQ(blocks[0].value()["entries"], Value::array());
    EXPECT_FALSE(blocks[0].has("skipped"));
    EXPECT_TRUE(fs::is_directory(root + "/new"));

    ASSERT_TRUE(svc->Handle(
        Message("sync_mkdir", {{"request_id", kID},
                               {"seq", 0},
                               {"final", true},
                               {"dirs", Value::parse(R"([{"path":"a","mode":448},{"path":"a/b"},
                                                {"path":"s","mode":4077}])")}})));
    // What this session created may be deleted again.
    ASSERT_TRUE(svc->Handle(Message(
        "sync_delete", {{"request_id", kID}, {"paths", Value::parse(R"(["a/b","gone"])")}})));
    ASSERT_TRUE(svc->Handle(Message("sync_finish", {{"request_id", kID}})));
    // "gone" was never listed: refused, and nothing of the block removed.
    expectError("delete_refused", "path was not in this endpoint's manifest");
    EXPECT_TRUE(fs::is_directory(root + "/new/a/b"));
    EXPECT_TRUE(fs::is_directory(root + "/new/s"));
#ifndef _WIN32
    // Windows keeps no permission bits for a directory.
    struct stat st {};
    ASSERT_EQ(::stat((root + "/new/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // 07755 asked: no set-user-id, set-group-id or sticky bit, as for files.
    ASSERT_EQ(::stat((root + "/new/s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
#endif
    // The failed session ignores the finish.
    expectQuiet();
}

TEST_F(Target, DeleteRules) {
    put("d/f1");
    put("d/keep/x");
    put("d/vanish");
    fs::create_directories(root + "/d/empty");
    auto del = [&](const char* id, const char* paths) {
        ASSERT_TRUE(svc->Handle(
            Message("sync_delete", {{"request_id", id}, {"paths", Value::parse(paths)}})));
    };
    ASSERT_TRUE(svc->Handle(start(kID, "push", root + "/d", {{"delete", true}})));
    ASSERT_EQ(manifest().back().value()["entries"].size(), 5u);
    fs::remove(root + "/d/vanish");
    // Files first, then directories; a path gone meanwhile is passed over
    // and not counted.
    del(kID, R"(["f1","vanish","empty"])");
    ASSERT_TRUE(svc->Handle(Message("sync_finish", {{"request_id", kID}})));
    Message done = next();
    EXPECT_EQ(done.type(), "sync_complete") << done.value().dump();
    EXPECT_EQ(done.value()["entries_scanned"], 5);
    EXPECT_EQ(done.value()["files_deleted"], 2);
    EXPECT_FALSE(fs::exists(root + "/d/f1"));
    EXPECT_FALSE(fs::exists(root + "/d/empty"));

    // A link swapped in for a listed file is never removed.
    const std::string victim = base + "/victim";
    std::ofstream(victim) << "v";
    ASSERT_TRUE(svc->Handle(start(kID2, "push", root + "/d", {{"delete", true}})));
    manifest();
    fs::remove(root + "/d/keep/x");
    if (symlinkIfPossible(victim, root + "/d/keep/x")) {
        del(kID2, R"(["keep/x"])");
        expectError("delete_refused", "refusing to delete a symlink");
        EXPECT_TRUE(fs::is_symlink(root + "/d/keep/x"));
    } else {
        put("d/keep/x");
        ASSERT_TRUE(svc->Handle(Message("sync_finish", {{"request_id", kID2}})));
        EXPECT_EQ(next().type(), "sync_complete");
    }

    // A directory is never removed with its contents; what came before it
    // in the block stays removed.
    put("d/y");
    ASSERT_TRUE(svc->Handle(start(kID3, "push", root + "/d", {{"delete", true}})));
    manifest();
    del(kID3, R"(["y","keep"])");
    expectError("delete_refused", "refusing to remove a non-empty directory");
    EXPECT_FALSE(fs::exists(root + "/d/y"));
    EXPECT_TRUE(fs::exists(root + "/d/keep"));
    EXPECT_EQ(slurp(victim), "v");

    // Paths a peer may not name at all.
    ASSERT_TRUE(svc->Handle(start(kID, "push", root + "/d", {{"delete", true}})));
    manifest();
    del(kID, R"(["../shared/d/keep"])");
    expectError("delete_refused", "invalid path in delete block");
}

TEST_F(Target, DeletionNeedsThePolicy) {
    make(false);
    put("d/f");
    ASSERT_TRUE(svc->Handle(start(kID, "push", root + "/d")));
    manifest();
    ASSERT_TRUE(svc->Handle(
        Message("sync_delete", {{"request_id", kID}, {"paths", Value::parse(R"(["f"])")}})));
    expectError("unsupported", "delete is disabled by policy");
    EXPECT_TRUE(fs::exists(root + "/d/f"));
}

TEST_F(Target, MkdirBlocks) {
    put("d/file");
    fs::create_directories(root + "/d/there");
    auto mkdir = [&](const char* id, Value dirs) {
        ASSERT_TRUE(svc->Handle(Message("sync_mkdir", {{"request_id", id}, {"dirs", dirs}})));
    };
    ASSERT_TRUE(svc->Handle(start(kID, "push", root + "/d")));
    manifest();
    // An existing directory is fine; a file in the way is not.
    mkdir(kID, Value::parse(R"([{"path":"there"},{"path":"file"},{"path":"never"}])"));
    expectError("not_a_directory", "open file: not a directory");
    EXPECT_FALSE(fs::exists(root + "/d/never"));

    ASSERT_TRUE(svc->Handle(start(kID2, "push", root + "/d")));
    manifest();
    Value many = Value::array();
    for (int i = 0; i < 513; ++i)
        many.push_back({{"path", "m" + std::to_string(i)}});
    mkdir(kID2, many);
    expectError("invalid_request", "too many dirs in one block");
    EXPECT_FALSE(fs::exists(root + "/d/m0"));

    ASSERT_TRUE(svc->Handle(start(kID3, "push", root + "/d")));
    manifest();
    mkdir(kID3, Value::parse(R"([{"path":"ok"},{"path":"a/../.."}])"));
    expectError("invalid_request", "invalid dir path");
    EXPECT_TRUE(fs::is_directory(root + "/d/ok"));
}

TEST_F(Target, TwoSessionsAtOnce) {
    fs::create_directories(root + "/d");
    ASSERT_TRUE(svc->Handle(start(kID, "pull", root + "/d")));
    manifest();
    ASSERT_TRUE(svc->Handle(start(kID2, "pull", root + "/d")));
    manifest();
    ASSERT_TRUE(svc->Handle(start(kID3, "pull", root + "/d")));
    expectError("busy", "too many concurrent sync sessions");
    // An id in use is a duplicate, whatever the load.
    ASSERT_TRUE(svc->Handle(start(kID, "pull", root + "/d")));
    expectError("invalid_request", "duplicate request_id");
    ASSERT_TRUE(svc->Handle(Message("sync_finish", {{"request_id", kID}})));
    EXPECT_EQ(next().type(), "sync_complete");
    ASSERT_TRUE(svc->Handle(start(kID3, "pull", root + "/d")));
    EXPECT_EQ(manifest().size(), 1u);
}

TEST_F(Target, ManifestBlocksAndRefusedPaths) {
    for (int i = 0; i < 1000; ++i)
        put("many/" + std::to_string(10000 + i), "");
    const bool linked = symlinkIfPossible(base, root + "/many/zz-link");
    ASSERT_TRUE(svc->Handle(start(kID, "pull", root + "/many")));
    auto blocks = manifest();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].value()["entries"].size(), 512u);
    EXPECT_EQ(blocks[0].value()["final"], false);
    EXPECT_FALSE(blocks[0].has("skipped"));
    EXPECT_EQ(blocks[1].value()["seq"], 1);
    EXPECT_EQ(blocks[1].value()["entries"].size(), 488u);
    if (linked) {
        EXPECT_EQ(blocks[1].value()["skipped"],
                  Value::parse(R"([{"path":"zz-link","reason":"symlink"}])"));
    } else {
        EXPECT_FALSE(blocks[1].has("skipped"));
    }

    // Long paths close blocks by the size estimate: about 2011 + 80 bytes
    // each, so some 190 fit under 393216.
    const std::string dir(250, 'd');
    std::string deep = "long";
    for (int i = 0; i < 8; ++i)
        deep += "/" + dir;
    fs::create_directories(root + "/" + deep);
    for (int i = 0; i < 200; ++i)
        put(deep + "/" + std::to_string(100 + i), "");
    ASSERT_TRUE(svc->Handle(start(kID2, "pull", root + "/long")));
    blocks = manifest();
    size_t total = 0;
    for (const auto& b : blocks)
        total += b.value()["entries"].size();
    EXPECT_EQ(total, 208u);
    ASSERT_GE(blocks.size(), 2u);
    // The first block closed just before the next entry would have passed
    // the estimate.
    auto cost = [](const Value& e) { return e["path"].get<std::string>().size() + 80; };
    size_t estimate = 0;
    for (const auto& e : blocks[0].value()["entries"])
        estimate += cost(e);
    EXPECT_LE(estimate, kBlockBytes);
    EXPECT_GT(estimate + cost(blocks[1].value()["entries"][0]), kBlockBytes);

    for (const char* id : {kID, kID2}) {
        ASSERT_TRUE(svc->Handle(Message("sync_finish", {{"request_id", id}})));
        EXPECT_EQ(next().type(), "sync_complete");
    }
    ASSERT_TRUE(svc->Handle(start(kID3, "pull", base)));
    expectError("path_outside_root", "unsafe file path");
}

TEST_F(Target, CancelDuringTheManifestIsTheOnlyEnd) {
    for (int i = 0; i < 600; ++i)
        put("d/" + std::to_string(1000 + i), "");
    hold = std::make_shared<async::Event>();
    ASSERT_TRUE(svc->Handle(start(kID, "pull", root + "/d")));
    // The first block is on its way while the peer cancels.
    ASSERT_TRUE(holding.wait(bound.token()));
    ASSERT_TRUE(svc->Handle(Message("sync_cancel", {{"request_id", kID}})));
    expectError("cancelled", "");
    hold->set();
    Message first = next();
    EXPECT_EQ(first.type(), "sync_manifest");
    EXPECT_EQ(first.value()["final"], false);
    ASSERT_TRUE(svc->Handle(Message("sync_finish", {{"request_id", kID}})));
    expectQuiet();
}

TEST_F(Target, ACancelThatOvertakesItsQueuedStartEndsIt) {
    fs::create_directories(root + "/d");
    hold = std::make_shared<async::Event>();
    // The id's chain is held by a first session's manifest, so the next
    // start for the id is still queued when its cancel is handled.
    ASSERT_TRUE(svc->Handle(start(kID, "pull", root + "/d")));
    ASSERT_TRUE(holding.wait(bound.token()));
    ASSERT_TRUE(svc->Handle(Message("sync_cancel", {{"request_id", kID}})));
    expectError("cancelled", "");
    ASSERT_TRUE(svc->Handle(start(kID, "pull", root + "/d")));
    ASSERT_TRUE(svc->Handle(Message("sync_cancel", {{"request_id", kID}})));
    hold->set();
    EXPECT_EQ(next().type(), "sync_manifest");  // the first session's, on its way
    expectError("cancelled", "");
    // No session is left: two new ones are accepted.
    ASSERT_TRUE(svc->Handle(start(kID2, "pull", root + "/d")));
    EXPECT_EQ(manifest().size(), 1u);
    ASSERT_TRUE(svc->Handle(start(kID3, "pull", root + "/d")));
    EXPECT_EQ(manifest().size(), 1u);
    expectQuiet();
}

TEST_F(Target, TheDeadlineEndsAWalkWithinAHugeFile) {
    // Hashing a sparse terabyte would take many minutes.
    put("d/huge", "");
    std::error_code ec;
    fs::resize_file(fs::path(root) / "d/huge", uintmax_t{1} << 40, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    ASSERT_TRUE(
        svc->Handle(start(kID, "pull", root + "/d", {{"checksum", true}, {"timeout_ms", 300}})));
    expectError("timeout", "");
    expectQuiet();
}

TEST_F(Target, FileOffersWaitForPendingDirectories) {
    EXPECT_EQ(svc->PendingDirectoryWork(), nullptr);
    fs::create_directories(root + "/d");
    hold = std::make_shared<async::Event>();
    ASSERT_TRUE(svc->Handle(start(kID, "push", root + "/d")));
    // The session's chain is held by its manifest; the mkdir waits behind.
    ASSERT_TRUE(svc->Handle(Message(
        "sync_mkdir", {{"request_id", kID}, {"dirs", Value::parse(R"([{"path":"new"}])")}})));
    auto barrier = svc->PendingDirectoryWork();
    ASSERT_NE(barrier, nullptr);
    EXPECT_FALSE(barrier->isSet());
    hold->set();
    ASSERT_TRUE(barrier->wait(bound.token()));
    EXPECT_TRUE(fs::is_directory(root + "/d/new"));
    EXPECT_EQ(svc->PendingDirectoryWork(), nullptr);
}

}  // namespace
}  // namespace corv::dirsync
