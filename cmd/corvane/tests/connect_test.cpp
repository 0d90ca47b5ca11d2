#include <gtest/gtest.h>

#include "commands.hpp"
#include "controller/errors.hpp"

namespace corv::corvane {
namespace {

using namespace std::chrono_literals;

TEST(Report, ExitCodesAndMessages) {
    struct Case {
        std::optional<Error> err;
        int code;
        std::string printed;
    } cases[] = {
        {std::nullopt, 0, ""},
        {Error(async::kCanceled), 0, ""},
        {Error::annotate("attempt", Error(async::kCanceled)), 0, ""},
        {controller::exited(3), 3, ""},
        {controller::exited(0), 0, ""},
        {controller::exited(255), 255, ""},
        {controller::exited(256), 1, ""},
        {controller::exited(512), 1, ""},
        {controller::exited(-2), 1, ""},
        {controller::exited(int64_t{1} << 32), 1, ""},
        {Error(controller::kTakenOver), 1,
         "corvane: someone else took over this working directory\n"},
        {Error::annotate("serve", controller::kicked("admin")), 1,
         "corvane: the Relay disconnected this client\n"},
        {controller::refused("no shell"), 1,
         "corvane: the Agent refused this terminal: no shell\n"},
        {controller::refused("no\x1b[2J\r\nshell\xff"), 1,
         "corvane: the Agent refused this terminal: no\\x1b[2J\\r\\nshell\\xff\n"},
        {Error("the Relay refused the pair request: \x9b\x07"), 255,
         "corvane: the Relay refused the pair request: \\x9b\\a\n"},
        {controller::sessionFull({2, 2, {{"a", "ann"}, {"b", ""}}}), 1,
         "corvane: all 2 controller seats are taken (2 in use: ann, b)\n"},
        {Error("lookup relay.invalid: no such host"), 255,
         "corvane: lookup relay.invalid: no such host\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        int code = report(c.err ? &*c.err : nullptr);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code) << c.printed;
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(Connect, LostNoticeRoundsTheDelayToTenthsOfSeconds) {
    struct Case {
        std::chrono::nanoseconds delay;
        std::string shown;
    } cases[] = {{1649ms, "1.6s"}, {1650ms, "1.7s"}, {3951ms, "4s"},        {25600ms, "25.6s"},
                 {30s, "30s"},     {800ms, "800ms"}, {2400ms - 1ns, "2.4s"}};
    for (const auto& c : cases)
        EXPECT_EQ(lostNotice(Error("i/o timeout"), c.delay),
                  "corvane: connection lost (i/o timeout); reconnecting in " + c.shown);
}

TEST(Connect, AttachAnnouncements) {
    using R = controller::OpenResult;
    controller::PTYInfo p{1, "/w", "running", "", ""};
    EXPECT_EQ(announcement(R{1, "/w", true, true, {}}),
              "corvane: joined a terminal someone else opened in /w \u2014 you will both see what "
              "the other types");
    EXPECT_EQ(announcement(R{1, "/w", true, false, {}}),
              "corvane: back in the terminal already running in /w");
    EXPECT_EQ(announcement(R{3, "/w", false, false, {p, p}}),
              "corvane: started a new terminal in /w, closing the 2 already there");
    EXPECT_EQ(announcement(R{1, "/w", false, false, {}}), "");
    EXPECT_EQ(announcement(R{1, "/w\x1b]2;x\x07", true, false, {}}),
              "corvane: back in the terminal already running in /w\\x1b]2;x\\a");
    EXPECT_EQ(lostNotice(controller::kicked("\x1b[H"), 1600ms),
              "corvane: connection lost (kicked by the Relay: \\x1b[H); reconnecting in 1.6s");
    EXPECT_EQ(offlineNotice("m\x1b[1",
                            "lid \xc2\x9b"
                            "closed"),
              "corvane: m\\x1b[1 is offline (lid \\u009bclosed); waiting for it to come back");
}

}  // namespace
}  // namespace corv::corvane
