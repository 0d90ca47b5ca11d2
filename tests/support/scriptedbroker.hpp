#pragma once
// A stand-in for the broker on a real local pipe: it takes one connection,
// reads the tool's request line and then plays a script that the test
// writes, so a local tool can be driven through every line it may receive.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/localpipe.hpp"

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

}  // namespace corv::testsupport
