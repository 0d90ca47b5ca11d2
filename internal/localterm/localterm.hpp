#pragma once
// The local console of an interactive session: raw byte input (keys and
// escape sequences, Ctrl+C included), output passed to the terminal as it
// is, UTF-8 both ways, the visible window size and a watcher that tells when
// it changed. Every setting changed by Open is put back by Close.
//
// Ways out and restoration: Close (idempotent) restores, and so does the
// destructor, so an early return or an error path cannot leave the console
// raw. Interrupt, terminate and hang-up signals are expected to be captured
// by the command (platform::SignalCapture cancels its token, the command
// returns and closes the terminal). Any other signal that would kill the
// process outright finds a last-resort handler of the platform layer that
// restores the saved settings first (POSIX; Windows has no such hook).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"
#include "platform/console.hpp"

namespace corv::localterm {

// Standard input or output is not a terminal. Callers test for it by kind,
// also through wraps.
inline const Kind kNotTerminal{"stdin and stdout must both be a terminal"};

// The visible window in character cells.
struct WindowSize {
    int columns = 0;
    int rows = 0;
    bool Valid() const { return columns >= 1 && rows >= 1; }
    bool operator==(const WindowSize&) const = default;
};

// A pending notice that the window size changed; it carries no size, the
// receiver reads Size() itself.
struct ResizeNotice {};

// The console's input. A read waits for at least one byte, the token's end
// or the terminal's Close.
class Input {
  public:
    // Up to buf.size() bytes; kEOF at the end of input, kClosed after Close.
    Result<size_t> read(std::span<char> buf, const async::Token& token);

  private:
    friend class Terminal;
    explicit Input(std::unique_ptr<platform::ConsoleReader> reader) : reader_(std::move(reader)) {}
    std::unique_ptr<platform::ConsoleReader> reader_;
};

// The console's output. Each write reaches the terminal whole, even when
// several tasks write at once; bytes pass unchanged (escape sequences
// included, no newline translation).
class Output {
  public:
    Status write(std::string_view bytes);

  private:
    friend class Terminal;
    explicit Output(platform::ConsoleHandle h) : writer_(h) {}
    platform::ConsoleWriter writer_;
    std::mutex mu_;
};

class Terminal {
  public:
    // How often the watcher samples the window size. A window-change signal
    // makes it sample at once in between.
    static constexpr std::chrono::milliseconds kResizePeriod{250};

    // Opens the process's console (standard input and output).
    static Result<std::unique_ptr<Terminal>> Open();
    // Opens the console behind these handles; `resizePeriod` replaces the
    // watcher's sampling period.
    static Result<std::unique_ptr<Terminal>> Open(
        platform::ConsoleHandle in, platform::ConsoleHandle out,
        std::chrono::milliseconds resizePeriod = kResizePeriod);

    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Stops the watcher, wakes a blocked read and restores the console.
    // Only the first call does anything; its result is that of restoring
    // the input side.
    Status Close();

    // At most one pending notice, however many changes happened.
    async::Channel<ResizeNotice>& Resized() { return resized_; }
    // The current size of the visible window.
    Result<WindowSize> Size() const;
    // Non-fatal problems met while switching to raw mode, in the order met.
    const std::vector<std::string>& Warnings() const { return warnings_; }
    Input& In() { return in_; }
    Output& Out() { return out_; }

  private:
    Terminal(platform::ConsoleHandle out, std::unique_ptr<platform::ConsoleReader> reader,
             std::unique_ptr<platform::WindowChangeWatch> watch,
             std::chrono::milliseconds resizePeriod);
    // `last`: the size when the terminal was opened (0 x 0 if unreadable).
    void watchResize(WindowSize last);
    void notifyResize();
    void warn(std::string text) { warnings_.push_back(std::move(text)); }

    Input in_;
    Output out_;
    std::unique_ptr<platform::RawConsole> raw_;
    async::Channel<ResizeNotice> resized_{1};
    std::unique_ptr<platform::WindowChangeWatch> stopping_;
    std::atomic<bool> restored_{false};
    std::vector<std::string> warnings_;
    std::chrono::milliseconds resizePeriod_;
    std::thread watcher_;
};

// The text of a warning about what the console cannot do.
std::string warningText(const platform::ConsoleLimit& limit);

}  // namespace corv::localterm
