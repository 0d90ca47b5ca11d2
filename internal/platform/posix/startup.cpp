#include "platform/startup.hpp"

namespace corv::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// POSIX streams never translate line ends and the terminal takes the bytes.
BinaryOutput::BinaryOutput() = default;
BinaryOutput::~BinaryOutput() = default;

}  // namespace corv::platform
