#include "controller/conn.hpp"

#include "async/event.hpp"
#include "async/taskset.hpp"

namespace corv::controller {

using protocol::Message;
using protocol::Value;

Result<controller::Paired> pair(Wire& wire, const Options& options) {
    Message req("pair", {{"code", options.PairCode},
                         {"proto_ver", kProtoVersion},
                         {"app_ver", kAppVersion},
                         {"client_id", options.Identity.Seat}});
    if (!options.Nickname.empty()) req.set("nickname", options.Nickname);
    if (!options.Capabilities.empty()) req.set("capabilities", options.Capabilities);
    if (auto sent = wire.Send(req); !sent) return fail(sent.error());

    for (;;) {
        auto m = wire.Receive();
        if (!m) return fail(m.error());
        std::string_view type = m->type();
        if (type == "paired") {
            return controller::Paired{m->getString("code"), m->getString("home_dir"),
                                      m->getString("os"), m->getString("machine_id")};
        }
        if (type == "kicked") return fail(kicked(m->getString("reason")));
        if (type == "controller_list") {
            SessionFullError full{m->getInt("limit"), m->getInt("current"), {}};
            if (const Value* list = m->find("controllers"); list && list->is_array()) {
                for (const Value& c : *list) {
                    if (!c.is_object()) continue;
                    full.Controllers.push_back(
                        {protocol::asString(c, "id"), protocol::asString(c, "nickname")});
                }
            }
            return fail(sessionFull(std::move(full)));
        }
        if (type == "error") {
            std::string msg = m->getString("msg");
            if (msg == "invalid code") return fail(kNoSession);
            if (msg == "version_mismatch") return fail(kVersionRefused);
            return fail("the Relay refused the pair request: " + msg);
        }
        // Anything else before the answer (a stray pong, say) is not ours yet.
    }
}

Conn::Conn(std::unique_ptr<Wire> wire, controller::Paired paired, NowFn now)
    : wire_(std::move(wire)), paired_(std::move(paired)), rtt_(std::move(now)) {}

Result<std::shared_ptr<Conn>> Conn::Dial(const async::Token& token, const Dialer& dialer,
                                         const Options& options, NowFn now) {
    auto wire = dialer ? dialer(token, options) : DialTransport(token, options);
    if (!wire) return fail(wire.error());
    Result<controller::Paired> paired = [&] {
        // A Relay that never answers must not hold a cancelled command for
        // the whole read deadline: closing the wire ends the wait at once.
        auto closeOnCancel = token.onCancel([w = wire->get()] { w->Close(); });
        return pair(**wire, options);
    }();
    // A wire closed by the token just after the answer came is no use either.
    if (!paired || token.done()) {
        (*wire)->Close();
        if (token.done()) return fail(async::tokenError(token));
        return fail(paired.error());
    }
    return std::make_shared<Conn>(std::move(*wire), std::move(*paired), std::move(now));
}

Status Conn::Send(const Message& m) {
    std::lock_guard lock(sendMu_);
    return wire_->Send(m);
}

Result<StreamPtr> Conn::OpenStream(const async::Token& token) {
    return wire_->OpenStream(token);
}

Status Conn::SetDataHandler(DataHandler handler) {
    return wire_->SetDataHandler(std::move(handler));
}

void Conn::Close() {
    wire_->Close();
}

std::pair<bool, std::string> Conn::AgentOffline() const {
    std::shared_lock lock(offlineMu_);
    return {offline_, offlineWhy_};
}

Error Conn::Serve(const async::Token& token, const MessageHandler& handler) {
    async::CancelSource scope(token);
    async::Token live = scope.token();
    async::TaskSet tasks;

    tasks.go([this, live] {
        while (!live.waitFor(heartbeatEvery_)) {
            for (const Message& probe : rtt_.latencyProbes()) {
                if (!Send(probe)) return;
            }
        }
    });
    // Closing the wire is what makes a blocked Receive return.
    tasks.go([this, live] {
        live.wait();
        wire_->Close();
    });

    Error result("connection ended");
    for (;;) {
        auto m = wire_->Receive();
        if (!m) {
            result = token.done() ? async::tokenError(token) : m.error();
            break;
        }
        std::string_view type = m->type();
        if (type == "kicked") {
            result = kicked(m->getString("reason"));
            break;
        }
        if (type == "e2e_pong" || type == "latency_pong") {
            rtt_.receiveRTT(*m);
            continue;
        }
        if (type == "agent_online" || type == "agent_offline") {
            bool offline = type == "agent_offline";
            {
                std::unique_lock lock(offlineMu_);
                offline_ = offline;
                offlineWhy_ = offline ? m->getString("reason") : "";
            }
            rtt_.resetAgentRTT(offline);
        }
        if (handler) handler(*m);
    }
    scope.cancel();
    tasks.join();
    return result;
}

}  // namespace corv::controller
