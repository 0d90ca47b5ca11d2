#include "corvcp.hpp"

#include <array>
#include <cstdio>
#include <iostream>

#include "buildinfo/buildinfo.hpp"
#include "flags/flags.hpp"
#include "ipc/pipenames.hpp"
#include "platform/platform.hpp"

namespace corv::corvcp {

namespace {

constexpr std::string_view kTool = "corvcp";

// Refusals: the request was understood and turned down, or the file was not
// what it should have been.
constexpr std::array<std::string_view, 10> kRefusedCodes = {"busy",
                                                            "cancelled",
                                                            "too_large",
                                                            "size_mismatch",
                                                            "already_exists",
                                                            "source_changed",
                                                            "invalid_request",
                                                            "sha256_mismatch",
                                                            "path_outside_root",
                                                            "permission_denied"};

}  // namespace

Invocation parse(std::string_view program, const std::vector<std::string>& arguments,
                 localtool::Streams s) {
    flags::FlagSet fs(std::string(program), flags::ErrorHandling::ContinueOnError);
    fs.SetOutput(&s.err);
    bool overwrite = false, version = false;
    int64_t timeoutMs = 0;
    std::string socket;
    fs.BoolVar(overwrite, "overwrite", false, "replace an existing destination");
    fs.Int64Var(timeoutMs, "timeout-ms", 300000, "transfer timeout in milliseconds");
    fs.StringVar(socket, "socket", ipc::DefaultPath(),
                 "Corvane endpoint named pipe (\\\\.\\pipe\\...)");
    fs.BoolVar(version, "version", false, "print build identity and exit");
    if (auto ok = fs.Parse(arguments); !ok) return {.exitNow = ok.error().is(flags::kHelp) ? 0 : 2};
    if (version) {
        s.out << buildinfo::Full() << "\n" << std::flush;
        return {.exitNow = 0};
    }
    auto ops = localtool::operands(kTool, "source and destination required", fs.Args(), s.err);
    if (!ops) return {.exitNow = ops.error()};
    protocol::Value request = {{"op", "file_copy"},
                               {"type", "file_offer"},
                               {"overwrite", overwrite},
                               {"timeout_ms", timeoutMs},
                               {"target_id", ops->far.target},
                               {"path", ops->far.path},
                               {"direction", ops->pull ? "pull" : "push"},
                               {"local_path", ops->local}};
    return {.socket = socket, .request = std::move(request)};
}

int exitCodeFor(std::string_view code) {
    if (code == "stream_timeout") return localtool::kExitTimedOut;
    for (std::string_view refused : kRefusedCodes)
        if (code == refused) return localtool::kExitRefused;
    return localtool::kExitFailed;
}

int copy(const std::string& socket, const protocol::Value& request, localtool::Streams s,
         const async::Token& interrupt) {
    auto req = localtool::Request::start(kTool, socket, request, s.err);
    if (!req) return localtool::kExitFailed;
    req->cancelOn(interrupt, {{"type", "file_cancel"}});
    localtool::ProgressThrottle throttle;
    return req->relay([&](const protocol::Message& m) -> std::optional<int> {
        std::string_view type = m.type();
        if (type == "file_progress") {
            int64_t bytes = localtool::count(m, "bytes"), total = localtool::count(m, "total");
            if (!throttle.shouldPrint(localtool::ProgressThrottle::Clock::now(), bytes == total))
                return std::nullopt;
            double percent = total <= 0
                                 ? 100.0
                                 : static_cast<double>(bytes) * 100.0 / static_cast<double>(total);
            char pct[64];
            std::snprintf(pct, sizeof pct, "%.1f", percent);
            s.err << kTool << "[" << m.getString("request_id") << "]: " << bytes << "/" << total
                  << " bytes (" << pct << "%)\n"
                  << std::flush;
        } else if (type == "file_complete") {
            s.err << kTool << ": complete " << localtool::count(m, "size") << " bytes\n"
                  << std::flush;
            return req->interrupted() ? localtool::kExitInterrupted : 0;
        } else if (type == "file_error") {
            return localtool::errorLine(kTool, m, req->interrupted(), s.err,
                                        exitCodeFor(m.getText("code")));
        }
        return std::nullopt;
    });
}

int run(const std::vector<std::string>& arguments) {
    localtool::Streams s{std::cout, std::cerr};
    std::string program = arguments.empty() ? std::string(kTool) : arguments.front();
    std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    Invocation inv = parse(program, rest, s);
    return localtool::launch(inv, s, copy);
}

}  // namespace corv::corvcp
