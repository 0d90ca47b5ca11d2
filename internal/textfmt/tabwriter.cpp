#include "textfmt/tabwriter.hpp"

#include <algorithm>
#include <utility>

#include "textfmt/textfmt.hpp"

namespace corv::textfmt {

namespace {

constexpr char kEscape = '\xff';

int runeCount(std::string_view s) {
    int n = 0;
    while (!s.empty()) {
        size_t size = decodeRune(s).size;
        s.remove_prefix(size == 0 ? 1 : size);
        ++n;
    }
    return n;
}

}  // namespace

TabWriter::TabWriter(Options options) : options_(options) {
    reset();
}

void TabWriter::reset() {
    buf_.clear();
    pos_ = 0;
    cell_ = Cell{};
    inEscape_ = false;
    lines_.clear();
    widths_.clear();
    addLine();
}

void TabWriter::addLine() {
    lines_.emplace_back();
}

void TabWriter::append(std::string_view text) {
    buf_ += text;
    cell_.size += text.size();
}

void TabWriter::updateWidth() {
    cell_.width += runeCount(std::string_view(buf_).substr(pos_));
    pos_ = buf_.size();
}

size_t TabWriter::terminateCell() {
    auto& line = lines_.back();
    line.push_back(cell_);
    cell_ = Cell{};
    return line.size();
}

void TabWriter::endEscape() {
    updateWidth();
    cell_.width -= 2;  // the two 0xff bytes take no room
    pos_ = buf_.size();
    inEscape_ = false;
}

void TabWriter::write(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (inEscape_) {
            if (ch == kEscape) {
                append(text.substr(n, i + 1 - n));
                n = i + 1;
                endEscape();
            }
            continue;
        }
        switch (ch) {
            case '\t':
            case '\v':
            case '\n':
            case '\f': {
                append(text.substr(n, i - n));
                updateWidth();
                n = i + 1;
                size_t cells = terminateCell();
                if (ch == '\n' || ch == '\f') {
                    addLine();
                    // A line of one cell cannot affect the columns of the
                    // lines after it, so everything so far can go out.
                    if (ch == '\f' || cells == 1) flushBuffered();
                }
                break;
            }
            case kEscape:
                append(text.substr(n, i - n));
                updateWidth();
                n = i;
                inEscape_ = true;
                break;
            default:
                break;
        }
    }
    append(text.substr(n));
}

std::string TabWriter::flush() {
    flushBuffered();
    return std::exchange(out_, {});
}

void TabWriter::flushBuffered() {
    if (cell_.size > 0) {
        if (inEscape_) endEscape();
        terminateCell();
    }
    format(0, 0, lines_.size());
    reset();
}

size_t TabWriter::format(size_t pos, size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t line = line0; line < line1; ++line) {
        if (column + 1 >= lines_[line].size()) continue;
        // This line has a cell in this column: a block of the column begins.
        pos = writeLines(pos, line0, line);
        line0 = line;
        int width = options_.minWidth;
        for (; line < line1; ++line) {
            if (column + 1 >= lines_[line].size()) break;
            width = std::max(width, lines_[line][column].width + options_.padding);
        }
        // The columns to the right, now that this one's width is known.
        widths_.push_back(width);
        pos = format(pos, line0, line);
        widths_.pop_back();
        line0 = line;
        // The line that ended the block has no cell here: the loop's
        // increment may pass over it.
    }
    return writeLines(pos, line0, line1);
}

size_t TabWriter::writeLines(size_t pos, size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
        const auto& line = lines_[i];
        for (size_t j = 0; j < line.size(); ++j) {
            const Cell& c = line[j];
            if (c.size > 0) {
                out_.append(buf_, pos, c.size);
                pos += c.size;
            }
            if (j < widths_.size()) writePadding(c.width, widths_[j]);
        }
        if (i + 1 == lines_.size()) {
            // The unfinished last line: its pending text, no newline.
            out_.append(buf_, pos, cell_.size);
            pos += cell_.size;
        } else {
            out_ += '\n';
        }
    }
    return pos;
}

void TabWriter::writePadding(int textWidth, int cellWidth) {
    if (cellWidth > textWidth)
        out_.append(static_cast<size_t>(cellWidth - textWidth), options_.padChar);
}

}  // namespace corv::textfmt
