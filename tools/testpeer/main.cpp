// corvane-testpeer: a stand-in Relay with a real Agent behind it, for tests and
// demonstrations. It listens on a local UDP port with a certificate it makes
// at start, answers pairing and round-trip probes, runs PTYs for the
// controllers (the user's shell, or the program named after the flags), and
// takes commands line by line on standard input. Every answer and event is
// one line on standard output.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "crypto/crypto.hpp"
#include "flags/flags.hpp"
#include "platform/platform.hpp"
#include "relay.hpp"

namespace {

using corv::testpeer::PairAnswer;

constexpr const char* kCommands = R"(Commands (one per line on standard input):
  status                  the address and the number of connections so far
  answer MODE [REASON]    answer "pair" by MODE: normal, invalid, version, full, kick,
                          or silent (take the QUIC connection, never answer "pair")
  silence on|off          read but answer nothing (no pairing, no pongs)
  send JSON               send one control message to every controller
  kick [REASON]           send "kicked" to every controller and close
  drop [CODE [REASON]]    close every connection with this application code
  vanish                  stop answering every connection, even at the QUIC level
  stream HEX [SECONDS]    open a stream to the newest controller, write the bytes,
                          and report how the client answered it (default 10 s)
  seats N                 controller seats from now on (0: no limit)
  trace on|off            report every received message as an event line
  ptys                    list the Agent's PTYs, one line each:
                          "pty ID pid PID state STATE client ID controller ID
                          [code CODE] cwd DIR" ("-" for an empty id)
  offline [REASON]        the Agent goes away: "agent_offline" to every controller;
                          PTY messages and e2e pings go unanswered (a listing gets
                          the PTYs as they were), output is dropped and exits are
                          held back until it is online again
  online                  the Agent is back: "agent_online", then the held exits
  agent-rtt STATUS [MS [AGE [VERSION]]]
                          the Agent's own round-trip figure in its e2e pongs
                          (default ok 1 0 1); "-" leaves MS or AGE out
  e2e on|off              answer e2e pings or leave them unanswered
  push SRC DEST [overwrite]
                          the Agent offers the client's tools connection the local file
                          SRC for the path DEST on the client's machine and sends it
                          once accepted; answers "file ok ID size N sha256 HEX",
                          "file error CODE [MESSAGE]" or "file failed REASON"
                          (10 min at most)
  pull PATH [SAVE]        the Agent asks for the client's file PATH, checks its size
                          and digest as it comes and puts it at SAVE with its mode and
                          time (without SAVE it is checked and dropped); answers as
                          push does
  drop-tools [CODE [REASON]]
                          close the newest tools connection with this application code
  quit                    close everything (every PTY is hung up) and exit

Agent events: "event pty ID started pid PID cwd DIR", "event pty ID exited CODE
[status STATUS]" (CODE is what the controllers were sent: the exit status,
128 + the signal for a death by signal, -1 for a displaced PTY), "event pty ID
closing displaced by ID", "event pty ID error REASON", "event pty ID ignored
REASON", "event agent offline REASON", "event agent online".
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
    if (word == "silent") return PairAnswer::Silent;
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

std::string orDash(const std::string& s) {
    return s.empty() ? "-" : s;
}

// A figure of "agent-rtt": a number, or "-" for none.
bool parseFigure(const std::string& word, std::optional<int64_t>& out) {
    if (word == "-") {
        out.reset();
        return true;
    }
    int64_t v = 0;
    if (corv::flags::parseInt(word, 64, v) != corv::flags::IntError::None) return false;
    out = v;
    return true;
}

// The Agent's commands; false when `cmd` is not one of them.
bool handleAgent(corv::testpeer::Agent* agent, const std::string& cmd, std::istringstream& in) {
    static const char* names[] = {"ptys", "offline", "online", "agent-rtt", "e2e"};
    if (std::find(std::begin(names), std::end(names), cmd) == std::end(names)) return false;
    if (agent == nullptr) {
        say("error this peer runs no Agent");
        return true;
    }
    if (cmd == "ptys") {
        auto ptys = agent->ptys();
        for (const auto& p : ptys) {
            std::string out = "pty " + std::to_string(p.id) + " pid " + std::to_string(p.pid) +
                              " state " + p.state + " client " + orDash(p.clientID) +
                              " controller " + orDash(p.controllerID);
            if (p.code) out += " code " + std::to_string(*p.code);
            say(out + " cwd " + p.cwd);
        }
        say("ok ptys=" + std::to_string(ptys.size()));
    } else if (cmd == "offline") {
        agent->setOffline(rest(in));
        say("ok");
    } else if (cmd == "online") {
        agent->setOnline();
        say("ok");
    } else if (cmd == "agent-rtt") {
        corv::testpeer::AgentRTT rtt = agent->rtt();
        std::string status, ms, age, version;
        in >> status >> ms >> age >> version;
        if (status.empty()) {
            say("error agent-rtt needs a status");
            return true;
        }
        rtt.status = status;
        rtt.ms = 1;
        rtt.ageMs = 0;
        rtt.version = 1;
        std::optional<int64_t> v;
        if ((!ms.empty() && !parseFigure(ms, rtt.ms)) ||
            (!age.empty() && !parseFigure(age, rtt.ageMs)) ||
            (!version.empty() && (!parseFigure(version, v) || !v))) {
            say("error agent-rtt STATUS [MS [AGE [VERSION]]]: numbers or \"-\"");
            return true;
        }
        if (v) rtt.version = *v;
        agent->setRTT(rtt);
        say("ok");
    } else if (cmd == "e2e") {
        std::string v;
        in >> v;
        if (v != "on" && v != "off") {
            say("error e2e on|off");
            return true;
        }
        corv::testpeer::AgentRTT rtt = agent->rtt();
        rtt.answer = v == "on";
        agent->setRTT(rtt);
        say("ok");
    }
    return true;
}

// The optional application code of "drop" and "drop-tools" (0 when absent);
// a bad one is reported and gives nothing.
std::optional<uint64_t> closeCode(std::istringstream& in) {
    std::string c;
    in >> c;
    int64_t v = 0;
    if (!c.empty() && (corv::flags::parseInt(c, 64, v) != corv::flags::IntError::None || v < 0)) {
        say("error bad code " + c);
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

std::string fileAnswer(const corv::Result<corv::testpeer::FileOutcome>& out) {
    if (!out) return "file failed " + out.error().text();
    if (!out->ok()) {
        return "file error " + out->code + (out->message.empty() ? "" : " " + out->message);
    }
    return "file ok " + out->requestID + " size " + std::to_string(out->size) + " sha256 " +
           out->sha256;
}

// The file side's commands; false when `cmd` is not one of them.
bool handleFiles(corv::testpeer::Files* files, const std::string& cmd, std::istringstream& in) {
    if (cmd != "push" && cmd != "pull") return false;
    if (files == nullptr) {
        say("error this peer runs no Agent");
        return true;
    }
    // Files stream, so a bound on the whole transfer only has to stop one
    // that hangs: the streams' own silence limit catches a stalled one.
    corv::async::CancelSource bound(corv::async::Token{}, std::chrono::minutes(10));
    std::string a, b, c;
    in >> a >> b >> c;
    if (cmd == "push") {
        if (a.empty() || b.empty() || (!c.empty() && c != "overwrite")) {
            say("error push SRC DEST [overwrite]");
            return true;
        }
        corv::testpeer::PushOptions options;
        options.overwrite = c == "overwrite";
        say(fileAnswer(files->pushFile(b, a, options, bound.token())));
        return true;
    }
    if (a.empty()) {
        say("error pull PATH [SAVE]");
        return true;
    }
    say(fileAnswer(files->pullFile(a, b, "", bound.token())));
    return true;
}

bool handle(corv::testpeer::Relay& relay, corv::testpeer::Agent* agent,
            corv::testpeer::Files* files, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) return true;
    if (cmd == "quit" || cmd == "exit") return false;
    if (handleAgent(agent, cmd, in) || handleFiles(files, cmd, in)) return true;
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
        auto code = closeCode(in);
        if (code) say("ok dropped=" + std::to_string(relay.dropAll(*code, rest(in))));
    } else if (cmd == "seats") {
        std::string n;
        in >> n;
        int64_t v = 0;
        if (corv::flags::parseInt(n, 32, v) != corv::flags::IntError::None || v < 0) {
            say("error seats N: a count, 0 for no limit");
        } else {
            relay.setSeatLimit(static_cast<int>(v));
            say("ok");
        }
    } else if (cmd == "trace") {
        std::string v;
        in >> v;
        if (v != "on" && v != "off") {
            say("error trace on|off");
        } else {
            relay.setTrace(v == "on");
            say("ok");
        }
    } else if (cmd == "drop-tools") {
        auto code = closeCode(in);
        if (code) say(relay.dropTools(*code, rest(in)) ? "ok" : "error no tools connection");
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
    corv::testpeer::AgentOptions agentOpt;
    std::string dir;
    std::string serveDir;
    std::string answer = "normal";
    int64_t seats = 0;
    int64_t graceMs = agentOpt.hangupGrace.count();
    bool runAgent = true;
    bool commands = true;
    bool trace = true;
    std::vector<std::string> hosts;
    fs.StringVar(opt.listen, "listen", opt.listen, "UDP `address` to listen on (host:port)");
    fs.StringVar(opt.code, "code", opt.code, "pairing `code` of the Agent session");
    fs.StringVar(opt.protoVersion, "proto", opt.protoVersion,
                 "protocol `version` accepted at pairing");
    fs.Int64Var(seats, "seats", 0, "controller seats of the session (0: no limit)");
    fs.StringVar(answer, "answer", answer,
                 "how \"pair\" is answered: normal, invalid, version, full, kick or silent");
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
    fs.BoolVar(runAgent, "agent", true,
               "run the Agent behind the Relay: real PTYs on this machine (-agent=false: a "
               "Relay alone)");
    fs.StringVar(agentOpt.home, "home", "",
                 "the Agent user's home `directory`, reported at pairing (default $HOME)");
    fs.StringVar(agentOpt.term, "term", agentOpt.term, "TERM of the PTY programs");
    fs.Int64Var(graceMs, "grace", graceMs,
                "`milliseconds` a hung-up PTY program has before it is killed");
    fs.BoolVar(commands, "commands", true,
               "read commands from standard input and quit at its end (-commands=false: run "
               "until interrupted)");
    fs.BoolVar(trace, "trace", true, "report every received message as an event line");
    fs.StringVar(serveDir, "serve-dir", "",
                 "serve the client's own file offers and directory syncs in this "
                 "`directory`");
    fs.Usage = [&] {
        std::cerr
            << "Usage: corvane-testpeer [flags] [PROGRAM [ARGUMENT...]]\n\n"
               "A stand-in Relay over QUIC with the Agent behind it, for tests and\n"
               "demonstrations. Every PTY a controller creates runs PROGRAM with its\n"
               "arguments (default: $SHELL, else /bin/sh) in the requested directory, with\n"
               "TERM set. Put \"--\" before a PROGRAM whose arguments start with \"-\".\n"
               "It prints \"listening ADDRESS\", \"fingerprint HEX\" and \"ready\", then reads\n"
               "commands; on quit, the end of its input, SIGINT or SIGTERM it hangs up every\n"
               "PTY, reaps every child and exits.\n\n"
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
    if (graceMs < 0) {
        std::cerr << "corvane-testpeer: -grace must not be negative\n";
        return 2;
    }

    // Signals end the peer as "quit" does, so that no PTY outlives it.
    corv::platform::SignalCapture signals;
    std::shared_ptr<corv::testpeer::Agent> agent;
    if (runAgent) {
        agentOpt.command = fs.Args();
        agentOpt.hangupGrace = std::chrono::milliseconds(graceMs);
        auto started = corv::testpeer::Agent::Start(agentOpt);
        if (!started) {
            std::cerr << "corvane-testpeer: " << started.error().text() << '\n';
            return 1;
        }
        agent = *started;
        agent->setEventSink([](const std::string& line) { say("event " + line); });
        opt.agent = agent;
        opt.files = std::make_shared<corv::testpeer::Files>(opt.machineId);
        opt.exec = std::make_shared<corv::testpeer::ExecServer>(opt.machineId);
    } else if (fs.NArg() > 0) {
        std::cerr << "corvane-testpeer: a PROGRAM needs the Agent\n";
        return 2;
    }

    if (!serveDir.empty()) {
        const std::string served = std::filesystem::absolute(serveDir).lexically_normal().string();
        opt.fileServe = std::make_shared<corv::testpeer::FileServe>(served);
        opt.sync = std::make_shared<corv::testpeer::SyncServer>(served, true);
        opt.fileServe->setBarrier([sync = opt.sync] { return sync->pendingDirectoryWork(); });
    }
    auto relay = corv::testpeer::Relay::Start(opt);
    if (!relay) {
        std::cerr << "corvane-testpeer: " << relay.error().text() << '\n';
        return 1;
    }
    (*relay)->setPairAnswer(*mode);
    (*relay)->setTrace(trace);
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
    if (agent) say("home " + agent->home());
    say("ready");

    // Commands run on a reader of their own so that a signal can end the
    // peer while the reader waits for a line.
    corv::async::CancelSource quit(signals.token());
    std::mutex commandMu;
    bool stopping = false;
    std::atomic<bool> readerDone{false};
    std::thread reader;
    if (commands) {
        reader = std::thread([&] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(commandMu);
                if (stopping || !handle(**relay, agent.get(), opt.files.get(), line)) break;
            }
            readerDone = true;
            quit.cancel();
        });
    }
    quit.token().wait();
    {
        std::lock_guard lock(commandMu);
        stopping = true;
    }
    relay->reset();
    opt.agent.reset();
    agent.reset();  // hangs up every PTY and reaps every child
    say("bye");
    if (reader.joinable()) {
        if (readerDone) {
            reader.join();
        } else {
            // The reader still waits for a line that will not come.
            std::cout.flush();
            std::_Exit(0);
        }
    }
    return 0;
}
