#include "ipc/broker.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "async/event.hpp"
#include "async/select.hpp"
#include "crypto/crypto.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "protocol/codec.hpp"

namespace corv::ipc {

using protocol::Message;
using protocol::Value;

// One pipe connection: its buffered reader (the request line and a later
// cancel line come through the same buffer) and its write lock, which keeps
// the lines of a handler's progress and of the connection's own task whole.
struct Broker::client {
    explicit client(platform::PipeConn c) : conn(std::move(c)), buf(kPipeBuffer) {}

    // The next line without its "\n", at most `limit` bytes. A longer line is
    // read to its end and dropped (kMessageTooLarge); input that ends within
    // a line gives kUnexpectedEOF, a clean end kEOF.
    Result<std::string> readLine(size_t limit) {
        std::string line;
        bool tooLong = false;
        for (;;) {
            if (begin == end) {
                auto n = conn.read(buf);
                if (!n || *n == 0) {
                    if (tooLong) return fail(protocol::kMessageTooLarge);
                    if (!n) return fail(n.error());
                    return fail(line.empty() ? kEOF : kUnexpectedEOF);
                }
                begin = 0;
                end = *n;
            }
            const char* piece = buf.data() + begin;
            const auto* lf = static_cast<const char*>(std::memchr(piece, '\n', end - begin));
            const size_t size = lf != nullptr ? static_cast<size_t>(lf - piece) : end - begin;
            begin += size + (lf != nullptr ? 1 : 0);
            if (!tooLong && line.size() + size > limit) {
                tooLong = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (!tooLong) line.append(piece, size);
            if (lf != nullptr) {
                if (tooLong) return fail(protocol::kMessageTooLarge);
                return line;
            }
        }
    }

    Status write(const Message& m) {
        auto line = protocol::encodeLine(m.value());
        if (!line) return fail(line.error());
        std::lock_guard lock(writeMu);
        return conn.writeAll(*line);
    }

    platform::PipeConn conn;
    std::vector<char> buf;
    size_t begin = 0, end = 0;
    std::mutex writeMu;
};

// One exec request in flight. Its final answer has a queue of its own, so
// that output the tool has not taken yet can never crowd out the end of the
// request.
struct Broker::pendingExec {
    ResultQueue results{kExecQueue};
    ResultQueue final{1};
    // Answers dropped for want of room; the first one kills the command.
    std::atomic<int64_t> dropped{0};
};

// What tells a file copy from a directory sync on the pipe.
struct Broker::longRequest {
    bool file;
    std::string_view errorType;
    std::string_view busyText;
    std::string_view unavailableText;
    std::string_view cancelType;
};

namespace {

Message execError(const std::string& id, std::string_view code) {
    return Message("exec_error", {{"request_id", id}, {"code", code}});
}

Message execCancel(const std::string& id, std::string_view signal) {
    return Message("exec_cancel", {{"request_id", id}, {"signal", signal}});
}

// The answers after which an exec request is over.
bool isFinal(std::string_view type) {
    return type == "exec_exit" || type == "exec_error" || type == "exec_rejected";
}

Message progressLine(const std::string& id, int64_t done, int64_t total) {
    const double percent =
        total < 1 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
    return Message("file_progress",
                   {{"request_id", id}, {"bytes", done}, {"total", total}, {"percent", percent}});
}

// The request line as a JSON object, or why it is not one.
Result<Value> readRequest(Result<std::string> line) {
    if (!line) return fail(line.error());
    return protocol::parseObject(*line);
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

// Releases a counting semaphore's slot on every way out.
class slotHeld {
  public:
    explicit slotHeld(std::counting_semaphore<>& s) : s_(s) {}
    ~slotHeld() { s_.release(); }
    slotHeld(const slotHeld&) = delete;
    slotHeld& operator=(const slotHeld&) = delete;

  private:
    std::counting_semaphore<>& s_;
};

}  // namespace

Broker::Broker(std::string path) : path_(std::move(path)) {}

Broker::~Broker() {
    Close();
}

Result<platform::PipeListener> Broker::listen() const {
    std::string target;
    if (path_.size() >= platform::kPipePrefix.size() &&
        lowerASCII(path_).starts_with(lowerASCII(platform::kPipePrefix))) {
        // The pipe namespace ignores letter case; the listener knows the prefix
        // in one spelling.
        target = std::string(platform::kPipePrefix) + path_.substr(platform::kPipePrefix.size());
    } else if (!platform::kWindows && path_.starts_with("/")) {
        target = path_;  // a socket path of its own
    } else {
        return fail("named pipe path must start with \\\\.\\pipe\\ : " + path_);
    }
    auto ln = platform::PipeListener::listen(target);
    if (!ln) {
        if (ln.error().is(platform::kPipeInUse))
            return fail(Error::wrap(std::string(platform::kPipeInUse.text) + ": " + path_,
                                    std::move(ln.error())));
        return fail(std::move(ln.error()));
    }
    return ln;
}

Status Broker::Start() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("broker is closed: " + path_);
        if (ln_) return fail("broker already listens on " + path_);
    }
    auto ln = listen();
    if (!ln) return fail(std::move(ln.error()));
    {
        std::lock_guard lock(mu_);
        ln_ = std::make_unique<platform::PipeListener>(std::move(*ln));
    }
    if (auto st = tasks_.go([this] { accept(); }); !st) return st;
    return {};
}

void Broker::Close() {
    std::set<std::shared_ptr<client>> open;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        open = clients_;
    }
    if (ln_) ln_->close();
    for (const auto& c : open)
        c->conn.close();
    tasks_.close();
    // The accept task has ended: the listener can go, and its socket with it.
    ln_.reset();
}

void Broker::SetSender(Sender send) {
    std::lock_guard lock(mu_);
    sender_ = std::move(send);
}

void Broker::SetFileHandler(FileHandler handler) {
    std::lock_guard lock(mu_);
    fileHandler_ = std::move(handler);
}

void Broker::SetSyncHandler(SyncHandler run, SyncCancel cancel) {
    std::lock_guard lock(mu_);
    syncHandler_ = std::move(run);
    syncCancel_ = std::move(cancel);
}

void Broker::accept() {
    bool failing = false;  // the last accept failed: its warning is out
    for (;;) {
        auto conn = ln_->accept();
        if (!conn && conn.error().is(kClosed)) return;  // the listener was closed
        if (!conn) {
            // Out of descriptors or memory for a moment (EMFILE, ENOBUFS):
            // the tools keep their broker, which tries again shortly.
            if (!failing) {
                logging::warn("local tools broker cannot accept",
                              {{"path", path_}, {"error", conn.error().text()}});
            }
            failing = true;
            async::CancelSource pause(tasks_.token(),
                                      std::chrono::steady_clock::now() + kAcceptRetry);
            pause.token().wait();
            continue;  // a closed listener ends the loop above
        }
        failing = false;
        auto c = std::make_shared<client>(std::move(*conn));
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                c->conn.close();
                return;
            }
            clients_.insert(c);
        }
        auto started = tasks_.go([this, c] {
            serve(c);
            c->conn.close();
            std::lock_guard lock(mu_);
            clients_.erase(c);
        });
        if (!started) {
            c->conn.close();
            std::lock_guard lock(mu_);
            clients_.erase(c);
            return;
        }
    }
}

void Broker::serve(const std::shared_ptr<client>& c) {
    c->conn.setDeadline(std::chrono::steady_clock::now() + kConnectionDeadline);
    auto request = readRequest(c->readLine(kMaxRequestLine));
    if (!request) {
        (void)c->write(Message(
            "exec_error",
            {{"request_id", ""}, {"code", "protocol_error"}, {"message", request.error().text()}}));
        return;
    }
    const std::string id = crypto::newUUID();
    const Value* op = protocol::field(*request, "op");
    const std::string opName = op != nullptr && op->is_string() ? op->get<std::string>() : "";
    if (opName == "file_copy") {
        static constexpr longRequest kFile{true, "file_error", "local file request limit reached",
                                           "file service unavailable", "file_cancel"};
        longClient(c, kFile, id, Message::fromObject(std::move(*request)));
    } else if (opName == "sync_dir") {
        static constexpr longRequest kSync{false, "sync_error", "local sync request limit reached",
                                           "sync service unavailable", "sync_cancel"};
        longClient(c, kSync, id, Message::fromObject(std::move(*request)));
    } else {
        execClient(c, id, Message::fromObject(std::move(*request)));
    }
}

Status Broker::send(const Message& message) {
    Sender s;
    {
        std::lock_guard lock(mu_);
        s = sender_;
    }
    if (!s) return fail("relay is offline");
    return s(message);
}

void Broker::unregister(const std::string& id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
}

void Broker::execClient(const std::shared_ptr<client>& c, const std::string& id, Message request) {
    auto p = std::make_shared<pendingExec>();
    bool busy = false;
    {
        std::lock_guard lock(mu_);
        busy = pending_.size() >= kMaxExecRequests;
        if (!busy) pending_[id] = p;
    }
    if (busy) {
        (void)c->write(Message("exec_rejected", {{"request_id", id}, {"reason", "busy"}}));
        return;
    }

    request.set("type", "exec_start");
    request.set("request_id", id);
    request.set("stdin_mode", "closed");
    request.set("tty", false);
    if (auto sent = send(request); !sent) {
        (void)c->write(execError(id, "connection_lost").set("message", sent.error().text()));
        unregister(id);
        return;
    }

    // The tool's one cancel line, or its going away, which counts as "TERM".
    auto cancels = std::make_shared<async::Channel<std::string>>(1);
    (void)tasks_.go([c, cancels] {
        std::string signal = "TERM";
        if (auto line = readRequest(c->readLine(kMaxRequestLine))) {
            const Value* s = protocol::field(*line, "signal");
            signal = s != nullptr && s->is_string() ? s->get<std::string>() : "";
        }
        (void)cancels->trySend(std::move(signal));
    });

    // The final answer comes after every answer queued before it; a tool
    // that missed some of them learns that its output is incomplete.
    auto finalLine = [&](Message final) {
        while (auto earlier = p->results.tryReceive())
            if (!c->write(*earlier)) return false;
        if (const int64_t lost = p->dropped.load(); lost > 0) {
            final = execError(id, "output_dropped")
                        .set("message", "the local tool did not keep up: " + std::to_string(lost) +
                                            " messages were dropped");
        }
        return c->write(final).has_value();
    };

    bool cancelled = false;
    for (;;) {
        std::optional<std::string> signal;
        std::optional<Message> result;
        bool over = false;
        async::Select sel;
        if (!cancelled) {
            sel.receive<std::string>(*cancels, [&](Result<std::string> r) {
                signal = r ? std::move(*r) : std::string("TERM");
            });
        }
        sel.receive<Message>(p->results, [&](Result<Message> r) {
            if (r) result = std::move(*r);
        });
        sel.receive<Message>(p->final, [&](Result<Message> r) {
            if (r) result = std::move(*r);
            over = true;
        });
        if (!sel.wait(tasks_.token())) {
            // The broker is closing: the command has nobody to report to.
            (void)send(execCancel(id, "TERM"));
            break;
        }
        if (signal) {
            cancelled = true;
            (void)send(execCancel(id, signal->empty() ? "TERM" : *signal));
            continue;
        }
        if (!result) continue;
        if (!(over ? finalLine(std::move(*result)) : c->write(*result).has_value())) {
            (void)send(execCancel(id, "TERM"));
            break;
        }
        if (over) break;
    }
    unregister(id);
}

void Broker::longClient(const std::shared_ptr<client>& c, const longRequest& kind,
                        const std::string& id, Message request) {
    auto errorLine = [&](std::string_view code, std::string_view text) {
        return Message(kind.errorType, {{"request_id", id}, {"code", code}, {"message", text}});
    };
    auto& slots = kind.file ? fileSlots_ : syncSlots_;
    if (!slots.try_acquire()) {
        (void)c->write(errorLine("busy", kind.busyText));
        return;
    }
    // The slot goes with the handler, not with the tool's wait: a request
    // that outlives its cleanup wait still counts until it has ended.
    auto held = std::make_shared<slotHeld>(slots);

    using LineFn = std::function<void(const Message&)>;
    std::function<Message(const async::Token&, const std::string&, Message, LineFn)> run;
    SyncCancel onCancel;
    {
        std::lock_guard lock(mu_);
        if (kind.file && fileHandler_) {
            run = [h = fileHandler_](const async::Token& t, const std::string& rid, Message req,
                                     LineFn line) {
                return h(t, rid, std::move(req), [line, rid](int64_t done, int64_t total) {
                    line(progressLine(rid, done, total));
                });
            };
        } else if (!kind.file && syncHandler_) {
            run = syncHandler_;
            onCancel = syncCancel_;
        }
    }
    if (!run) {
        (void)c->write(errorLine("connection_lost", kind.unavailableText));
        return;
    }

    request.erase("op");
    // Not tied to the broker's token: a closing broker cancels it below and
    // still gives the handler its time to clean up.
    auto own = std::make_shared<async::CancelSource>();
    auto final = std::make_shared<async::Channel<Message>>(1);
    LineFn line = [c](const Message& m) { (void)c->write(m); };
    auto started = tasks_.go(
        [run, own, final, id, req = std::move(request), line, held = std::move(held)]() mutable {
            auto out = run(own->token(), id, std::move(req), line);
            // Free before the tool hears the end, so that it may start again.
            held.reset();
            (void) final->trySend(std::move(out));
        });
    if (!started) return;

    auto cancelled = std::make_shared<async::Event>();
    (void)tasks_.go([c, cancelled, cancelType = kind.cancelType] {
        if (auto msg = readRequest(c->readLine(kMaxRequestLine))) {
            const Value* type = protocol::field(*msg, "type");
            if (type == nullptr || !type->is_string() ||
                type->get_ref<const std::string&>() != cancelType)
                return;
        }
        cancelled->set();
    });

    std::optional<Message> result;
    async::Select sel;
    sel.receive<Message>(*final, [&](Result<Message> r) {
        if (r) result = std::move(*r);
    });
    sel.event(*cancelled, [] {});
    auto which = sel.wait(tasks_.token());
    if (!which || *which == 1) {
        own->cancel();
        if (onCancel) onCancel(id);
        async::CancelSource cleanup(async::Token(), kCleanupWait);
        if (auto r = final->receive(cleanup.token())) {
            result = std::move(*r);
        } else {
            result = errorLine("cancelled", "cleanup confirmation timeout");
        }
    }
    if (result) (void)c->write(*result);
    own->cancel();
}

bool Broker::HandleRemote(const Message& message) {
    const Value* rid = message.find("request_id");
    if (rid == nullptr || !rid->is_string() || rid->get_ref<const std::string&>().empty())
        return false;
    const std::string& id = rid->get_ref<const std::string&>();
    std::shared_ptr<pendingExec> p;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return false;
        p = it->second;
    }
    if (isFinal(message.type())) {
        (void)p->final.trySend(message);  // a second final answer has nobody to go to
    } else if (!p->results.trySend(message) && p->dropped.fetch_add(1) == 0) {
        // The tool cannot keep up: stop the command rather than the connection.
        (void)send(execCancel(id, "KILL"));
    }
    return true;
}

void Broker::Offline() {
    std::lock_guard lock(mu_);
    sender_ = nullptr;
    for (const auto& [id, p] : pending_)
        (void)p->final.trySend(execError(id, "connection_lost"));
}

}  // namespace corv::ipc
