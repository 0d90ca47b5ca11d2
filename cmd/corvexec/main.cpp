#include "corvexec.hpp"
#include "platform/startup.hpp"

int main(int argc, char** argv) {
    return corv::corvexec::run(corv::platform::arguments(argc, argv));
}
