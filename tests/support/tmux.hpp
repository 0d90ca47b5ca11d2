#pragma once
// A program running in a real terminal: a private tmux server, one window of
// a given size, keys typed into it and its screen read back.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.hpp"

namespace corv::testsupport {

class Tmux {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Runs the shell command line `command` in a new window of cols x rows.
    // `env` is added to the environment of the tmux server (PATH and TERM
    // come from the test's own).
    Tmux(const std::string& command, int cols, int rows, const Env& env);
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Types the text as it is (no key names).
    void type(std::string_view text);
    // Presses named keys ("Enter", "C-c", ...).
    void keys(const std::string& names);
    void resize(int cols, int rows);
    // The visible screen, one line per row (wrapped lines joined), trailing
    // blanks dropped.
    std::string screen() const;

    // Waits until the screen satisfies `ready` (checked every 50 ms).
    bool waitScreen(const std::function<bool(const std::string&)>& ready,
                    std::chrono::milliseconds timeout) const;
    bool waitText(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Waits for the command to end and returns its exit status.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    const TempDir& dir() const { return dir_; }

  private:
    std::string run(std::vector<std::string> args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    TempDir dir_;
    std::string socket_;
    std::vector<std::string> env_;
};

}  // namespace corv::testsupport
