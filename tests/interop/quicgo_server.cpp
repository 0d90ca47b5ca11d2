#include "quicgo_server.hpp"

namespace corv::interop {

using namespace std::chrono_literals;

Result<std::unique_ptr<QuicGoServer>> QuicGoServer::Start(const std::vector<std::string>& prefix,
                                                          const std::string& listen,
                                                          const std::string& certFile,
                                                          const std::string& keyFile,
                                                          const std::vector<std::string>& flags) {
    platform::ProcessSpec spec;
    spec.argv = prefix;
    for (const auto& a : std::vector<std::string>{QUICGO_RELAY_BINARY, "-listen", listen, "-cert",
                                                  certFile, "-key", keyFile})
        spec.argv.push_back(a);
    spec.argv.insert(spec.argv.end(), flags.begin(), flags.end());
    spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto process = platform::Process::start(spec);
    if (!process) return fail(process.error());
    std::unique_ptr<QuicGoServer> server(new QuicGoServer(std::move(*process)));
    for (auto which : {platform::ProcessOutput::Stdout, platform::ProcessOutput::Stderr}) {
        auto started = server->tasks_.start(
            [s = server.get(), which](const async::Token& t) { s->read(which, t); });
        if (!started) return fail(started.error());
    }
    auto listening = server->waitEvent("listening", 20s);
    if (!listening)
        return fail(Error::annotate("quic-go relay: " + server->log(), listening.error()));
    server->address_ = protocol::asString(*listening, "addr");
    return server;
}

QuicGoServer::QuicGoServer(platform::Process process) : process_(std::move(process)) {}

QuicGoServer::~QuicGoServer() {
    (void)process_.kill();
    tasks_.close();
}

void QuicGoServer::read(platform::ProcessOutput which, const async::Token& token) {
    std::string pending;
    char buf[4096];
    for (;;) {
        auto n = process_.read(which, buf, token);
        if (!n || *n == 0) break;
        {
            std::lock_guard lock(mu_);
            log_.append(buf, *n);
        }
        if (which != platform::ProcessOutput::Stdout) continue;
        pending.append(buf, *n);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            auto event = protocol::Value::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (!event.is_discarded() && !events_.send(std::move(event), token)) return;
        }
    }
    if (which == platform::ProcessOutput::Stdout) events_.close();
}

Result<protocol::Value> QuicGoServer::waitEvent(
    std::string_view kind, std::chrono::seconds timeout,
    const std::function<bool(const protocol::Value&)>& match) {
    async::CancelSource bound(async::Token{}, timeout);
    for (;;) {
        auto event = events_.receive(bound.token());
        if (!event) {
            return fail(Error::annotate("no \"" + std::string(kind) + "\" event", event.error()));
        }
        if (protocol::asString(*event, "event") == kind && (!match || match(*event))) return event;
    }
}

std::string QuicGoServer::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

}  // namespace corv::interop
