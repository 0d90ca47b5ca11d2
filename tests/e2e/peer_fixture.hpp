#pragma once
// The real corvane program against an in-process test peer (a Relay and an
// Agent with real PTYs) over QUIC on 127.0.0.1, with a profile that trusts
// the peer's certificate authority and a private configuration directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent.hpp"
#include "child.hpp"
#include "relay.hpp"
#include "testsupport.hpp"
#include "tmux.hpp"

namespace corv::e2e {

using namespace std::chrono_literals;

class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.str() + "/home";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(dir_.str() + "/xdg");
    }
    void TearDown() override {
        relay_.reset();
        agent_.reset();
    }

    // Starts the peer; the Agent's PTYs run bash without start-up files.
    void startPeer(testpeer::Options options = {}) {
        testpeer::AgentOptions a;
        a.command = {"/bin/bash", "--norc", "--noprofile"};
        a.home = home_;
        auto agent = testpeer::Agent::Start(a);
        ASSERT_TRUE(agent) << agent.error().text();
        agent_ = *agent;
        options.agent = agent_;
        auto relay = testpeer::Relay::Start(options);
        ASSERT_TRUE(relay) << relay.error().text();
        relay_ = std::move(*relay);
        ASSERT_TRUE(relay_->writeFiles(dir_.str()));
        writeProfile("Host peer\n    Server " + relay_->address() + "\n    Code 123456\n    CA " +
                     dir_.str() + "/ca.pem\n");
    }

    void writeProfile(const std::string& text) { std::ofstream(dir_.str() + "/config") << text; }

    // The pipe that connect's broker serves for the local tools: one per
    // test, so that tests running side by side do not find each other's.
    std::string toolSocket() const { return dir_.str() + "/tools.sock"; }

    // The environment corvane runs with.
    testsupport::Tmux::Env env() const {
        return {{"CORVANE_CONFIG", dir_.str() + "/config"},
                {"CORVANE_CONTROLLER_SOCKET", toolSocket()},
                {"XDG_CONFIG_HOME", dir_.str() + "/xdg"},
                {"HOME", dir_.str()},
                {"LANG", "C.UTF-8"}};
    }
    std::vector<std::string> envList() const {
        std::vector<std::string> out{"PATH=/usr/bin:/bin"};
        for (const auto& [k, v] : env())
            out.push_back(k + "=" + v);
        return out;
    }

    // Runs corvane to its end without a terminal.
    testsupport::ChildResult corvane(
        std::vector<std::string> args,
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        args.insert(args.begin(), "corvane");
        return testsupport::runChild(CORVANE_BINARY, args, envList(), timeout);
    }

    // Runs `corvane ARGS` in a real terminal of cols x rows.
    std::unique_ptr<testsupport::Tmux> corvaneInTerminal(const std::string& args, int cols = 100,
                                                         int rows = 30) {
        return std::make_unique<testsupport::Tmux>(std::string(CORVANE_BINARY) + " " + args, cols,
                                                   rows, env());
    }

    std::string ownerId() const {
        std::ifstream in(dir_.str() + "/xdg/Corvane/client-id.txt");
        std::string id;
        in >> id;
        return id;
    }

    testsupport::TempDir dir_;
    std::string home_;
    std::shared_ptr<testpeer::Agent> agent_;
    std::unique_ptr<testpeer::Relay> relay_;
};

}  // namespace corv::e2e
