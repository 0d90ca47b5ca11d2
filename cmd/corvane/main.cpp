#include "commands.hpp"

int main(int argc, char** argv) {
    return corv::corvane::run(std::vector<std::string>(argv, argv + argc));
}
