#include "controller/supervisor.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "async/channel.hpp"
#include "async/event.hpp"
#include "async/taskset.hpp"
#include "async/select.hpp"
#include "backoff/backoff.hpp"

namespace corv::controller {

bool isFinal(const Error& e) {
    return e.is(kExited) || e.is(kRefused) || e.is(kTakenOver) || e.is(kKicked) ||
           e.is(kVersionRefused) || e.is(async::kCanceled) || e.is(async::kDeadlineExceeded);
}

std::chrono::nanoseconds Supervisor::delay(int attempt) {
    if (retryDelay) return retryDelay(attempt);
    return backoff::Delay(attempt);
}

Error Supervisor::Run(const async::Token& token) {
    backoff::Attempts attempts;
    for (;;) {
        if (token.done()) return async::tokenError(token);
        Outcome out = once(token);
        if (isFinal(out.err)) return out.err;
        if (token.done()) return async::tokenError(token);
        auto wait = delay(attempts.next(out.opened));
        if (lost) lost(out.err, wait);
        if (!backoff::Wait(token, wait)) return async::tokenError(token);
    }
}

namespace {

// What the receive loop hears of the Agent's presence, kept for the
// attempt's task: whether it is away and why, how often it came back, and a
// wake-up for every change. A PTY listing gets no answer while the Agent is
// away, so an open in progress is cut short when it leaves, as it is when
// the receive loop ends.
class Presence {
  public:
    void heard(const protocol::Message& m) {
        std::string_view type = m.type();
        if (type != "agent_offline" && type != "agent_online") return;
        {
            std::lock_guard lock(mu_);
            away_ = type == "agent_offline";
            if (away_) {
                reason_ = m.getString("reason");
                if (opening_) opening_->cancel();
            } else {
                ++returns_;
            }
        }
        (void)changed_.trySend(true);  // one pending wake-up covers every change
    }
    void ended() {
        std::lock_guard lock(mu_);
        ended_ = true;
        if (opening_) opening_->cancel();
    }

    struct State {
        bool away;
        std::string reason;
        uint64_t returns;
    };
    State state() {
        std::lock_guard lock(mu_);
        return {away_, reason_, returns_};
    }

    // A token for one open, ended by `parent`, by the Agent leaving and by
    // the end of the receive loop.
    async::Token opening(const async::Token& parent) {
        std::lock_guard lock(mu_);
        opening_ = std::make_unique<async::CancelSource>(parent);
        if (away_ || ended_) opening_->cancel();
        return opening_->token();
    }

    async::Channel<bool>& changed() { return changed_; }

  private:
    std::mutex mu_;
    bool away_ = false;
    bool ended_ = false;
    std::string reason_;
    uint64_t returns_ = 0;
    std::unique_ptr<async::CancelSource> opening_;
    async::Channel<bool> changed_{1};
};

}  // namespace

Supervisor::Outcome Supervisor::once(const async::Token& token) {
    auto conn = Conn::Dial(token, Dial, Options);
    if (!conn) return {conn.error(), false};
    auto session = std::make_shared<Session>(*conn, Options.Identity.Owner);
    const std::string machine = (*conn)->Paired().MachineID;

    async::CancelSource attempt(token);
    Presence presence;
    async::Channel<Error> served(1);
    async::TaskSet tasks;
    tasks.go([&, c = *conn, session] {
        served.trySend(c->Serve(attempt.token(), [&session, &presence](const protocol::Message& m) {
            presence.heard(m);
            session->Handle(m);
        }));
        presence.ended();
    });

    bool opened = false;
    auto finish = [&](Error err) {
        attempt.cancel();
        session->Detach();
        tasks.join();
        (*conn)->Close();
        return Outcome{std::move(err), opened};
    };

    Target t = target ? target() : Target{};
    // The first open chooses or creates the terminal; a later one, after the
    // Agent was away, checks that what was sent meanwhile took effect.
    auto open = [&](const async::Token& scope) -> Result<std::optional<OpenResult>> {
        if (opened) return session->Reopen(scope, t.cwd, t.cols, t.rows, t.forceNew);
        auto r = session->Open(scope, t.cwd, t.cols, t.rows, t.forceNew);
        if (!r) return fail(r.error());
        return std::optional<OpenResult>(std::move(*r));
    };
    bool mustOpen = true;
    bool announcedAway = false;
    uint64_t returns = 0;
    for (;;) {
        Presence::State now = presence.state();
        if (now.away && !announcedAway) {
            announcedAway = true;
            if (agentOffline) agentOffline(machine, now.reason);
        }
        if (now.returns != returns) {
            returns = now.returns;
            mustOpen = true;
            if (announcedAway && !now.away) {
                announcedAway = false;
                if (agentOnline) agentOnline(machine);
            }
        }

        if (mustOpen && !now.away) {
            async::Token scope = presence.opening(attempt.token());
            auto result = open(scope);
            if (!result) {
                // A failed open because the connection ended reports why it ended.
                if (auto why = served.tryReceive()) return finish(std::move(*why));
                if (token.done()) return finish(async::tokenError(token));
                // Cut short by the Agent leaving: opened again once it is back.
                if (scope.done()) continue;
                return finish(result.error());
            }
            mustOpen = false;
            if (*result) {
                opened = true;
                if (attached) attached(session, **result);
            }
            continue;
        }

        Error result("attempt ended");
        async::Select sel;
        sel.receive<Error>(served,
                           [&](Result<Error> r) { result = r ? std::move(*r) : r.error(); });
        sel.receive<Event>(session->Events(), [&](Result<Event> r) {
            if (!r) {
                result = r.error();
            } else if (r->TakenOver()) {
                result = Error(kTakenOver);
            } else if (r->Exited) {
                result = exited(r->Code);
            } else {
                result = refused(r->Reason);
            }
        });
        sel.receive<bool>(presence.changed(), [](Result<bool>) {});
        auto which = sel.wait(attempt.token());
        if (!which) return finish(which.error());
        if (*which != 2) return finish(std::move(result));
    }
}

}  // namespace corv::controller
