#include "corvexec.hpp"

#include <iostream>
#include <map>

#include "buildinfo/buildinfo.hpp"
#include "crypto/crypto.hpp"
#include "flags/flags.hpp"
#include "ipc/pipenames.hpp"
#include "platform/platform.hpp"
#include "platform/startup.hpp"

namespace corv::corvexec {

namespace {

constexpr std::string_view kTool = "corvexec";

void printFields(std::ostream& err, const protocol::Message& m, std::string_view a,
                 std::string_view b) {
    err << kTool << ": " << m.getText(a) << " " << m.getText(b) << "\n" << std::flush;
}

}  // namespace

Invocation parse(const std::vector<std::string>& arguments, localtool::Streams s) {
    flags::FlagSet fs(std::string(kTool), flags::ErrorHandling::ContinueOnError);
    fs.SetOutput(&s.err);
    bool version = false;
    std::string target, socket, cwd;
    int64_t timeoutMs = 0;
    std::map<std::string, std::string> env;
    fs.BoolVar(version, "version", false, "print build identity and exit");
    fs.StringVar(target, "target", "", "persistent target id");
    fs.StringVar(socket, "socket", ipc::DefaultPath(),
                 "Corvane endpoint named pipe (\\\\.\\pipe\\...)");
    fs.StringVar(cwd, "cwd", "", "remote absolute cwd");
    fs.Int64Var(timeoutMs, "timeout-ms", 300000, "remote timeout in milliseconds");
    fs.Func("env", "environment override KEY=VALUE (repeatable)",
            [&env](const std::string& v) -> Status {
                auto eq = v.find('=');
                if (eq == std::string::npos || eq == 0) return fail("expected KEY=VALUE");
                env[v.substr(0, eq)] = v.substr(eq + 1);
                return {};
            });
    if (!fs.Parse(arguments)) return {.exitNow = localtool::kExitFailed};
    if (version) {
        s.out << buildinfo::Full() << "\n" << std::flush;
        return {.exitNow = 0};
    }
    std::vector<std::string> argv = fs.Args();
    // "corvexec -target m1 -- -- cmd": the parser took the first "--".
    if (!argv.empty() && argv.front() == "--") argv.erase(argv.begin());
    if (target.empty() || argv.empty()) {
        s.err << kTool << ": --target and a command after -- are required\n" << std::flush;
        return {.exitNow = localtool::kExitFailed};
    }
    protocol::Value request = {{"target_id", target}, {"argv", argv}, {"timeout_ms", timeoutMs}};
    if (!cwd.empty()) request["cwd"] = cwd;
    if (!env.empty()) request["env"] = env;
    return {.socket = socket, .request = std::move(request)};
}

int exitCodeOf(const protocol::Message& exit) {
    auto isTrue = [&](std::string_view key) {
        const protocol::Value* v = exit.find(key);
        return v != nullptr && v->is_boolean() && v->get<bool>();
    };
    if (isTrue("timed_out")) return localtool::kExitTimedOut;
    if (isTrue("cancelled")) return localtool::kExitInterrupted;
    if (auto code = localtool::number(exit.find("exit_code"))) {
        // A process status holds one byte: a status outside it would wrap, and
        // 256 would read as success. Such a status is a failure.
        return *code >= 0 && *code <= 255 ? static_cast<int>(*code) : 1;
    }
    return localtool::kExitNoStatus;
}

int execute(const std::string& socket, const protocol::Value& request, localtool::Streams s,
            const async::Token& interrupt) {
    auto req = localtool::Request::start(kTool, socket, request, s.err);
    if (!req) return localtool::kExitFailed;
    req->cancelOn(interrupt, {{"type", "exec_cancel"}, {"signal", "TERM"}});
    return req->relay([&](const protocol::Message& m) -> std::optional<int> {
        std::string_view type = m.type();
        if (type == "exec_output") {
            auto data = crypto::base64Decode(m.getText("data"));
            if (!data) return localtool::kExitFailed;
            std::ostream& to = m.getText("stream") == "stderr" ? s.err : s.out;
            to.write(reinterpret_cast<const char*>(data->data()),
                     static_cast<std::streamsize>(data->size()));
            to.flush();
        } else if (type == "exec_rejected") {
            printFields(s.err, m, "reason", "message");
            return localtool::kExitRefused;
        } else if (type == "exec_error") {
            printFields(s.err, m, "code", "message");
            return localtool::kExitFailed;
        } else if (type == "exec_exit") {
            return exitCodeOf(m);
        }
        return std::nullopt;
    });
}

int run(const std::vector<std::string>& arguments) {
    // What passes through reaches the user as the bytes it is.
    platform::BinaryOutput binary;
    localtool::Streams s{std::cout, std::cerr};
    std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    Invocation inv = parse(rest, s);
    return localtool::launch(inv, s, execute);
}

}  // namespace corv::corvexec
