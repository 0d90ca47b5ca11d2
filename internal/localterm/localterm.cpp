#include "localterm/localterm.hpp"

#include <system_error>
#include <utility>

namespace corv::localterm {

Result<size_t> Input::read(std::span<char> buf, const async::Token& token) {
    return reader_->read(buf, token);
}

Status Output::write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    return writer_.write(bytes);
}

std::string warningText(const platform::ConsoleLimit& limit) {
    switch (limit.kind) {
        case platform::ConsoleLimit::NoEscapeSequences:
            return "this console cannot interpret terminal escape sequences, so full-screen "
                   "programs will not draw correctly; use Windows Terminal";
        case platform::ConsoleLimit::InputNotUTF8:
            return "could not switch console input to UTF-8; non-ASCII typing may be mangled";
        case platform::ConsoleLimit::OutputNotUTF8:
            return "could not switch console output to UTF-8; non-ASCII output may be mangled";
        case platform::ConsoleLimit::LocaleNotUTF8:
            return "the terminal's locale is not UTF-8 (" + limit.detail +
                   "); non-ASCII typing and output may be mangled";
    }
    return limit.detail;
}

Terminal::Terminal(platform::ConsoleHandle out, std::unique_ptr<platform::ConsoleReader> reader,
                   std::unique_ptr<platform::WindowChangeWatch> watch,
                   std::chrono::milliseconds resizePeriod)
    : in_(std::move(reader)), out_(out), stopping_(std::move(watch)), resizePeriod_(resizePeriod) {}

Result<std::unique_ptr<Terminal>> Terminal::Open() {
    return Open(platform::standardInput(), platform::standardOutput());
}

Result<std::unique_ptr<Terminal>> Terminal::Open(platform::ConsoleHandle in,
                                                 platform::ConsoleHandle out,
                                                 std::chrono::milliseconds resizePeriod) {
    if (!platform::isConsole(in) || !platform::isConsole(out)) return fail(kNotTerminal);
    // Everything that can fail for want of resources comes before the
    // console is touched, so a failed Open leaves it as it was.
    auto reader = platform::ConsoleReader::open(in);
    if (!reader) return fail(reader.error());
    auto watch = platform::WindowChangeWatch::open();
    if (!watch) return fail(watch.error());
    auto raw = platform::RawConsole::enter(in, out);
    if (!raw) return fail(raw.error());

    std::unique_ptr<Terminal> t(
        new Terminal(out, std::move(*reader), std::move(*watch), resizePeriod));
    t->raw_ = std::move(*raw);
    for (const auto& limit : t->raw_->limits())
        t->warn(warningText(limit));
    // The size at Open is the baseline, so that every change after Open
    // returns is noticed, however late the watcher gets going.
    WindowSize first;
    if (auto size = t->Size()) first = *size;
    try {
        t->watcher_ = std::thread([p = t.get(), first] { p->watchResize(first); });
    } catch (const std::system_error& e) {
        (void)t->Close();
        return fail(std::string("start the window size watcher: ") + e.what());
    }
    return t;
}

Terminal::~Terminal() {
    (void)Close();
}

Status Terminal::Close() {
    if (restored_.exchange(true)) return {};
    stopping_->close();
    if (watcher_.joinable()) watcher_.join();
    in_.reader_->close();
    return raw_ ? raw_->restore() : Status{};
}

Result<WindowSize> Terminal::Size() const {
    auto size = platform::consoleWindowSize(out_.writer_.handle());
    if (!size) return fail(size.error());
    return WindowSize{size->columns, size->rows};
}

void Terminal::notifyResize() {
    // A notice already pending says it all: the reader reads the size anew.
    (void)resized_.trySend(ResizeNotice{});
}

void Terminal::watchResize(WindowSize last) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + resizePeriod_;
    for (;;) {
        auto wake = stopping_->wait(next);
        if (wake == platform::WindowChangeWatch::Wake::Closed) return;
        if (wake == platform::WindowChangeWatch::Wake::Timeout) {
            // Like a ticker: keep the pace, drop ticks that were missed.
            next += resizePeriod_;
            if (auto now = Clock::now(); next <= now) next = now + resizePeriod_;
        }
        auto size = Size();
        if (!size) continue;
        if (size->columns != last.columns || size->rows != last.rows) {
            notifyResize();
            last = *size;
        }
    }
}

}  // namespace corv::localterm
