#include <gtest/gtest.h>

#include "commands.hpp"

namespace corv::corvane {
namespace {

using controller::PTYInfo;

TEST(Ls, ShortFormsOfOtherClientsIds) {
    struct Case {
        std::string id, want;
    } cases[] = {
        {"3f2a9c1e-77aa-4e0b-9d6f-0123456789ab", "3f2a9c1e"},
        {"abcdefghijk", "abcdefgh"},
        {"-abcdefghij", "-abcdefg"},
        {"abc", "abc"},
        {"ab-", "ab"},
        {"abcdefgh", "abcdefgh"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shorten(c.id), c.want) << c.id;
}

TEST(Ls, WhoseColumn) {
    EXPECT_EQ(whose(PTYInfo{1, "/", "running", "", ""}, "me"), "unknown");
    EXPECT_EQ(whose(PTYInfo{1, "/", "running", "", "me"}, "me"), "yours");
    EXPECT_EQ(whose(PTYInfo{1, "/", "running", "", "Me"}, "me"), "other:Me");
    EXPECT_EQ(whose(PTYInfo{1, "/", "running", "", "3f2a9c1e-77aa"}, "me"), "other:3f2a9c1e");
}

TEST(Ls, TableColumnsAlign) {
    std::vector<PTYInfo> ptys{{1, "/home/u", "running", "c1", "me"},
                              {12, "/srv", "exited", "c2", "3f2a9c1e-77aa-4e0b-9d6f-0123456789ab"}};
    EXPECT_EQ(ptyTable(ptys, "me"),
              "PTY  STATE    WHOSE           DIRECTORY\n"
              "1    running  yours           /home/u\n"
              "12   exited   other:3f2a9c1e  /srv\n");
}

TEST(Ls, AgentTextCannotForgeRowsOrSteerTheTerminal) {
    std::vector<PTYInfo> ptys{{7, "/srv/a\x1b[2J\n9\trunning", "run\tning", "", "ev\x1b]0;il-1"}};
    EXPECT_EQ(ptyTable(ptys, "me"),
              "PTY  STATE      WHOSE              DIRECTORY\n"
              "7    run\\tning  other:ev\\x1b]0;il  /srv/a\\x1b[2J\\n9\\trunning\n");
}

}  // namespace
}  // namespace corv::corvane
