#include "corvsync.hpp"
#include "platform/startup.hpp"

int main(int argc, char** argv) {
    return corv::corvsync::run(corv::platform::arguments(argc, argv));
}
