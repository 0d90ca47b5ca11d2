#include "corvsync.hpp"

#include <array>
#include <iostream>

#include "buildinfo/buildinfo.hpp"
#include "flags/flags.hpp"
#include "ipc/pipenames.hpp"
#include "platform/platform.hpp"

namespace corv::corvsync {

namespace {

constexpr std::string_view kTool = "corvsync";

// Refusals: the request was understood and turned down.
constexpr std::array<std::string_view, 7> kRefusedCodes = {"busy",
                                                           "unsupported",
                                                           "delete_refused",
                                                           "not_a_directory",
                                                           "too_many_entries",
                                                           "path_outside_root",
                                                           "permission_denied"};

// The repeatable exclude flag: each occurrence adds one pattern.
class Patterns : public flags::Value {
  public:
    explicit Patterns(std::vector<std::string>& list) : list_(list) {}
    std::string String() const override {
        std::string out;
        for (const auto& p : list_)
            out += (out.empty() ? "" : ",") + p;
        return out;
    }
    Status Set(const std::string& text) override {
        if (text.empty()) return fail("empty --exclude pattern");
        list_.push_back(text);
        return {};
    }

  private:
    std::vector<std::string>& list_;
};

// The string elements of an array member, in order.
std::vector<std::string> strings(const protocol::Message& m, std::string_view key) {
    std::vector<std::string> out;
    const auto* v = m.find(key);
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

void printPlan(const protocol::Message& m, localtool::Streams s) {
    const auto transfers = strings(m, "planned_transfers");
    const auto deletes = strings(m, "planned_deletes");
    for (const auto& p : transfers)
        s.out << "transfer " << p << "\n";
    for (const auto& p : deletes)
        s.out << "delete " << p << "\n";
    for (const auto& p : strings(m, "conflicts"))
        s.out << "conflict " << p << "\n";
    s.out << std::flush;
    s.err << kTool << ": dry run: " << transfers.size() << " to transfer, " << deletes.size()
          << " to delete, " << localtool::count(m, "files_skipped") << " unchanged, "
          << localtool::count(m, "dirs_created") << " dirs\n"
          << std::flush;
}

}  // namespace

Invocation parse(std::string_view program, const std::vector<std::string>& arguments,
                 localtool::Streams s) {
    flags::FlagSet fs(std::string(program), flags::ErrorHandling::ContinueOnError);
    fs.SetOutput(&s.err);
    bool del = false, checksum = false, dryRun = false, version = false;
    int64_t timeoutMs = 0;
    std::string socket;
    std::vector<std::string> excludes;
    fs.BoolVar(del, "delete", false,
               "remove destination entries that no longer exist at the source");
    fs.BoolVar(checksum, "checksum", false, "compare by SHA-256 instead of size+mtime");
    fs.BoolVar(dryRun, "dry-run", false, "print the plan without transferring or deleting");
    fs.Int64Var(timeoutMs, "timeout-ms", 300000, "whole-session timeout in milliseconds");
    fs.StringVar(socket, "socket", ipc::DefaultPath(),
                 "Corvane endpoint named pipe (\\\\.\\pipe\\...)");
    fs.Var(std::make_shared<Patterns>(excludes), "exclude", "exclude pattern (repeatable)");
    fs.BoolVar(version, "version", false, "print build identity and exit");
    if (auto ok = fs.Parse(arguments); !ok) return {.exitNow = ok.error().is(flags::kHelp) ? 0 : 2};
    if (version) {
        s.out << buildinfo::Full() << "\n" << std::flush;
        return {.exitNow = 0};
    }
    auto ops =
        localtool::operands(kTool, "source and destination directories required", fs.Args(), s.err);
    if (!ops) return {.exitNow = ops.error()};
    protocol::Value request = {{"op", "sync_dir"},
                               {"type", "sync_start"},
                               {"delete", del},
                               {"checksum", checksum},
                               {"dry_run", dryRun},
                               {"timeout_ms", timeoutMs},
                               {"target_id", ops->far.target},
                               {"direction", ops->pull ? "pull" : "push"},
                               {"path", ops->far.path},
                               {"local_path", ops->local}};
    if (!excludes.empty()) request["exclude"] = excludes;
    return {.socket = socket, .request = std::move(request)};
}

int exitCodeFor(std::string_view code) {
    if (code == "timeout" || code == "stream_timeout") return localtool::kExitTimedOut;
    for (std::string_view refused : kRefusedCodes)
        if (code == refused) return localtool::kExitRefused;
    return localtool::kExitFailed;
}

int sync(const std::string& socket, const protocol::Value& request, localtool::Streams s,
         const async::Token& interrupt) {
    auto req = localtool::Request::start(kTool, socket, request, s.err);
    if (!req) return localtool::kExitFailed;
    req->cancelOn(interrupt, {{"type", "sync_cancel"}});
    const auto* dry = protocol::field(request, "dry_run");
    const bool dryRun = dry != nullptr && dry->is_boolean() && dry->get<bool>();
    localtool::ProgressThrottle throttle;
    return req->relay([&](const protocol::Message& m) -> std::optional<int> {
        std::string_view type = m.type();
        if (type == "sync_progress") {
            const int64_t done = localtool::count(m, "files_done"),
                          total = localtool::count(m, "files_total");
            if (!throttle.shouldPrint(localtool::ProgressThrottle::Clock::now(),
                                      total > 0 && done == total))
                return std::nullopt;
            s.err << kTool << "[" << m.getText("phase") << "]: " << done << "/" << total
                  << " files, " << localtool::count(m, "bytes_done") << " bytes "
                  << m.getText("current") << "\n"
                  << std::flush;
        } else if (type == "sync_complete") {
            if (dryRun) {
                printPlan(m, s);
                return 0;
            }
            s.err << kTool << ": sent " << localtool::count(m, "files_sent") << ", skipped "
                  << localtool::count(m, "files_skipped") << ", failed "
                  << localtool::count(m, "files_failed") << ", deleted "
                  << localtool::count(m, "files_deleted") << ", dirs "
                  << localtool::count(m, "dirs_created") << ", "
                  << localtool::count(m, "bytes_sent") << " bytes\n"
                  << std::flush;
            if (req->interrupted()) return localtool::kExitInterrupted;
            return localtool::count(m, "files_failed") > 0 ? 1 : 0;
        } else if (type == "sync_error") {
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
    return localtool::launch(inv, s, sync);
}

}  // namespace corv::corvsync
