#include "corvexec.hpp"

int main(int argc, char** argv) {
    return corv::corvexec::run(std::vector<std::string>(argv, argv + argc));
}
