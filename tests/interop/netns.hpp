#pragma once
// Two network namespaces of the test's own, joined by a veth pair with an
// MTU of 1500 on both ends: the server's host and the client's host, with
// a real Ethernet-sized path between them instead of loopback's 64 KiB one.
// Names carry the process id and a counter, so runs side by side never
// meet; everything is removed when the object goes, also after a failure.

#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace corv::interop {

// The `ip` program, or empty when there is none.
std::string ipProgram();

class VethPair {
  public:
    // The addresses of the two ends, each inside its own namespace.
    static constexpr const char* kServerAddress = "10.213.0.1";
    static constexpr const char* kClientAddress = "10.213.0.2";

    static Result<std::unique_ptr<VethPair>> Make();
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // The argument vector that runs `argv` inside the server's or the
    // client's namespace; its first element is the path of `ip`.
    std::vector<std::string> inServer(const std::vector<std::string>& argv) const {
        return in(server_, argv);
    }
    std::vector<std::string> inClient(const std::vector<std::string>& argv) const {
        return in(client_, argv);
    }

  private:
    VethPair(std::string server, std::string client)
        : server_(std::move(server)), client_(std::move(client)) {}
    static std::vector<std::string> in(const std::string& ns, const std::vector<std::string>& argv);

    std::string server_, client_;
    std::vector<std::string> made_;  // the namespaces to remove
};

}  // namespace corv::interop
