#include "textfmt/tabwriter.hpp"

#include <gtest/gtest.h>

namespace corv::textfmt {
namespace {

struct Case {
    std::string name;
    TabWriter::Options options;
    std::string input, want;
};

// The result must not depend on how the text was cut into writes.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    TabWriter whole(c.options);
    whole.write(c.input);
    EXPECT_EQ(whole.flush(), c.want);

    TabWriter bytewise(c.options);
    for (char ch : c.input)
        bytewise.write(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.flush(), c.want) << "byte by byte";

    for (size_t cut = 1; cut < c.input.size(); ++cut) {
        TabWriter two(c.options);
        two.write(std::string_view(c.input).substr(0, cut));
        two.write(std::string_view(c.input).substr(cut));
        ASSERT_EQ(two.flush(), c.want) << "cut at " << cut;
    }
}

const TabWriter::Options kTable{.minWidth = 0, .padding = 2, .padChar = ' '};

TEST(TabWriter, SessionListTable) {
    check({"two sessions", kTable,
           "PTY\tSTATE\tWHOSE\tDIRECTORY\n"
           "1\trunning\tyours\t/home/u\n"
           "12\texited\tother:abc\t/srv\n",
           "PTY  STATE    WHOSE      DIRECTORY\n"
           "1    running  yours      /home/u\n"
           "12   exited   other:abc  /srv\n"});
    check({"header only", kTable, "PTY\tSTATE\tWHOSE\tDIRECTORY\n",
           "PTY  STATE  WHOSE  DIRECTORY\n"});
}

TEST(TabWriter, ElasticColumns) {
    Case cases[] = {
        // The b's and the d's sit in the second cell of their lines but in
        // different column blocks: the "aaa" line has no second column.
        {"blocks split by a shorter line",
         {.minWidth = 0, .padding = 1, .padChar = '.'},
         "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n",
         "a....b..c\naa...bb.cc\naaa..\naaaa.dddd.eeee\n"},
        {"same with the table settings", kTable, "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n",
         "a     b   c\naa    bb  cc\naaa   \naaaa  dddd  eeee\n"},
        {"inner column per block", kTable, "a\tb\tc\na\tbbbbbb\na\tbbbb\tc\n",
         "a  b  c\na  bbbbbb\na  bbbb  c\n"},
        {"line without tab ends the block", kTable, "x\ty\nlonger\tz\nplain\na\tb\n",
         "x       y\nlonger  z\nplain\na  b\n"},
        {"form feed ends the block", kTable, "a\tb\faaaa\tc\n", "a  b\naaaa  c\n"},
        {"newline keeps the block", kTable, "a\tb\naaaa\tc\n", "a     b\naaaa  c\n"},
        {"vertical tab ends a cell", kTable, "a\vb\nccc\vd\n", "a    b\nccc  d\n"},
        {"last line without newline", kTable, "a\tb\nccc\td", "a    b\nccc  d"},
        {"empty cells", kTable, "\ta\nbb\t\n\t\n", "    a\nbb  \n    \n"},
        {"empty input", kTable, "", ""},
        {"newlines only", kTable, "\n\n\n", "\n\n\n"},
        {"lone tab", kTable, "\t", ""},
        {"trailing tab is a cell", kTable, "*\t*\t", "*  *"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(TabWriter, MinimumWidthAndNoPadding) {
    Case cases[] = {
        {"min width 8",
         {.minWidth = 8, .padding = 1, .padChar = '.'},
         "a\tb\tc\naa\tbbb\tcccc\naaa\tbbbb\n",
         "a.......b.......c\naa......bbb.....cccc\naaa.....bbbb\n"},
        {"padding 0",
         {.minWidth = 1, .padding = 0, .padChar = '.'},
         "1\t2\t3\t4\n11\t222\t3333\t44444\n",
         "1.2..3...4\n11222333344444\n"},
        {"min width 5 with trailing tab",
         {.minWidth = 5, .padding = 0, .padChar = '.'},
         "1\t2\t3\t4\t\n",
         "1....2....3....4....\n"},
        {"empty column takes min width",
         {.minWidth = 4, .padding = 0, .padChar = '.'},
         "a\t\tb",
         "a.......b"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(TabWriter, WidthsCountCharacters) {
    Case cases[] = {
        {"two-byte letter", kTable, "\xc3\xa9\tb\nxyz\tc\n", "\xc3\xa9    b\nxyz  c\n"},
        {"wide letters count one each", kTable, "\xe6\x97\xa5\xe6\x9c\xac\tb\nxyz\tc\n",
         "\xe6\x97\xa5\xe6\x9c\xac   b\nxyz  c\n"},
        {"invalid bytes count one each", kTable, "\x80\x80\tb\nxyz\tc", "\x80\x80   b\nxyz  c"},
        // Text between 0xff bytes is one piece: its tab ends no cell, the
        // 0xff bytes stay but take no room.
        {"escaped text", kTable,
         "\xff"
         "a\tb\xff\tc\nx\ty\n",
         "\xff"
         "a\tb\xff  c\nx    y\n"},
        {"escaped newline", kTable, "\xff\n\xff\tc\nxyz\ty\n", "\xff\n\xff    c\nxyz  y\n"},
        {"unterminated escape", kTable,
         "ab\xff"
         "c\td\ne",
         "ab\xff"
         "c\td\ne"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(TabWriter, FlushStartsAfresh) {
    TabWriter w(kTable);
    w.write("aaaa\tb\n");
    EXPECT_EQ(w.flush(), "aaaa  b\n");
    // Columns do not carry over a flush.
    w.write("a\tb\n");
    EXPECT_EQ(w.flush(), "a  b\n");
    EXPECT_EQ(w.flush(), "");
}

}  // namespace
}  // namespace corv::textfmt
