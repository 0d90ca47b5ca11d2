#include "controller/session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "async/event.hpp"
#include "controller/errors.hpp"
#include "crypto/crypto.hpp"

namespace corv::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Value;

// Records what the session sends and can answer LIST_PTY by itself.
class Recorder {
  public:
    std::vector<Message> sent;
    std::mutex mu;
    std::function<void(const Message&)> onSend;

    SendFn fn() {
        return [this](const Message& m) -> Status {
            {
                std::lock_guard lock(mu);
                sent.push_back(m);
            }
            if (onSend) onSend(m);
            return {};
        };
    }
    std::vector<Message> ofType(std::string_view t) {
        std::lock_guard lock(mu);
        std::vector<Message> out;
        for (auto& m : sent)
            if (m.type() == t) out.push_back(m);
        return out;
    }
};

Value pty(int64_t id, std::string cwd, std::string state, std::string client) {
    return Value{{"pty_id", id},
                 {"cwd", cwd},
                 {"state", state},
                 {"controller_id", "c"},
                 {"client_id", client}};
}

Message list(std::vector<Value> ptys) {
    return Message("PTY_LIST", {{"ptys", Value(ptys)}});
}

Message data(int64_t id, std::string_view bytes) {
    return Message("PTY_DATA", {{"pty_id", id}, {"data", crypto::base64Encode(bytes)}});
}

// A session whose LIST_PTY is answered with `ptys` straight away.
using Ptys = std::vector<Value>;

struct Fixture {
    Recorder rec;
    std::unique_ptr<Session> s;
    explicit Fixture(std::vector<Value> ptys, std::string os = "linux", std::string me = "me") {
        s = std::make_unique<Session>(rec.fn(), "/home/u", os, me);
        rec.onSend = [this, ptys](const Message& m) {
            if (m.type() == "LIST_PTY") s->Handle(list(ptys));
        };
    }
};

TEST(Session, OutputOnlyForTheAttachedPTY) {
    Fixture f(Ptys{pty(2, "/home/u", "running", "me")});
    f.s->Handle(data(2, "before open"));
    auto r = f.s->Open(async::Token(), "~", 0, 0, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->Resumed);
    EXPECT_FALSE(r->Shared);
    f.s->Handle(data(3, "other pty"));
    f.s->Handle(Message("PTY_DATA", {{"pty_id", 2}, {"data", "!!not base64"}}));
    f.s->Handle(Message("PTY_DATA", {{"pty_id", 2}, {"data", ""}}));
    f.s->Handle(data(2, "mine"));
    f.s->Handle(
        Message("PTY_DATA", {{"pty_id", "2"}, {"data", crypto::base64Encode("lenient id")}}));
    auto first = f.s->Output().tryReceive();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->begin(), first->end()), "mine");
    auto second = f.s->Output().tryReceive();
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->begin(), second->end()), "lenient id");
    EXPECT_FALSE(f.s->Output().tryReceive());
}

TEST(Session, ExitRememberedBeforeOpenEndsTheAttemptAtOnce) {
    for (bool existing : {true, false}) {
        // PTY 3 exits while unattached; Open then attaches to it (existing) or creates it.
        Fixture f(existing ? std::vector<Value>{pty(3, "/home/u", "running", "me")}
                           : std::vector<Value>{pty(1, "/x", "running", "me"),
                                                pty(2, "/y", "exited", "")});
        f.s->Handle(Message("PTY_EXIT", {{"pty_id", 3}, {"code", 7}}));
        auto r = f.s->Open(async::Token(), "", 80, 24, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ID, 3);
        auto ev = f.s->Events().tryReceive();
        ASSERT_TRUE(ev) << existing;
        EXPECT_TRUE(ev->Exited);
        EXPECT_EQ(ev->Code, 7);
        EXPECT_FALSE(f.s->Write(crypto::asBytes("x")));  // left unattached
    }
}

TEST(Session, UnclaimedExitsKeepAtMost32) {
    // 33 exits arrive while unattached; attaching to each id in turn (a fresh
    // session each time) shows which were kept: 32 of them, the newest included.
    int kept = 0;
    for (int target = 100; target < 133; ++target) {
        Fixture f(Ptys{pty(target, "/home/u", "running", "me")});
        for (int id = 100; id < 133; ++id)
            f.s->Handle(Message("PTY_EXIT", {{"pty_id", id}, {"code", id}}));
        ASSERT_TRUE(f.s->Open(async::Token(), "", 0, 0, false));
        if (auto ev = f.s->Events().tryReceive()) {
            EXPECT_EQ(ev->Code, target);
            ++kept;
        } else {
            EXPECT_NE(target, 132) << "the newest exit must be kept";
        }
    }
    EXPECT_EQ(kept, 32);
}

TEST(Session, ExitsOfOtherPTYsAreNotRememberedWhileAttached) {
    Fixture f(Ptys{});
    ASSERT_TRUE(f.s->Open(async::Token(), "", 0, 0, false));  // creates PTY 1
    f.s->Handle(Message("PTY_EXIT", {{"pty_id", 9}, {"code", 1}}));
    EXPECT_FALSE(f.s->Events().tryReceive());
    f.s->Handle(Message("PTY_EXIT", {{"pty_id", 1}, {"code", 0}}));
    auto ev = f.s->Events().tryReceive();
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->Exited);
    EXPECT_EQ(ev->Code, 0);
    EXPECT_FALSE(f.s->Write(crypto::asBytes("x")));  // unbound by its exit
}

TEST(Session, NextPTYIDSkipsEveryListedID) {
    auto ids = [](std::vector<int64_t> v) {
        std::vector<PTYInfo> l;
        for (auto id : v)
            l.push_back(PTYInfo{id, "/", "exited", "", ""});
        return l;
    };
    EXPECT_EQ(Session::nextPTYID(ids({1, 2, 4})), 3);
    EXPECT_EQ(Session::nextPTYID(ids({})), 1);
    EXPECT_EQ(Session::nextPTYID(ids({2, 3})), 1);
    EXPECT_EQ(Session::nextPTYID(ids({1, 2, 3})), 4);
}

TEST(Session, CreateCarriesSizeOnlyWhenBothKnown) {
    struct Case {
        int cols, rows;
        bool sized;
    } cases[] = {{80, 24, true}, {0, 0, false}, {80, 0, false}, {0, 24, false}};
    for (const auto& c : cases) {
        Fixture f(Ptys{pty(1, "/home/u/src", "running", "me"),
                       pty(2, "/home/u/src", "running", "other")});
        auto r = f.s->Open(async::Token(), " ~/src ", c.cols, c.rows, true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ID, 3);
        EXPECT_EQ(r->CWD, "/home/u/src");
        ASSERT_EQ(r->Displaced.size(), 2u);
        auto creates = f.rec.ofType("CREATE_PTY");
        ASSERT_EQ(creates.size(), 1u);
        const auto& m = creates[0];
        EXPECT_EQ(m.getInt("pty_id"), 3);
        EXPECT_EQ(m.getString("cwd"), "/home/u/src");
        EXPECT_EQ(m.getString("client_id"), "me");
        EXPECT_EQ(m.has("cols"), c.sized);
        EXPECT_EQ(m.has("rows"), c.sized);
        if (c.sized) {
            EXPECT_EQ(*m.getInteger("cols"), c.cols);
            EXPECT_EQ(*m.getInteger("rows"), c.rows);
        }
    }
}

TEST(Session, ReattachRedrawsWithTwoResizes) {
    struct Case {
        int cols;
        std::vector<int> sentCols;
    } cases[] = {{80, {79, 80}}, {1, {1}}};
    for (const auto& c : cases) {
        Fixture f(Ptys{pty(4, "/home/u", "running", "someone")});
        auto r = f.s->Open(async::Token(), "~", c.cols, 24, false);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->Shared);
        auto resizes = f.rec.ofType("RESIZE");
        ASSERT_EQ(resizes.size(), c.sentCols.size());
        for (size_t i = 0; i < resizes.size(); ++i) {
            EXPECT_EQ(resizes[i].getInt("cols"), c.sentCols[i]);
            EXPECT_EQ(resizes[i].getInt("rows"), 24);
            EXPECT_EQ(resizes[i].getInt("pty_id"), 4);
        }
    }
}

TEST(Session, WriteAndResizeRules) {
    Fixture f(Ptys{});
    EXPECT_TRUE(f.s->Write(crypto::asBytes("x")).error().is(kNotAttached));
    EXPECT_TRUE(f.s->Resize(80, 24).error().is(kNotAttached));
    ASSERT_TRUE(f.s->Open(async::Token(), "", 0, 0, false));
    EXPECT_TRUE(f.s->Write({}));
    EXPECT_TRUE(f.rec.ofType("INPUT").empty());
    ASSERT_TRUE(f.s->Write(crypto::asBytes("ls\r")));
    auto inputs = f.rec.ofType("INPUT");
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].getString("data"), crypto::base64Encode("ls\r"));
    auto bad = f.s->Resize(0, 24);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid window size 0x24");
}

TEST(Session, ErrorEventKeepsTheSessionAttached) {
    Fixture f(Ptys{});
    ASSERT_TRUE(f.s->Open(async::Token(), "", 0, 0, false));
    f.s->Handle(Message("PTY_ERROR", {{"pty_id", 1}}));
    f.s->Handle(Message("PTY_ERROR", {{"pty_id", 2}, {"reason", "not mine"}}));
    auto ev = f.s->Events().tryReceive();
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->Exited);
    EXPECT_EQ(ev->Reason, "");
    EXPECT_FALSE(f.s->Events().tryReceive());
    EXPECT_TRUE(f.s->Write(crypto::asBytes("still attached")));
}

TEST(Session, ListParsingIsLenient) {
    auto l = ParsePTYList(
        Message("PTY_LIST", {{"ptys", Value::array({"junk", pty(5, "/a", "running", "x"), 3})}}));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], (PTYInfo{5, "/a", "running", "c", "x"}));
    EXPECT_TRUE(ParsePTYList(Message("PTY_LIST", {{"ptys", "nope"}})).empty());
    EXPECT_TRUE(ParsePTYList(Message("PTY_LIST")).empty());
}

TEST(Session, ListEndsOnDetachTokenOrSecondRequest) {
    Recorder rec;
    Session s(rec.fn(), "/h", "linux", "me");
    async::Event started;
    rec.onSend = [&](const Message&) { started.set(); };
    Result<std::vector<PTYInfo>> first = fail("not run");
    std::thread t([&] { first = s.List(async::Token()); });
    ASSERT_TRUE(started.waitUntil(async::Clock::now() + 5s));
    EXPECT_TRUE(s.List(async::Token()).error().is(kListInFlight));
    s.Detach();
    t.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "session detached");

    Session s2(rec.fn(), "/h", "linux", "me");
    async::CancelSource scope(async::Token(), 20ms);
    auto r = s2.List(scope.token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(async::kDeadlineExceeded));
    s2.Handle(list({pty(1, "/", "running", "")}));  // late reply: dropped
    rec.onSend = nullptr;
    async::CancelSource again(async::Token(), 20ms);
    EXPECT_TRUE(s2.List(again.token())
                    .error()
                    .is(async::kDeadlineExceeded));  // not answered by the stale reply
}

TEST(Session, FullOutputQueueBlocksUntilDetach) {
    Fixture f(Ptys{});
    ASSERT_TRUE(f.s->Open(async::Token(), "", 0, 0, false));
    for (size_t i = 0; i < kOutputQueue; ++i)
        f.s->Handle(data(1, "x"));
    async::Event handled;
    std::thread receiver([&] {
        f.s->Handle(data(1, "blocked"));
        handled.set();
    });
    EXPECT_FALSE(handled.waitUntil(async::Clock::now() + 50ms));
    f.s->Detach();
    EXPECT_TRUE(handled.waitUntil(async::Clock::now() + 5s));
    receiver.join();
}

}  // namespace
}  // namespace corv::controller
