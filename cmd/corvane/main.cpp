#include "commands.hpp"
#include "platform/startup.hpp"

int main(int argc, char** argv) {
    return corv::corvane::run(corv::platform::arguments(argc, argv));
}
