#include <cstdio>
#include <iostream>
#include <span>

#include "buildinfo/buildinfo.hpp"
#include "commands.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::corvane {

namespace {

// The usage text; each {NAME} is filled with this system's text.
constexpr std::string_view kUsageTemplate = R"USAGE(corvane — Corvane client

  corvane connect [profile] [flags]   attach to a terminal on that machine
  corvane ls [profile] [flags]        list the terminals it has open
  corvane rtt [profile] [flags]       monitor relay, Agent and complete-path RTT
  corvane share [profile] [flags]     opt-in authenticated shared resource console
  corvane version                     print the build identity

A profile is a block in {profileFile}, in ssh_config's format:

  Host work
      Server relay.example.net:443
      Code 123456
      Cwd ~/work
      Allow connect

An Allow line locks the profile down to the capabilities it names; a locked
profile cannot be redirected from the command line.

Flags:
  --server HOST:PORT   Relay address
  --code NNNNNN        six-digit pairing code of the target machine
  --cwd DIR            working directory on that machine (default: its home)
  --new                start a fresh terminal, closing whatever is in that
                       directory now
  --nickname NAME      the name under which this client is shown to the others
  --fingerprint HEX    pin the Relay's certificate (SHA-256)
  --ca FILE            trust this CA instead of the system store
  --insecure           accept any Relay certificate
  --config FILE        read profiles from FILE instead of {defaultFile}

Remote tools: to let the paired Agent copy files to this machine and run build
commands here, enable the endpoint in the profile; pairing alone grants no such
access:

      RemoteTools yes
      FileRoot /home/me/src
      TrustedSource AGENT_MACHINE_ID
      AllowExec yes
      AllowDelete no
      MaxFile 1073741824
      ToolSocket {toolSocket}

While connect is running, the corvexec, corvcp and corvsync programs can use
that ToolSocket to start requests in the other direction; their target is the
paired Agent's machine_id. The default ToolSocket is printed on connect.

Once connected, type ~. at the start of a line to disconnect. The terminal
keeps running on the other machine; connecting again returns to it.
)USAGE";

struct UsageWords {
    std::string_view name, text;
};

// The profile file each system reads when no --config is given, and a tool
// socket path that works there.
constexpr UsageWords kWindowsWords[] = {
    {"{profileFile}", "~/.corvane/config"},
    {"{defaultFile}", "~/.corvane/config"},
    {"{toolSocket}", "\\\\.\\pipe\\corvane-work"},
};
constexpr UsageWords kPosixWords[] = {
    {"{profileFile}",
     "$XDG_CONFIG_HOME/Corvane/config (else in\n~/.config/Corvane/config; $CORVANE_CONFIG names "
     "another\nfile)"},
    {"{defaultFile}", "that file"},
    {"{toolSocket}", "/run/user/1000/corvane-work.sock"},
};

std::string fillUsage() {
    std::string text(kUsageTemplate);
    for (const auto& [name, word] :
         platform::kWindows ? std::span(kWindowsWords) : std::span(kPosixWords)) {
        auto at = text.find(name);
        text.replace(at, name.size(), word);
    }
    return text;
}

}  // namespace

std::string_view usageText() {
    static const std::string text = fillUsage();
    return text;
}

void quietenQUIC() {
    // Nothing to set: our QUIC transport owns its UDP socket and prints no buffer-size warning.
}

namespace {

using Command = int (*)(async::Token, options);

Command commandFor(const std::string& word) {
    if (word == "connect") return connect;
    if (word == "ls") return list;
    if (word == "rtt") return monitorRTT;
    return nullptr;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
    // Libraries' diagnostics must never reach the user's console.
    logging::discard();
    if (arguments.size() < 2) {
        std::cerr << usageText() << std::flush;
        return 64;
    }
    const std::string& word = arguments[1];
    const std::vector<std::string> rest(arguments.begin() + 2, arguments.end());

    if (word == "share") return share(rest);
    if (word == "version" || word == "--version" || word == "-v") {
        std::cout << buildinfo::Full() << "\n" << std::flush;
        return 0;
    }
    if (word == "help" || word == "--help" || word == "-h") {
        std::cout << usageText() << std::flush;
        return 0;
    }
    Command command = commandFor(word);
    if (command == nullptr) {
        std::cerr << "corvane: unknown command " << textfmt::quote(word) << "\n\n"
                  << usageText() << std::flush;
        return 64;
    }

    auto opts = settings(word, rest);
    if (!opts) {
        std::cerr << "corvane: " << opts.error().text() << "\n" << std::flush;
        return 64;
    }
    if (!(word == "connect" && opts->remoteTools)) quietenQUIC();

    // The capture ends (default handling returns) when the command has
    // returned, before the process exits with its result.
    platform::SignalCapture capture;
    return command(capture.token(), *opts);
}

}  // namespace corv::corvane
