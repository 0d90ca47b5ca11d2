#include "controller/supervisor.hpp"

#include "async/channel.hpp"
#include "async/event.hpp"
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

Supervisor::Outcome Supervisor::once(const async::Token& token) {
    auto conn = Conn::Dial(token, Dial, Options);
    if (!conn) return {conn.error(), false};
    auto session = std::make_shared<Session>(*conn, Options.Identity.Owner);

    async::CancelSource attempt(token);
    // Ends when the receive loop does, so that an Open waiting for a PTY
    // list the dead connection will never bring gives up.
    async::CancelSource opening(attempt.token());
    async::Channel<Error> served(1);
    async::TaskGroup tasks;
    tasks.go([&, c = *conn, session] {
        served.trySend(c->Serve(attempt.token(),
                                [&session](const protocol::Message& m) { session->Handle(m); }));
        opening.cancel();
    });

    auto finish = [&](Error err, bool opened) {
        attempt.cancel();
        session->Detach();
        tasks.join();
        (*conn)->Close();
        return Outcome{std::move(err), opened};
    };

    Target t = target ? target() : Target{};
    auto opened = session->Open(opening.token(), t.cwd, t.cols, t.rows, t.forceNew);
    if (!opened) {
        // A failed open because the connection ended reports why it ended.
        if (auto why = served.tryReceive()) return finish(std::move(*why), false);
        if (token.done()) return finish(async::tokenError(token), false);
        return finish(opened.error(), false);
    }
    if (attached) attached(session, *opened);

    Error result("attempt ended");
    async::Select sel;
    sel.receive<Error>(served, [&](Result<Error> r) { result = r ? std::move(*r) : r.error(); });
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
    if (auto which = sel.wait(attempt.token()); !which) result = which.error();
    return finish(std::move(result), true);
}

}  // namespace corv::controller
