// corvane-testpeer: a stand-in Relay for tests and demonstrations. It listens
// on a local UDP port with a certificate it makes at start, answers pairing
// and round-trip probes, and takes commands line by line on standard input.
// Every answer and event is one line on standard output.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "flags/flags.hpp"
#include "relay.hpp"

namespace {

using corv::testpeer::PairAnswer;

constexpr const char* kCommands = R"(Commands (one per line on standard input):
  status                  the address and the number of connections so far
  answer MODE [REASON]    answer "pair" by MODE: normal, invalid, version, full, kick
  silence on|off          read but answer nothing (no pairing, no pongs)
  send JSON               send one control message to every controller
  kick [REASON]           send "kicked" to every controller and close
  drop [CODE [REASON]]    close every connection with this application code
  vanish                  stop answering every connection, even at the QUIC level
  stream HEX [SECONDS]    open a stream to the newest controller, write the bytes,
                          and report how the client answered it (default 10 s)
  quit                    close everything and exit
)";

std::mutex outMu;

void say(const std::string& line) {
    std::lock_guard lock(outMu);
    std::cout << line << '\n' << std::flush;
}

std::optional<PairAnswer> parseAnswer(const std::string& word) {
    if (word == "normal") return PairAnswer::Normal;
    if (word == "invalid") return PairAnswer::InvalidCode;
    if (word == "version") return PairAnswer::VersionMismatch;
    if (word == "full") return PairAnswer::SessionFull;
    if (word == "kick") return PairAnswer::Kicked;
    return std::nullopt;
}

std::string hexCode(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string rest(std::istringstream& in) {
    std::string r;
    std::getline(in, r);
    size_t b = r.find_first_not_of(' ');
    return b == std::string::npos ? "" : r.substr(b);
}

bool handle(corv::testpeer::Relay& relay, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) return true;
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help") {
        say(kCommands);
    } else if (cmd == "status") {
        say("status address=" + relay.address() +
            " connections=" + std::to_string(relay.connections()));
    } else if (cmd == "answer") {
        std::string mode;
        in >> mode;
        auto a = parseAnswer(mode);
        if (!a) {
            say("error unknown answer mode " + mode);
        } else {
            relay.setPairAnswer(*a, rest(in));
            say("ok");
        }
    } else if (cmd == "silence") {
        std::string v;
        in >> v;
        relay.setSilent(v != "off");
        say("ok");
    } else if (cmd == "send") {
        auto text = rest(in);
        auto v = corv::protocol::Value::parse(text, nullptr, false);
        if (v.is_discarded() || !v.is_object()) {
            say("error not a JSON object");
        } else {
            say("ok sent=" + std::to_string(relay.sendAll(v)));
        }
    } else if (cmd == "kick") {
        say("ok kicked=" + std::to_string(relay.kickAll(rest(in))));
    } else if (cmd == "drop") {
        uint64_t code = 0;
        std::string c;
        in >> c;
        if (!c.empty()) {
            int64_t v = 0;
            if (corv::flags::parseInt(c, 64, v) != corv::flags::IntError::None || v < 0) {
                say("error bad code " + c);
                return true;
            }
            code = static_cast<uint64_t>(v);
        }
        say("ok dropped=" + std::to_string(relay.dropAll(code, rest(in))));
    } else if (cmd == "vanish") {
        say("ok vanished=" + std::to_string(relay.vanishAll()));
    } else if (cmd == "stream") {
        std::string hex;
        int seconds = 10;
        in >> hex >> seconds;
        if (seconds <= 0) seconds = 10;
        auto bytes = corv::crypto::hexDecode(hex);
        if (!bytes) {
            say("error " + bytes.error().text());
            return true;
        }
        corv::async::CancelSource bound(corv::async::Token{}, std::chrono::seconds(seconds));
        auto report = relay.probeStream(*bytes, bound.token());
        if (!report) {
            say("stream error " + report.error().text());
        } else {
            std::string out = "stream";
            out += report->resetCode ? " reset=" + hexCode(*report->resetCode) : " reset=none";
            out += report->stopSendingCode ? " stop=" + hexCode(*report->stopSendingCode)
                                           : " stop=none";
            out += report->ended ? " fin" : "";
            say(out);
        }
    } else {
        say("error unknown command " + cmd + " (try help)");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    corv::flags::FlagSet fs("corvane-testpeer", corv::flags::ErrorHandling::ExitOnError);
    corv::testpeer::Options opt;
    std::string dir;
    std::string answer = "normal";
    int64_t seats = 0;
    std::vector<std::string> hosts;
    fs.StringVar(opt.listen, "listen", opt.listen, "UDP `address` to listen on (host:port)");
    fs.StringVar(opt.code, "code", opt.code, "pairing `code` of the Agent session");
    fs.StringVar(opt.protoVersion, "proto", opt.protoVersion,
                 "protocol `version` accepted at pairing");
    fs.Int64Var(seats, "seats", 0, "controller seats of the session (0: no limit)");
    fs.StringVar(answer, "answer", answer,
                 "how \"pair\" is answered: normal, invalid, version, full or kick");
    fs.Func(
        "host",
        "`name` or IPv4 address for the certificate (repeatable; default 127.0.0.1 and localhost)",
        [&](const std::string& v) -> corv::Status {
            hosts.push_back(v);
            return {};
        });
    fs.BoolVar(opt.selfSigned, "self-signed", false,
               "make a self-signed certificate instead of a CA and a server certificate");
    fs.StringVar(dir, "dir", "", "write ca.pem, cert.pem and key.pem into this `directory`");
    fs.Usage = [&] {
        std::cerr
            << "Usage: corvane-testpeer [flags]\n\n"
               "A stand-in Relay over QUIC for tests and demonstrations. It prints\n"
               "\"listening ADDRESS\", \"fingerprint HEX\" and \"ready\", then reads commands.\n\n"
               "Flags:\n";
        fs.PrintDefaults();
        std::cerr << '\n' << kCommands;
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    (void)fs.Parse(args);
    if (!hosts.empty()) opt.certHosts = hosts;
    opt.seatLimit = static_cast<int>(seats);
    auto mode = parseAnswer(answer);
    if (!mode) {
        std::cerr << "corvane-testpeer: unknown answer mode " << answer << '\n';
        return 2;
    }

    auto relay = corv::testpeer::Relay::Start(opt);
    if (!relay) {
        std::cerr << "corvane-testpeer: " << relay.error().text() << '\n';
        return 1;
    }
    (*relay)->setPairAnswer(*mode);
    (*relay)->setEventSink([](const std::string& line) { say("event " + line); });
    if (!dir.empty()) {
        if (auto st = (*relay)->writeFiles(dir); !st) {
            std::cerr << "corvane-testpeer: " << st.error().text() << '\n';
            return 1;
        }
    }
    say("listening " + (*relay)->address());
    say("fingerprint " + (*relay)->certificates().fingerprint);
    if (!dir.empty()) {
        if (!opt.selfSigned) say("ca " + dir + "/ca.pem");
        say("cert " + dir + "/cert.pem");
    }
    say("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!handle(**relay, line)) break;
    }
    relay->reset();
    return 0;
}
