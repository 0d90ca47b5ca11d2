#include "netns.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "child.hpp"

namespace corv::interop {

namespace {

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

}  // namespace

std::string ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

Result<std::unique_ptr<VethPair>> VethPair::Make() {
    if (ipProgram().empty()) return fail("no ip program (iproute2)");
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Interface names have at most 15 bytes.
    const std::string link = "cia" + tag.substr(0, 10);
    std::unique_ptr<VethPair> pair(
        new VethPair("corv-ia-" + tag + "-srv", "corv-ia-" + tag + "-cli"));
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
    std::vector<std::string> out{"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace corv::interop
