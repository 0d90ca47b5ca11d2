// The program's arguments and standard streams, the Win32 way.

#include "platform/startup.hpp"

// clang-format off
#include "platform/win32/win32.hpp"  // windows.h, which shellapi.h builds on
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace corv::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        out.push_back(win32::fromWide(wide[i]));
    ::LocalFree(wide);
    return out;
}

namespace {

bool isConsole(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

BinaryOutput::BinaryOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    // A process without a stream has no descriptor to switch.
    for (FILE* stream : {stdout, stderr}) {
        if (const int fd = ::_fileno(stream); fd >= 0) ::_setmode(fd, _O_BINARY);
    }
    // Raw bytes reach a console in its output code page: make that UTF-8.
    if (isConsole(STD_OUTPUT_HANDLE) || isConsole(STD_ERROR_HANDLE)) {
        const UINT page = ::GetConsoleOutputCP();
        if (page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) savedCodePage_ = page;
    }
}

BinaryOutput::~BinaryOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (savedCodePage_ != 0) ::SetConsoleOutputCP(savedCodePage_);
}

}  // namespace corv::platform
