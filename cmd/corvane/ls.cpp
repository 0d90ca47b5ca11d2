// corvane ls: one look at the PTYs open on the Agent machine.

#include <cstdio>
#include <thread>

#include "async/channel.hpp"
#include "commands.hpp"
#include "controller/conn.hpp"
#include "controller/identity.hpp"
#include "controller/session.hpp"
#include "platform/startup.hpp"
#include "textfmt/tabwriter.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::corvane {

namespace {

constexpr auto kListTimeout = std::chrono::seconds(20);

int failWith(const Error& e) {
    std::fprintf(stderr, "corvane: %s\n", textfmt::visible(e.text()).c_str());
    return 255;
}

}  // namespace

std::string shorten(std::string_view id) {
    if (auto dash = id.find('-'); dash != std::string_view::npos && dash > 0)
        return std::string(id.substr(0, dash));
    return std::string(id.substr(0, 8));
}

std::string whose(const controller::PTYInfo& pty, std::string_view owner) {
    if (pty.ClientID.empty()) return "unknown";
    if (pty.ClientID == owner) return "yours";
    return "other:" + textfmt::visible(shorten(pty.ClientID));
}

std::string ptyTable(const std::vector<controller::PTYInfo>& ptys, std::string_view owner) {
    textfmt::TabWriter tw({.minWidth = 0, .padding = 2, .padChar = ' '});
    tw.write("PTY\tSTATE\tWHOSE\tDIRECTORY\n");
    // Every cell but the number is the Agent's text: a tab or a line break in
    // it would forge cells and rows, an escape sequence would reach the terminal.
    for (const auto& p : ptys)
        tw.write(std::to_string(p.ID) + "\t" + textfmt::visible(p.State) + "\t" + whose(p, owner) +
                 "\t" + textfmt::visible(p.CWD) + "\n");
    return tw.flush();
}

int list(async::Token token, options opts) {
    // What passes through reaches the user as the bytes it is.
    platform::BinaryOutput binary;
    auto identity = controller::clientIdentity();
    if (!identity) return failWith(identity.error());

    async::CancelSource bounded(token, kListTimeout);
    controller::Options dial{opts.server,   opts.code,   *identity,        opts.nickname,
                             opts.insecure, opts.caFile, opts.fingerprint, {"pty"}};
    auto conn = controller::Conn::Dial(bounded.token(), nullptr, dial);
    if (!conn) return failWith(conn.error());

    auto session = std::make_shared<controller::Session>(*conn, identity->Owner);
    // The listing also ends when the receive loop does: a reply can no longer come.
    async::CancelSource listing(bounded.token());
    async::Channel<Error> served(1);
    std::thread serving([&listing, &served, c = *conn, session] {
        served.trySend(c->Serve(listing.token(),
                                [&session](const protocol::Message& m) { session->Handle(m); }));
        listing.cancel();
    });
    auto finish = [&](int code) {
        session->Detach();
        (*conn)->Close();
        serving.join();
        return code;
    };

    auto ptys = session->List(listing.token());
    if (!ptys) {
        // The 20-second limit, or why the connection ended, says more than
        // the cancellation of the listing they caused.
        if (bounded.token().done()) return finish(failWith(async::tokenError(bounded.token())));
        if (auto why = served.tryReceive()) return finish(failWith(*why));
        return finish(failWith(ptys.error()));
    }

    const auto& paired = (*conn)->Paired();
    const std::string machine = textfmt::visible(paired.MachineID);
    if (auto [offline, why] = (*conn)->AgentOffline(); offline)
        std::fprintf(stderr, "corvane: %s is offline (%s); this list may be stale\n",
                     machine.c_str(), textfmt::visible(why).c_str());
    if (ptys->empty()) {
        std::printf("%s (%s) has no terminals open\n", machine.c_str(),
                    textfmt::visible(paired.OS).c_str());
    } else {
        std::string table = ptyTable(*ptys, identity->Owner);
        std::fwrite(table.data(), 1, table.size(), stdout);
    }
    std::fflush(stdout);
    return finish(0);
}

}  // namespace corv::corvane
