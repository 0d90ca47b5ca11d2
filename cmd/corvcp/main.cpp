#include "corvcp.hpp"

int main(int argc, char** argv) {
    return corv::corvcp::run(std::vector<std::string>(argv, argv + argc));
}
