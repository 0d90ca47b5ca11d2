#pragma once
// Fixtures for the local tools' tests. ScriptedBroker stands in for the
// broker on a real local pipe: it takes one connection, reads the tool's
// request line and then plays a script that the test writes, so a tool can
// be driven through every line it may receive.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.hpp"
#include "localtool/localtool.hpp"
#include "platform/localpipe.hpp"
#include "protocol/message.hpp"

namespace corv::testsupport {

class ScriptedBroker {
  public:
    // The tool's end as the script sees it.
    struct Peer {
        platform::PipeConn conn;
        std::string buffered;
        std::string request;

        // The next line from the tool without its "\n"; nullopt when the
        // tool has closed its end.
        std::optional<std::string> line() {
            for (;;) {
                if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                    std::string l = buffered.substr(0, nl);
                    buffered.erase(0, nl + 1);
                    return l;
                }
                char buf[65536];
                auto n = conn.read(buf);
                if (!n || *n == 0) return std::nullopt;
                buffered.append(buf, *n);
            }
        }
        bool send(const std::string& line) { return conn.writeAll(line + "\n").has_value(); }
    };
    using Script = std::function<void(Peer&)>;

    // Listens on `path` and serves the first connection with `script`; the
    // pipe is closed when the script returns.
    ScriptedBroker(const std::string& path, Script script) {
        auto ln = platform::PipeListener::listen(path);
        EXPECT_TRUE(ln) << ln.error().text();
        if (!ln) return;
        listener_ = std::move(*ln);
        thread_ = std::thread([this, script = std::move(script)] {
            auto conn = listener_.accept();
            if (!conn) return;
            Peer peer{std::move(*conn), "", ""};
            peer.request = peer.line().value_or("");
            request_ = peer.request;
            script(peer);
            peer.conn.close();
        });
    }
    // Sends `lines` after the request and closes the pipe.
    ScriptedBroker(const std::string& path, std::vector<std::string> lines)
        : ScriptedBroker(path, [lines = std::move(lines)](Peer& p) {
              for (const auto& l : lines)
                  if (!p.send(l)) return;
          }) {}

    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;
    ~ScriptedBroker() { finish(); }

    // Waits for the script to end (or stops waiting for a connection that
    // never came) and returns the request line it read.
    std::string finish() {
        if (thread_.joinable()) {
            listener_.close();
            thread_.join();
        }
        return request_;
    }

  private:
    platform::PipeListener listener_;
    std::thread thread_;
    std::string request_;
};

// What a tool printed on its standard output and standard error.
struct Printed {
    std::ostringstream out, err;
    localtool::Streams streams() { return {out, err}; }
};

// A line parsed as JSON; a line that is not JSON is a discarded value, which
// equals no expected one.
inline protocol::Value json(const std::string& text) {
    return protocol::Value::parse(text, nullptr, false);
}

// Runs a tool's real program with `args`; `started` learns its process id.
inline ChildResult runTool(const std::string& binary, const std::string& name,
                           const std::vector<std::string>& args,
                           const std::function<void(int)>& started = {}) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    return runChild(binary, argv, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(20), started);
}

}  // namespace corv::testsupport
