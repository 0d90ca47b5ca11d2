// Commands whose sessions are not built yet: they refuse to run rather than
// pretend to connect.

#include <cstdio>

#include "commands.hpp"

namespace corv::corvane {

namespace {

int notAvailable(const char* command) {
    std::fprintf(stderr, "corvane: %s is not available yet\n", command);
    return 255;
}

}  // namespace

int share(const std::vector<std::string>&) {
    return notAvailable("share");
}

}  // namespace corv::corvane
