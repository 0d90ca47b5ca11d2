#include "corvsync.hpp"

int main(int argc, char** argv) {
    return corv::corvsync::run(std::vector<std::string>(argv, argv + argc));
}
