// What a local pipe connection promises on every system: close, from any
// thread, ends the calls under way and every later one, and a deadline
// bounds them.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <random>
#include <string>

#include "platform/localpipe.hpp"
#include "platform/platform.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::readAll;
using Clock = std::chrono::steady_clock;

// A pipe path of its own for every call: on POSIX in a private socket
// directory of the test's own, on Win32 a name that no other test process
// running at the same time picks.
class PipeConnTest : public ::testing::Test {
  protected:
#ifndef _WIN32
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", tmp.str());
    }
#endif
    std::string newPipe() {
        return std::string(kPipePrefix) + "corvane-conn-" + std::to_string(random()) + "-" +
               std::to_string(++count);
    }

    // Dials `pipe` while `ln` accepts; a dial that fails closes the
    // listener, so the accept never outlives the test.
    void connectPair(PipeListener& ln, const std::string& pipe, PipeConn& server,
                     PipeConn& client) {
        auto accepted = std::async(std::launch::async, [&] { return ln.accept(); });
        auto dialled = dialPipe(pipe, 5s);
        if (!dialled || accepted.wait_for(10s) != std::future_status::ready) ln.close();
        auto a = accepted.get();
        ASSERT_TRUE(dialled) << dialled.error().text();
        ASSERT_TRUE(a) << a.error().text();
        client = std::move(*dialled);
        server = std::move(*a);
    }

#ifndef _WIN32
    testsupport::TempDir tmp;
    testsupport::EnvGuard env;
#endif
    std::mt19937_64 random{std::random_device{}()};
    int count = 0;
};

TEST_F(PipeConnTest, CloseFromAnotherThreadEndsBlockedCalls) {
    struct Case {
        const char* what;
        std::function<Status(PipeListener&, PipeConn& ours)> block;
        std::function<void(PipeListener&, PipeConn& ours)> close;
    };
    const Case cases[] = {
        {"accept",
         [](PipeListener& l, PipeConn&) -> Status {
             auto c = l.accept();
             if (c) return fail("accept returned a connection");
             return fail(c.error());
         },
         [](PipeListener& l, PipeConn&) { l.close(); }},
        {"read",
         [](PipeListener&, PipeConn& ours) -> Status {
             char b[16];
             auto n = ours.read(b);
             if (n) return fail("read returned " + std::to_string(*n));
             return fail(n.error());
         },
         [](PipeListener&, PipeConn& ours) { ours.close(); }},
        {"write",
         [](PipeListener&, PipeConn& ours) -> Status {
             // The other end never reads, so this fills the buffers and waits.
             return ours.writeAll(std::string(16 << 20, 'x'));
         },
         [](PipeListener&, PipeConn& ours) { ours.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pipe = newPipe();
        auto ln = PipeListener::listen(pipe);
        ASSERT_TRUE(ln) << ln.error().text();
        PipeConn ours, theirs;
        if (std::string_view(c.what) != "accept") {
            ASSERT_NO_FATAL_FAILURE(connectPair(*ln, pipe, theirs, ours));
        }
        auto blocked = std::async(std::launch::async, [&] { return c.block(*ln, ours); });
        // Gives the call time to block; the outcome is the same if it has not.
        EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
        auto start = Clock::now();
        c.close(*ln, ours);
        ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
        EXPECT_LT(Clock::now() - start, 2s);
        auto st = blocked.get();
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(kClosed)) << st.error().text();
        // And every later call too.
        auto again = c.block(*ln, ours);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().is(kClosed)) << again.error().text();
        if (theirs.valid()) {
            // The other end sees the stream end at once, before this one goes.
            theirs.setDeadline(Clock::now() + 5s);
            readAll(theirs);
            char b[1];
            auto n = theirs.read(b);
            EXPECT_TRUE(n && *n == 0) << (n ? "" : n.error().text());
        }
    }
}

TEST_F(PipeConnTest, DeadlineBoundsReadsAndWrites) {
    const std::string pipe = newPipe();
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    PipeConn c, peer;
    ASSERT_NO_FATAL_FAILURE(connectPair(*ln, pipe, peer, c));
    char b[16];

    // A read that waits past the deadline.
    auto start = Clock::now();
    c.setDeadline(start + 150ms);
    auto n = c.read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(kTimeout)) << n.error().text();
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_LT(Clock::now() - start, 5s);

    // A deadline that has passed fails the call even with data waiting.
    ASSERT_TRUE(peer.writeAll("abc"));
    n = c.read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(kTimeout));

    // Lifting it lets the data through: none was lost to the timed-out reads.
    c.setDeadline(Clock::time_point::max());
    n = c.read(b);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(b, *n), "abc");

    // A deadline moved forward reaches a read that already waits.
    auto blocked = std::async(std::launch::async, [&] { return c.read(b); });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    c.setDeadline(Clock::now());
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kTimeout));

    // A write that the other end never drains.
    c.setDeadline(Clock::now() + 150ms);
    auto w = c.writeAll(std::string(16 << 20, 'x'));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(kTimeout)) << w.error().text();
}

}  // namespace
}  // namespace corv::platform
