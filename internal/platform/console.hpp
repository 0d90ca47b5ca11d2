#pragma once
// The console of an interactive command: whether a standard handle is a
// terminal, raw mode and its exact restoration, the visible window size,
// window-change signals and reads that another thread can cut short.
// Only portable types cross this interface; the system's own terminal
// records stay inside the implementation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::platform {

// A console-side file: a descriptor on POSIX, a handle on Windows. Not owned.
struct ConsoleHandle {
    std::intptr_t value = -1;
    bool operator==(const ConsoleHandle&) const = default;
};

ConsoleHandle standardInput();
ConsoleHandle standardOutput();

// Whether the handle is a terminal (a console).
bool isConsole(ConsoleHandle h);

// The visible window of the console behind `h`, in character cells.
struct ConsoleSize {
    int columns = 0;
    int rows = 0;
    bool operator==(const ConsoleSize&) const = default;
};
Result<ConsoleSize> consoleWindowSize(ConsoleHandle h);

// Something the console cannot do that raw mode would like; raw mode is on
// regardless. `detail` says what was found (for example "LANG=C").
struct ConsoleLimit {
    enum Kind {
        NoEscapeSequences,  // output escape sequences are not interpreted
        InputNotUTF8,       // typed text does not arrive as UTF-8
        OutputNotUTF8,      // written bytes are not shown as UTF-8
        LocaleNotUTF8,      // the locale's character set is not UTF-8 (both directions)
    };
    Kind kind;
    std::string detail;
};

// A console in raw mode: keys arrive as bytes (no echo, no line editing, no
// signal keys, so Ctrl+C is the byte 0x03), input bytes are not translated,
// and output bytes reach the terminal without post-processing (a program
// writes "\r\n" itself; the Windows console still returns the carriage at a
// line feed). On Windows raw mode also turns on escape sequences both ways
// and switches both code pages to UTF-8.
//
// The settings in force before are put back exactly by restore() and by the
// destructor. Signals and console events that the program captures itself
// (SignalCapture) end the program through its token, and the owner restores
// on that way out. On POSIX, should the process die of a signal whose
// default action is in force (SIGQUIT, SIGABRT, SIGSEGV, SIGTERM, ... when
// nobody handles them), a last-resort handler restores the saved settings
// before the signal takes its course. Windows has no such hook for a
// process that is killed or crashes: the console keeps the raw settings
// until its next user sets its own.
class RawConsole {
  public:
    // Switches the terminal of `in` (and that of `out`, when it is another
    // one) to raw mode. On error nothing has been changed.
    static Result<std::unique_ptr<RawConsole>> enter(ConsoleHandle in, ConsoleHandle out);
    ~RawConsole();
    RawConsole(const RawConsole&) = delete;
    RawConsole& operator=(const RawConsole&) = delete;

    // What raw mode could not provide, in the order met.
    const std::vector<ConsoleLimit>& limits() const { return limits_; }

    // Puts back the saved settings. Only the first call does anything; its
    // result is the result of restoring the input side.
    Status restore();

  private:
    struct Impl;
    explicit RawConsole(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::vector<ConsoleLimit> limits_;
};

// Reads from a console handle without polling: a read waits until input is
// there, the token ends or close() is called. One reader at a time. A
// Windows console is read as text and handed out as UTF-8; only key events
// count as input there. A Windows console in line mode is read once a whole
// line is in (it is looked for every 50 ms, and the console echoes the line
// when it is taken), so that no read blocks where a token cannot reach it.
class ConsoleReader {
  public:
    static Result<std::unique_ptr<ConsoleReader>> open(ConsoleHandle h);
    ~ConsoleReader();
    ConsoleReader(const ConsoleReader&) = delete;
    ConsoleReader& operator=(const ConsoleReader&) = delete;

    // Up to buf.size() bytes, at least one. The end of input is kEOF; a
    // token that ended gives its error; a closed reader gives kClosed.
    Result<size_t> read(std::span<char> buf, const async::Token& token);
    // Wakes a blocked read; every later read fails with kClosed.
    void close();

  private:
    struct Impl;
    explicit ConsoleReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Writes to a console handle. Every byte reaches the terminal as it is;
// where the console takes text rather than bytes (a Windows console), the
// bytes are read as UTF-8, and a sequence that one write cuts off is kept
// and completed by the next. A redirected handle gets the bytes unchanged.
// One thread at a time.
class ConsoleWriter {
  public:
    explicit ConsoleWriter(ConsoleHandle h) : handle_(h) {}
    Status write(std::string_view bytes);
    ConsoleHandle handle() const { return handle_; }

  private:
    ConsoleHandle handle_;
    // The start of a UTF-8 sequence cut off by the last write (at most three
    // bytes); only a text console needs it.
    std::string pending_;
};

// Tells a waiting thread that the console window may have changed size
// (SIGWINCH on POSIX). Each watch sees every signal raised while it exists.
// Windows raises no such signal for a console in raw mode: there a watch
// only times out or closes, and the caller's own sampling finds the change.
class WindowChangeWatch {
  public:
    static Result<std::unique_ptr<WindowChangeWatch>> open();
    ~WindowChangeWatch();
    WindowChangeWatch(const WindowChangeWatch&) = delete;
    WindowChangeWatch& operator=(const WindowChangeWatch&) = delete;

    enum class Wake { Timeout, Changed, Closed };
    // Waits until `until`, a window-change signal since the previous wait,
    // or close() (which wins over the other two).
    Wake wait(std::chrono::steady_clock::time_point until);
    // Wakes the waiter for good.
    void close();

  private:
    struct Impl;
    explicit WindowChangeWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corv::platform
