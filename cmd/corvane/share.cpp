// corvane share: the opt-in console for shared resources on the Agent
// machine, and share init, which makes the private CA for it.

#include <cstdio>
#include <iostream>
#include <optional>

#include "async/channel.hpp"
#include "async/select.hpp"
#include "async/taskset.hpp"
#include "commands.hpp"
#include "flags/flags.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "platform/startup.hpp"
#include "resourcesideband/client.hpp"
#include "resourcesideband/store.hpp"

namespace corv::corvane {

namespace {

namespace rs = resourcesideband;

constexpr std::string_view kShareUsage =
    R"(usage:
  corvane share init --store AGENT_STORE --credential ADMIN_DEVICE --agent-id ID --group GROUP --resource RESOURCE
  corvane share [profile] --credential DEVICE [normal connection/TLS flags]

An opt-in reference console for shared resources on the Agent machine: one
JSON request per standard-input line, one JSON result or event per
standard-output line. Connecting and authenticating never create or resize a
terminal.

Operations: invite, enroll, revoke, list, create, join, ack, sync,
lease_request, lease_grant, lease_deny, lease_release, resize_grant, input,
resize, leave, close.

Use --save-credential FILE for an invite or enroll result: its secret is saved
with mode 0600 and left out of standard output.

Recovery means connecting again by hand and using the incarnation from before.
See the sideband's design document for examples.
)";

// Each request is answered within this, or the command ends.
constexpr auto kRequestTime = std::chrono::seconds(6);
constexpr size_t kFirstLineBuffer = 4096;
constexpr size_t kMaxLine = 65536;

int reportText(std::string text) {
    Error e(std::move(text));
    return report(&e);
}

int shareInit(const std::vector<std::string>& arguments) {
    std::string store, credential, agent, group, resource;
    flags::FlagSet fs("share init", flags::ErrorHandling::ContinueOnError);
    fs.StringVar(store, "store", "", "new private Agent store path");
    fs.StringVar(credential, "credential", "", "new admin device credential path");
    fs.StringVar(agent, "agent-id", "", "Agent machine_id");
    fs.StringVar(group, "group", "", "logical Controller group");
    fs.StringVar(resource, "resource", "", "persistent admin resource");
    if (!fs.Parse(arguments)) return 64;
    if (store.empty() || credential.empty())
        return reportText("share init requires --store and --credential");
    auto made = rs::Bootstrap(store, credential, agent, group, resource);
    return report(made ? nullptr : &made.error());
}

struct ShareFlags {
    std::string credential, saveCredential;
    std::vector<std::string> rest;
};

// Takes --credential and --save-credential (two dashes only, the value after
// "=" or next) out of the arguments; the last of each counts.
Result<ShareFlags> takeShareFlags(const std::vector<std::string>& arguments) {
    ShareFlags out;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        std::string* target = nullptr;
        for (auto [name, field] : {std::pair{"--credential", &out.credential},
                                   std::pair{"--save-credential", &out.saveCredential}}) {
            if (a == name) {
                if (i + 1 == arguments.size()) return fail("missing " + a + " value");
                *field = arguments[++i];
                target = field;
            } else if (a.starts_with(std::string(name) + "=")) {
                *field = a.substr(std::string_view(name).size() + 1);
                target = field;
            }
        }
        if (target == nullptr) out.rest.push_back(a);
    }
    return out;
}

// Reads standard input line by line and hands each line over; at the end
// hands over why it ended (nothing at a clean end).
void readLines(const async::Token& token, async::Channel<std::string>& lines,
               async::Channel<std::optional<Error>>& finished) {
    auto finish = [&](std::optional<Error> why) {
        (void)finished.trySend(std::move(why));
        lines.close();
    };
    auto reader = platform::ConsoleReader::open(platform::standardInput());
    if (!reader) return finish(reader.error());
    std::string pending;
    pending.reserve(kFirstLineBuffer);
    std::vector<char> buf(kFirstLineBuffer);
    auto handOver = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return lines.send(std::move(line), token).has_value();
    };
    for (;;) {
        size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            if (lf > kMaxLine) return finish(Error("read standard input: line too long"));
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (!handOver(std::move(line))) return;
        }
        if (pending.size() > kMaxLine) return finish(Error("read standard input: line too long"));
        auto n = (*reader)->read(buf, token);
        if (!n) {
            if (!n.error().is(kEOF)) return finish(n.error());
            if (!pending.empty() && !handOver(std::move(pending))) return;
            return finish(std::nullopt);
        }
        pending.append(buf.data(), *n);
    }
}

// What became of one request: its result frame (also one that carries an
// "error"), the error, or both.
struct Outcome {
    std::optional<rs::Frame> frame;
    std::optional<Error> error;
};

Outcome outcomeOf(Result<rs::Frame> r) {
    Outcome o;
    if (r) {
        o.frame = std::move(*r);
        return o;
    }
    if (const auto* f = r.error().as<rs::Frame>()) o.frame = *f;
    o.error = r.error();
    return o;
}

void printFrame(const rs::Frame& f) {
    std::cout << rs::encodeFrame(f, /*escapeHTML=*/true) << "\n" << std::flush;
}

int console(const std::vector<std::string>& arguments) {
    auto flags = takeShareFlags(arguments);
    if (!flags) return report(&flags.error());
    if (flags->credential.empty()) return reportText("share requires --credential");
    auto credential = rs::ReadCredential(flags->credential);
    if (!credential) return report(&credential.error());
    auto opts = settings("connect", flags->rest);
    if (!opts) return report(&opts.error());
    if (opts->forceNew)
        return reportText("share does not accept --new; use an explicit create request");

    platform::SignalCapture capture;
    const async::Token token = capture.token();
    controller::Options dial{opts->server, opts->code,        {}, opts->nickname, opts->insecure,
                             opts->caFile, opts->fingerprint, {}};
    auto client = rs::Client::Dial(token, dial, *credential);
    if (!client) {
        if (token.done()) return 0;
        return report(&client.error());
    }
    rs::Client& c = **client;
    printFrame(c.Welcome());

    async::Channel<std::string> lines(1);
    async::Channel<std::optional<Error>> finished(1);
    async::Channel<Outcome> outcomes(1);
    // Declared after the client, so its tasks end before the client closes.
    async::TaskSet tasks(token);
    (void)tasks.start([&](const async::Token& t) { readLines(t, lines, finished); });

    bool waiting = false;
    bool linesOpen = true;
    bool inputDone = false;
    std::optional<Error> inputError;
    auto endInput = [&]() { return report(inputError ? &*inputError : nullptr); };

    for (;;) {
        std::optional<int> exit;
        async::Select select;
        if (!inputDone && linesOpen) {
            select.receive<std::string>(lines, [&](Result<std::string> line) {
                if (!line) {  // closed: why input ended is on its way
                    linesOpen = false;
                    return;
                }
                if (waiting) {
                    exit = reportText("wait for result before sending next console request");
                    return;
                }
                auto frame = rs::decodeFirstFrame(*line);
                if (!frame) {
                    exit = report(&frame.error());
                    return;
                }
                waiting = true;
                (void)tasks.start([&, f = std::move(*frame)](const async::Token& t) mutable {
                    async::CancelSource bounded(t, kRequestTime);
                    (void)outcomes.trySend(outcomeOf(c.Request(bounded.token(), std::move(f))));
                });
            });
        }
        if (!inputDone) {
            select.receive<std::optional<Error>>(finished, [&](Result<std::optional<Error>> why) {
                inputDone = true;
                if (why) inputError = std::move(*why);
                if (!waiting) exit = endInput();
            });
        }
        select.receive<Outcome>(outcomes, [&](const Result<Outcome>& got) {
            if (!got) return;
            auto [frame, error] = *got;
            if (frame && frame->Credential) {
                if (flags->saveCredential.empty()) {
                    exit = reportText(
                        "credential result needs --save-credential FILE; secret was not printed");
                    return;
                }
                if (auto saved =
                        rs::WritePrivate(flags->saveCredential, rs::toJSON(*frame->Credential));
                    !saved) {
                    exit = report(&saved.error());
                    return;
                }
                frame->Credential.reset();
                frame->State = "credential_saved";
            }
            if (error && (!frame || frame->Error.empty())) {
                exit = report(&*error);
                return;
            }
            printFrame(*frame);
            waiting = false;
            if (inputDone) exit = endInput();
        });
        select.receive<rs::Frame>(c.Events(), [&](const Result<rs::Frame>& event) {
            if (event) printFrame(*event);
        });
        select.event(c.Done(), [&] {
            auto why = c.Err();
            exit = report(why ? &*why : nullptr);
        });
        if (auto which = select.wait(token); !which) return 0;
        if (exit) return *exit;
    }
}

}  // namespace

int share(const std::vector<std::string>& arguments) {
    // What passes through reaches the user as the bytes it is.
    platform::BinaryOutput binary;
    if (arguments.empty() || arguments[0] == "--help") {
        std::cout << kShareUsage << std::flush;
        return 0;
    }
    if (arguments[0] == "init")
        return shareInit(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    return console(arguments);
}

}  // namespace corv::corvane
