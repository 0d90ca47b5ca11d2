// corvane rtt: relay, Agent and whole-path round-trip times, once a second.

#include <cstdio>
#include <thread>

#include "async/channel.hpp"
#include "async/select.hpp"
#include "commands.hpp"
#include "controller/conn.hpp"
#include "controller/identity.hpp"
#include "platform/startup.hpp"

namespace corv::corvane {

int monitorRTT(async::Token token, options opts) {
    // What passes through reaches the user as the bytes it is.
    platform::BinaryOutput binary;
    auto identity = controller::clientIdentity();
    if (!identity) return report(&identity.error());

    async::CancelSource scope(token);
    controller::Options dial{opts.server,   opts.code,   *identity,        opts.nickname,
                             opts.insecure, opts.caFile, opts.fingerprint, {"pty"}};
    auto conn = controller::Conn::Dial(scope.token(), nullptr, dial);
    if (!conn) return report(&conn.error());

    async::Channel<Error> served(1);
    std::thread serving(
        [&served, &scope, c = *conn] { served.trySend(c->Serve(scope.token(), nullptr)); });
    auto finish = [&](int code) {
        scope.cancel();
        (*conn)->Close();
        serving.join();
        return code;
    };

    std::printf(
        "RTT through the Agent control loop; excludes shell execution and terminal rendering. "
        "Ctrl+C to stop.\n");
    std::fflush(stdout);

    auto tick = async::Clock::now();
    for (;;) {
        tick += std::chrono::seconds(1);
        std::optional<Error> ended;
        async::Select sel;
        sel.receive<Error>(served, [&](Result<Error> r) { ended = r ? std::move(*r) : r.error(); });
        async::CancelSource untilTick(token, tick);
        auto which = sel.wait(untilTick.token());
        if (token.done()) return finish(0);
        if (which) {
            if (ended && ended->is(async::kCanceled) && token.done()) return finish(0);
            return finish(report(&*ended));
        }
        std::printf("%s\n", (*conn)->Latency().String().c_str());
        std::fflush(stdout);
    }
}

}  // namespace corv::corvane
