// The local initiator: transfers this machine starts towards the Agent for
// the local tools. The Agent's answers reach the waiting request through the
// serving side's dispatch, and a pulled file arrives through the serving
// side's receiving path, so both directions share its checks and its commit.

#include <algorithm>
#include <cmath>

#include "crypto/crypto.hpp"
#include "file/file.hpp"
#include "file/secure.hpp"
#include "logging/logging.hpp"

namespace corv::file {

using namespace detail;
using protocol::Message;

struct Service::localRun {
    async::Token caller;   // ended by whoever asked for the transfer
    async::Token limited;  // the caller's, ended also by the transfer's time limit
    std::string id;
    std::shared_ptr<replyQueue> replies;
    Progress progress;

    void report(int64_t done, int64_t total) const {
        if (progress) progress(done, total);
    }
};

namespace {

// Keeps a deadline of now plus the limit within the clock's range.
constexpr int64_t kLongestTimeoutMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// The request's "timeout_ms": a whole number of milliseconds above zero
// (the broker may hand it over as a floating-point value), else the default.
async::Clock::duration localTimeout(const Message& request) {
    const protocol::Value* v = request.find("timeout_ms");
    std::optional<int64_t> ms = protocol::integer(v);
    if (!ms && v && v->is_number_float()) {
        if (auto d = protocol::toDouble(*v); d && std::trunc(*d) == *d && *d > 0) {
            ms = static_cast<int64_t>(std::min(*d, static_cast<double>(kLongestTimeoutMs)));
        }
    }
    if (!ms || *ms <= 0) return kLocalTimeout;
    return std::chrono::milliseconds(std::min(*ms, kLongestTimeoutMs));
}

Message localError(const std::string& id, std::string_view code, std::string_view text) {
    Message m("file_error", {{"request_id", id}, {"code", std::string(code)}});
    if (!text.empty()) m.set("message", std::string(text));
    return m;
}

// Turns the request into the offer the Agent receives.
void makeOffer(Message& request, const std::string& id) {
    request.erase("local_path");
    request.erase("local_root");
    request.set("type", "file_offer");
    request.set("request_id", id);
}

void logResponse(const std::string& id, const Message& reply) {
    logging::info(
        "local file offer response",
        {{"request_id", id}, {"type", std::string(reply.type())}, {"code", reply.getText("code")}});
}

}  // namespace

Status Service::sendDirect(const Message& message) {
    if (!send_) return fail("offline");
    return send_(message);
}

bool Service::toLocal(const std::string& id, const Message& message) {
    std::shared_ptr<replyQueue> q;
    {
        std::lock_guard lock(mu_);
        if (auto it = local_.find(id); it != local_.end()) q = it->second.replies;
    }
    if (!q) return false;
    // The connection's task must not wait: a reply that finds no room is lost.
    (void)q->trySend(message);
    return true;
}

Message Service::StartLocal(const async::Token& token, const std::string& id, Message request,
                            Progress progress) {
    // The id also names the data stream, in its 16-byte form.
    if (!canonicalID(id)) return localError(id, "invalid_request", "");
    auto replies = std::make_shared<replyQueue>(kLocalReplies);
    async::CancelSource limit(token, async::Clock::now() + localTimeout(request));
    {
        std::lock_guard lock(mu_);
        if (closed_) return localError(id, "connection_lost", "connection closed");
        if (!local_.try_emplace(id, localEntry{replies, &limit}).second) {
            return localError(id, "invalid_request", "request id in use");
        }
    }
    struct registration {
        Service* s;
        const std::string& id;
        ~registration() {
            std::lock_guard lock(s->mu_);
            s->local_.erase(id);
            if (s->local_.empty()) s->localIdle_.notify_all();
        }
    } registered{this, id};

    const localRun run{token, limit.token(), id, replies, std::move(progress)};
    const std::string direction = request.getText("direction");
    if (direction == "push") return localPush(run, request);
    if (direction == "pull") return localPull(run, request);
    return localError(id, "invalid_request", "invalid direction");
}

Message Service::localPush(const localRun& run, Message& request) {
    const std::string& id = run.id;
    auto source = openLocalSource(request.getText("local_root"), request.getText("local_path"));
    if (!source) return localError(id, "io_error", source.error().text());
    platform::File& file = source->file;  // closed with `source` on every way out
    auto info = file.info();
    if (!info) return localError(id, "io_error", info.error().text());
    if (info->kind != platform::FileKind::Regular) return localError(id, "io_error", "");
    const int64_t size = info->size;
    const std::string before = fingerprint(*info);
    auto sha = hashFile(file, size, run.limited);
    // Ended before the offer: the Agent has nothing to cancel.
    if (!sha && run.limited.done()) return stopped(run);
    if (!sha) return localError(id, "io_error", sha.error().text());
    if (auto again = file.info(); !again) {
        return localError(id, "io_error", again.error().text());
    } else if (fingerprint(*again) != before) {
        return localError(id, "io_error", "source_changed");
    }

    request.set("size", size);
    request.set("sha256", *sha);
    request.set("mode", info->mode & 0777);
    request.set("mtime_ms", info->mtimeNs / 1000000);
    makeOffer(request, id);
    if (auto st = sendDirect(request); !st) {
        return localError(id, "connection_lost", st.error().text());
    }
    logging::info("local file offer sent",
                  {{"request_id", id}, {"direction", "push"}, {"size", std::to_string(size)}});
    run.report(0, size);
    Message reply = waitLocal(run);
    logResponse(id, reply);
    if (reply.type() != "file_accept") return reply;

    protocol::CVDSHeader fields;
    fields.Kind = protocol::kCVDSKindFile;
    fields.Direction = protocol::kCVDSDirectionPush;
    fields.Flags = protocol::kCVDSFlags;
    fields.RequestID = *crypto::parseUUID(id);
    Source src(file);
    Result<std::string> sent =
        data_ ? data_->SendOpenFile(run.limited, src, fields, static_cast<uint64_t>(size))
              : Result<std::string>(fail("no data streams"));
    Status result;
    if (!sent) {
        result = fail(sent.error());
    } else if (auto after = file.info(); *sent != *sha || !after || fingerprint(*after) != before) {
        result = fail(datastream::kSourceChanged);
    }
    if (!result) {
        logging::warn("local file stream failed",
                      {{"request_id", id}, {"error", result.error().text()}});
        std::string_view code = sendCode(result.error(), run.limited);
        std::string text = result.error().text();
        if (code == "cancelled" && closed()) {
            code = "connection_lost";
            text = "connection closed";
        } else if (code == "cancelled" && !run.caller.done()) {
            // The token ended by the time limit, not by the caller.
            code = "stream_timeout";
        }
        Message failed = localError(id, code, text);
        endLocal(run, failed);
        return failed;
    }
    run.report(size, size);
    return waitLocal(run);
}

Message Service::localPull(const localRun& run, Message& request) {
    const std::string& id = run.id;
    const std::string localRoot = request.getText("local_root");
    const std::string localPath = request.getText("local_path");
    const protocol::Value* overwrite = request.find("overwrite");
    request.set("size", 0);
    makeOffer(request, id);
    if (auto st = sendDirect(request); !st) {
        return localError(id, "connection_lost", st.error().text());
    }
    logging::info("local file offer sent",
                  {{"request_id", id}, {"direction", "pull"}, {"size", "0"}});
    Message reply = waitLocal(run);
    logResponse(id, reply);
    if (reply.type() != "file_accept") return reply;

    // The Agent is not told of a bad size: its stream finds no expectation
    // and is refused.
    auto size = reply.getInteger("size");
    if (!size || *size < 0 || *size > max_) {
        return localError(id, "invalid_request", "invalid accepted size");
    }
    const auto stamp = readStamp(reply);
    if (!stamp) return localError(id, "invalid_request", stamp.error().text());
    const localTarget target{localRoot,
                             localPath,
                             *size,
                             reply.getText("sha256"),
                             stamp->mode,
                             stamp->mtimeMs,
                             overwrite && overwrite->is_boolean() && overwrite->get<bool>()};
    if (auto st = prepareLocal(id, target); !st)
        return localError(id, "io_error", st.error().text());
    run.report(0, *size);
    Message done = waitLocal(run);
    if (done.type() == "file_complete") {
        run.report(*size, *size);
    } else {
        // An Agent that failed to send leaves the expectation and the
        // temporary file here: neither outlives the request.
        cancel(id);
    }
    return done;
}

Status Service::prepareLocal(const std::string& id, const localTarget& target) {
    auto created = createLocalTarget(target.root, target.path, target.overwrite);
    if (!created) return fail(created.error());
    auto r = newReceiver(id, std::move(*created), target.sha, target.size, target.mode,
                         target.mtimeMs, target.overwrite);
    if (!enlist(r)) return fail(platform::kAlreadyExists);
    if (!data_) {
        abandon(r);
        return fail("no data streams");
    }
    if (auto st =
            data_->Expect(id, static_cast<uint64_t>(target.size), protocol::kCVDSDirectionPull);
        !st) {
        abandon(r);
        return st;
    }
    return {};
}

Message Service::waitLocal(const localRun& run) {
    Message reply;
    if (auto got = run.replies->receive(run.limited)) {
        reply = std::move(*got);
    } else {
        reply = stopped(run);
    }
    endLocal(run, reply);
    return reply;
}

Message Service::stopped(const localRun& run) {
    if (closed()) return localError(run.id, "connection_lost", "connection closed");
    return localError(run.id, run.caller.done() ? "cancelled" : "stream_timeout",
                      async::tokenError(run.limited).text());
}

void Service::endLocal(const localRun& run, const Message& reply) {
    if (reply.type() != "file_error") return;
    const std::string code = reply.getText("code");
    if (code != "cancelled" && code != "stream_timeout") return;
    (void)sendDirect(Message("file_cancel", {{"request_id", run.id}}));
    cancel(run.id);
}

}  // namespace corv::file
