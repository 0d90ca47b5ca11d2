#include <cstdio>
#include <iostream>

#include "buildinfo/buildinfo.hpp"
#include "commands.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::corvane {

const std::string_view usageText = R"USAGE(corvane — Corvane client

  corvane connect [profile] [flags]   attach to a terminal on that machine
  corvane ls [profile] [flags]        list the terminals it has open
  corvane rtt [profile] [flags]       monitor relay, Agent and complete-path RTT
  corvane share [profile] [flags]     opt-in authenticated shared resource console
  corvane version                     print the build identity

A profile is a block in ~/.corvane/config, in ssh_config's format:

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
  --config FILE        read profiles from FILE instead of ~/.corvane/config

Remote tools: to let the paired Agent copy files to this machine and run build
commands here, enable the endpoint in the profile; pairing alone grants no such
access:

      RemoteTools yes
      FileRoot /home/me/src
      TrustedSource AGENT_MACHINE_ID
      AllowExec yes
      AllowDelete no
      MaxFile 1073741824
      ToolSocket \\.\pipe\corvane-work

While connect is running, the corvexec, corvcp and corvsync programs can use
that ToolSocket to start requests in the other direction; their target is the
paired Agent's machine_id. The default ToolSocket is printed on connect.

Once connected, type ~. at the start of a line to disconnect. The terminal
keeps running on the other machine; connecting again returns to it.
)USAGE";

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
        std::cerr << usageText << std::flush;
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
        std::cout << usageText << std::flush;
        return 0;
    }
    Command command = commandFor(word);
    if (command == nullptr) {
        std::cerr << "corvane: unknown command " << textfmt::quote(word) << "\n\n"
                  << usageText << std::flush;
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
