#include "corvcp.hpp"
#include "platform/startup.hpp"

int main(int argc, char** argv) {
    return corv::corvcp::run(corv::platform::arguments(argc, argv));
}
