#pragma once
// Elastic tabstops: text whose cells end in tabs comes out as aligned
// columns, the layout of Go's text/tabwriter with no flags.
//
// A cell is text terminated by '\t' (or '\v'); a line ends at '\n' (or
// '\f', which also ends every column and comes out as '\n'). The text after
// the last tab of a line is not a cell of any column. A column is a run of
// consecutive lines that all have a cell at that position; each cell of it
// is padded to the widest of them plus `padding` (at least `minWidth`).
// Widths count UTF-8 characters. Text between two 0xff bytes is taken as it
// is (tabs and newlines inside included), 0xff bytes kept.

#include <string>
#include <string_view>
#include <vector>

namespace corv::textfmt {

class TabWriter {
  public:
    struct Options {
        int minWidth = 0;    // smallest cell width, padding included
        int padding = 1;     // added to the widest cell of a column
        char padChar = ' ';  // counted as one column wide
    };

    explicit TabWriter(Options options);

    void write(std::string_view text);
    // Formats everything buffered and returns all text produced since the
    // previous flush. An unterminated last line comes out without '\n'.
    std::string flush();

  private:
    struct Cell {
        size_t size = 0;  // bytes
        int width = 0;    // characters
    };

    void reset();
    void addLine();
    void append(std::string_view text);
    void updateWidth();
    size_t terminateCell();
    void endEscape();
    void flushBuffered();
    size_t format(size_t pos, size_t line0, size_t line1);
    size_t writeLines(size_t pos, size_t line0, size_t line1);
    void writePadding(int textWidth, int cellWidth);

    Options options_;
    std::string buf_;  // text of the cells not yet formatted
    size_t pos_ = 0;   // end of the part of buf_ whose width is counted
    Cell cell_;        // the cell being collected
    bool inEscape_ = false;
    std::vector<std::vector<Cell>> lines_;
    std::vector<int> widths_;  // column widths while formatting
    std::string out_;
};

}  // namespace corv::textfmt
