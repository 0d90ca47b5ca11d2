// corvane connect: the interactive terminal, kept alive across network loss.

#include <atomic>
#include <cstdio>
#include <memory>

#include "async/event.hpp"
#include "async/taskset.hpp"
#include "commands.hpp"
#include "controller/identity.hpp"
#include "controller/supervisor.hpp"
#include "controllerendpoint/runner.hpp"
#include "escaper/escaper.hpp"
#include "ipc/broker.hpp"
#include "ipc/pipenames.hpp"
#include "localterm/localterm.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::corvane {

using controller::Session;
using SessionRef = std::atomic<std::shared_ptr<Session>>;

namespace {

constexpr size_t kReadSize = 4096;
// What the tools connection announces, in this order.
const std::vector<std::string> kToolsCapabilities = {"exec.v1", "data-stream.v1", "file.v1",
                                                     "sync.v1", "pty-route.v1"};
// The most queued output the drawing task joins into one write.
constexpr size_t kDrawBatch = 64 * 1024;

// While the console is raw, a notice brings its own line breaks.
void notice(localterm::Output& out, std::string_view text) {
    std::string framed = "\r\n";
    framed += text;
    framed += "\r\n";
    (void)out.write(framed);
}

std::string roundedDelay(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    constexpr nanoseconds step = milliseconds(100);
    nanoseconds rounded = (d + step / 2) / step * step;  // delays are never negative
    return textfmt::formatDuration(rounded);
}

}  // namespace

std::string announcement(const controller::OpenResult& r) {
    // The directory comes from the Agent (its home) as much as from the user.
    const std::string cwd = textfmt::visible(r.CWD);
    if (r.Shared)
        return "corvane: joined a terminal someone else opened in " + cwd +
               " \u2014 you will both see what the other types";
    if (r.Resumed) return "corvane: back in the terminal already running in " + cwd;
    if (!r.Displaced.empty())
        return "corvane: started a new terminal in " + cwd + ", closing the " +
               std::to_string(r.Displaced.size()) + " already there";
    return "";  // a new terminal in an empty directory needs no words
}

std::string offlineNotice(const std::string& machine, const std::string& reason) {
    return "corvane: " + textfmt::visible(machine) + " is offline (" + textfmt::visible(reason) +
           "); waiting for it to come back";
}

std::string lostNotice(const Error& e, std::chrono::nanoseconds delay) {
    return "corvane: connection lost (" + textfmt::visible(e.text()) + "); reconnecting in " +
           roundedDelay(delay);
}

std::string toolsStoppedNotice(const Error& e) {
    return "corvane: remote tools stopped: " + textfmt::visible(e.text());
}

int exitStatus(int64_t remote) {
    // A process status holds one byte: a status outside it would wrap, and 256
    // would read as success. Such a status is a failure, as a shell's is.
    return remote >= 0 && remote <= 255 ? static_cast<int>(remote) : 1;
}

int report(const Error* e) {
    if (e == nullptr || e->is(async::kCanceled)) return 0;
    if (auto* exit = e->as<controller::ExitError>()) return exitStatus(exit->Code);
    const char* message = nullptr;
    if (e->is(controller::kTakenOver)) {
        message = "someone else took over this working directory";
    } else if (e->is(controller::kKicked)) {
        message = "the Relay disconnected this client";
    }
    if (message != nullptr) {
        std::fprintf(stderr, "corvane: %s\n", message);
        return 1;
    }
    // Refusals, kicks and closes carry the peers' own words.
    std::fprintf(stderr, "corvane: %s\n", textfmt::visible(e->text()).c_str());
    return e->is(controller::kRefused) || e->is(controller::kSessionFull) ? 1 : 255;
}

namespace {

void drawOutput(localterm::Output& out, std::shared_ptr<Session> session) {
    auto text = [](const controller::Chunk& c) {
        return std::string_view(reinterpret_cast<const char*>(c.data()), c.size());
    };
    std::string batch;
    for (;;) {
        auto chunk = session->Output().receive(session->Done());
        if (!chunk) return;
        // What is queued already goes out with it in one write: while output
        // streams, that spares the terminal most system calls and wake-ups.
        auto next = session->Output().tryReceive();
        if (!next) {
            if (!out.write(text(*chunk))) return;
            continue;
        }
        batch.assign(text(*chunk));
        do {
            batch.append(text(*next));
        } while (batch.size() < kDrawBatch && (next = session->Output().tryReceive()));
        if (!out.write(batch)) return;
    }
}

// Reads the console and forwards what the escaper lets through, on this one
// task: a keystroke goes from the read straight to the session's send. While
// the escaper holds part of a key sequence, the read is bounded by the packet
// timer, whose expiry flushes what is held.
void forwardKeystrokes(const async::Token& token, localterm::Terminal& term, SessionRef& current,
                       const async::CancelSource& cancel) {
    escaper::Escaper esc;
    std::shared_ptr<Session> remembered = current.load();
    std::optional<async::Clock::time_point> timer;
    std::string buf(kReadSize, '\0');

    auto freshIfSwitched = [&] {
        if (current.load() != remembered) esc = escaper::Escaper();
    };
    auto send = [&](const std::string& bytes) {
        if (bytes.empty()) return;
        if (auto s = current.load())
            (void)s->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };

    for (;;) {
        Result<size_t> n = fail(async::kCanceled);
        if (timer) {
            async::CancelSource untilTimer(token, *timer);
            n = term.In().read(buf, untilTimer.token());
        } else {
            n = term.In().read(buf, token);
        }
        if (token.done()) return;
        if (!n && n.error().is(async::kDeadlineExceeded) && timer) {  // the packet timer fired
            freshIfSwitched();
            send(esc.flushPacket());
            timer.reset();
            remembered = current.load();
            continue;
        }
        freshIfSwitched();
        auto fed = esc.feed(n ? std::string_view(buf.data(), *n) : std::string_view());
        send(fed.output);
        if (fed.escape || !n) {  // the escape, or the console cannot be read any more
            cancel.cancel();
            return;
        }
        if (esc.hasPacket()) {
            timer = async::Clock::now() + escaper::kPacketDelay;
        } else {
            timer.reset();
        }
        remembered = current.load();
    }
}

void forwardResizes(const async::Token& token, localterm::Terminal& term, SessionRef& current) {
    for (;;) {
        if (!term.Resized().receive(token)) return;
        auto size = term.Size();
        if (!size || !size->Valid()) continue;
        if (auto s = current.load()) (void)s->Resize(size->columns, size->rows);
    }
}

}  // namespace

int connect(async::Token token, options opts) {
    auto identity = controller::clientIdentity();
    if (!identity) {
        std::fprintf(stderr, "corvane: %s\n", identity.error().text().c_str());
        return 255;
    }
    auto opened = localterm::Terminal::Open();
    if (!opened) {
        if (opened.error().is(localterm::kNotTerminal)) {
            std::fprintf(stderr,
                         "corvane: connect needs a terminal; run it from one, or use ls if you "
                         "only want the "
                         "session list\n");
            return 64;
        }
        std::fprintf(stderr, "corvane: %s\n", opened.error().text().c_str());
        return 255;
    }
    std::unique_ptr<localterm::Terminal> term = std::move(*opened);
    localterm::Output& out = term->Out();
    for (const auto& w : term->Warnings())
        notice(out, "corvane: " + w);

    // The broker serves the local tools for the whole command and closes
    // after the tools connection (declared first, so destroyed last). When
    // another corvane serves the pipe already, the tools are its business:
    // this one opens no tools connection.
    std::unique_ptr<ipc::Broker> broker;
    if (opts.remoteTools) {
        broker = std::make_unique<ipc::Broker>(opts.toolSocket.empty() ? ipc::DefaultPath()
                                                                       : opts.toolSocket);
        if (auto started = broker->Start(); !started) {
            broker.reset();
            if (!started.error().is(platform::kPipeInUse)) {
                (void)term->Close();
                std::fprintf(stderr, "corvane: start remote-tools IPC: %s\n",
                             started.error().text().c_str());
                return 255;
            }
        }
    }

    // The tools connection runs beside the terminal for the whole command;
    // it ends (cancelled and awaited) on the way out, after the terminal.
    async::TaskSet tools(token);
    if (broker) {
        const std::string& owner = identity->Owner;
        auto runner = std::make_shared<controllerendpoint::Runner>();
        runner->Options = controller::Options{
            opts.server,   opts.code,   {owner, owner},   opts.nickname + "-tools",
            opts.insecure, opts.caFile, opts.fingerprint, kToolsCapabilities};
        runner->Policy =
            controllerendpoint::Policy{owner,          opts.fileRoots,   opts.trustedSources,
                                       opts.allowExec, opts.allowDelete, opts.maxFile};
        runner->broker = broker.get();
        (void)tools.start([runner, &out](const async::Token& t) {
            Error ended = runner->Run(t);
            // A refused policy, a kick or a refused version ends the tools
            // for good; the terminal goes on without them.
            if (!t.done()) notice(out, toolsStoppedNotice(ended));
        });
    }

    async::CancelSource session(token);
    SessionRef current;
    async::TaskSet drawing;

    controller::Supervisor sup;
    sup.Options = controller::Options{opts.server,   opts.code,   *identity,        opts.nickname,
                                      opts.insecure, opts.caFile, opts.fingerprint, {"pty"}};
    // --new is for the first attach only: a reconnection goes back to the
    // terminal that attach created instead of replacing it again.
    bool attachedOnce = false;
    sup.target = [&] {
        controller::Target t{opts.cwd, 0, 0, opts.forceNew && !attachedOnce};
        if (auto size = term->Size(); size && size->Valid()) {
            t.cols = size->columns;
            t.rows = size->rows;
        }
        return t;
    };
    sup.attached = [&](const std::shared_ptr<Session>& s, const controller::OpenResult& r) {
        attachedOnce = true;
        if (auto text = announcement(r); !text.empty()) notice(out, text);
        if (broker) {
            notice(out, "corvane: reverse tools enabled; target id " + identity->Owner +
                            "; local socket " + broker->Path());
        } else if (opts.remoteTools) {
            notice(out, "corvane: reverse tools are served by another local corvane; target id " +
                            identity->Owner);
        }
        // Opened again on the same connection after the Agent came back: its
        // drawer is still running.
        if (current.load() == s) return;
        current.store(s);
        // The previous attempt's drawer ended with its session's detach;
        // joining it here keeps a long run of reconnections from piling up threads.
        drawing.join();
        drawing.go([&out, s] { drawOutput(out, s); });
    };
    sup.agentOffline = [&](const std::string& machine, const std::string& reason) {
        notice(out, offlineNotice(machine, reason));
    };
    sup.agentOnline = [&](const std::string& machine) {
        notice(out, "corvane: " + textfmt::visible(machine) + " is back online");
    };
    sup.lost = [&](const Error& e, std::chrono::nanoseconds delay) {
        current.store(nullptr);
        notice(out, lostNotice(e, delay));
    };

    async::TaskSet tasks;
    tasks.go([&] { forwardKeystrokes(session.token(), *term, current, session); });
    tasks.go([&] { forwardResizes(session.token(), *term, current); });

    Error final = sup.Run(session.token());
    (void)term->Close();  // the console is back to normal before any final message
    int code = report(&final);
    session.cancel();
    current.store(nullptr);
    tasks.join();
    drawing.join();
    tools.close();
    if (broker) broker->Close();
    return code;
}

}  // namespace corv::corvane
