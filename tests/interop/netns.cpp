#include "netns.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string_view>

#include "child.hpp"

namespace corv::interop {

namespace {

constexpr std::string_view kPrefix = "corv-ia-";

// Runs `ip ARGS`; its error output becomes the error.
Status ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::runChild(ipProgram(), argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                   std::chrono::seconds(10));
    if (r.exitCode == 0) return {};
    std::string cmd;
    for (const auto& a : argv)
        cmd += (cmd.empty() ? "" : " ") + a;
    return fail(cmd + ": " + (r.timedOut ? std::string("timed out") : r.err));
}

// Removes the namespaces that runs killed before their clean-up left
// behind: those whose process is gone.
void removeStale() {
    auto r =
        testsupport::runChild(ipProgram(), {"ip", "netns", "list"},
                              {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, std::chrono::seconds(10));
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find(' '));
        if (!name.starts_with(kPrefix)) continue;
        const std::string pid =
            name.substr(kPrefix.size(), name.find('-', kPrefix.size()) - kPrefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) {
            (void)ip({"netns", "del", name});
        }
    }
}

}  // namespace

std::string ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

Result<std::unique_ptr<VethPair>> VethPair::Make() {
    if (ipProgram().empty()) return fail("no ip program (iproute2)");
    removeStale();
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // The link is made inside the fresh namespaces, so its names need not
    // differ from other runs'; interface names have at most 15 bytes.
    const std::string link = "corv";
    const std::string base = std::string(kPrefix) + tag;
    std::unique_ptr<VethPair> pair(new VethPair(base + "-srv", base + "-cli"));
    const std::string va = link + "s", vb = link + "c";
    struct End {
        const std::string& ns;
        const std::string& dev;
        const char* address;
    };
    for (const auto& ns : {pair->server_, pair->client_}) {
        if (auto s = ip({"netns", "add", ns}); !s) return fail(s.error());
        pair->made_.push_back(ns);
    }
    if (auto s = ip({"link", "add", va, "netns", pair->server_, "mtu", "1500", "type", "veth",
                     "peer", "name", vb, "netns", pair->client_, "mtu", "1500"});
        !s) {
        return fail(s.error());
    }
    for (const End& e :
         {End{pair->server_, va, kServerAddress}, End{pair->client_, vb, kClientAddress}}) {
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"-n", e.ns, "addr", "add", std::string(e.address) + "/24", "dev", e.dev},
                 {"-n", e.ns, "link", "set", e.dev, "up"},
                 {"-n", e.ns, "link", "set", "lo", "up"},
             }) {
            if (auto s = ip(args); !s) return fail(s.error());
        }
    }
    return pair;
}

VethPair::~VethPair() {
    // Removing a namespace removes its end of the link, and so the link.
    for (const auto& ns : made_) {
        if (auto s = ip({"netns", "del", ns}); !s) ADD_FAILURE() << s.error().text();
    }
}

std::vector<std::string> VethPair::in(const std::string& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> out{ipProgram(), "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace corv::interop
