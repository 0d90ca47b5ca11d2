#include "controllerendpoint/runner.hpp"

#include "backoff/backoff.hpp"

namespace corv::controllerendpoint {

std::chrono::nanoseconds Runner::delay(int attempt) const {
    if (retryIn) return retryIn(attempt);
    return backoff::Delay(attempt);
}

Runner::served Runner::serve(const async::Token& token,
                             const std::shared_ptr<controller::Conn>& conn) {
    auto made = Host::New(connectionOf(conn), Policy);
    if (!made) {
        conn->Close();
        return {made.error(), true};
    }
    // Shared with the broker's file handler: a copy of it taken just before
    // the connection ended may still call in; a closed host answers such a
    // call with connection_lost.
    std::shared_ptr<Host> host = std::move(*made);
    if (broker) {
        broker->SetSender([conn](const protocol::Message& m) { return conn->Send(m); });
        broker->SetFileHandler([host](const async::Token& t, const std::string& id,
                                      protocol::Message request, file::Progress progress) {
            return host->files().StartLocal(t, id, std::move(request), std::move(progress));
        });
        broker->SetSyncHandler(
            [host](const async::Token& t, const std::string& id, protocol::Message request,
                   std::function<void(const protocol::Message&)> progress) {
                return host->sync().RunLocal(t, id, request, progress);
            },
            [host](const std::string& id) { host->sync().CancelLocal(id); });
    }
    if (Ready) Ready(conn->Paired());
    Error ended = conn->Serve(token, [&](const protocol::Message& m) {
        if (broker && broker->HandleRemote(m)) return;
        (void)host->Handle(m);
    });
    if (broker) {
        broker->Offline();
        broker->SetFileHandler(nullptr);
        broker->SetSyncHandler(nullptr, nullptr);
    }
    host->Close();
    conn->Close();
    return {std::move(ended), false};
}

Error Runner::Run(const async::Token& token) {
    int attempt = 0;
    for (;;) {
        if (token.done()) return async::tokenError(token);
        Error err("tools connection ended");
        auto conn = controller::Conn::Dial(token, Dial, Options);
        if (!conn) {
            ++attempt;
            err = std::move(conn.error());
        } else {
            auto out = serve(token, *conn);
            if (out.final) return std::move(out.err);
            // A connection that was up starts the back-off over.
            attempt = 1;
            err = std::move(out.err);
        }
        if (token.done()) return async::tokenError(token);
        if (err.is(controller::kKicked) || err.is(controller::kVersionRefused)) {
            if (Lost) Lost(err, std::chrono::nanoseconds::zero());
            return err;
        }
        auto wait = delay(attempt);
        if (Lost) Lost(err, wait);
        if (!backoff::Wait(token, wait)) return async::tokenError(token);
    }
}

}  // namespace corv::controllerendpoint
