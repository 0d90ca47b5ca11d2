#pragma once
// What a program does once as it starts: take its arguments in UTF-8 and
// make its standard streams carry bytes as they are.

#include <string>
#include <vector>

namespace corv::platform {

// The program's arguments in UTF-8, the program's name first. POSIX passes
// `argv` on as it is; Win32 reads the command line in UTF-16
// (GetCommandLineW, CommandLineToArgvW), because `argv` there is in the ANSI
// code page and loses what that page cannot spell.
std::vector<std::string> arguments(int argc, char** argv);

// For as long as the object lives, standard output and standard error pass
// bytes through untouched: on Win32 in binary mode (no line-end translation),
// and a console among them shows them as UTF-8. Destroying it gives the
// console back its code page. Nothing to do on POSIX.
class BinaryOutput {
  public:
    BinaryOutput();
    ~BinaryOutput();
    BinaryOutput(const BinaryOutput&) = delete;
    BinaryOutput& operator=(const BinaryOutput&) = delete;

  private:
    unsigned savedCodePage_ = 0;
};

}  // namespace corv::platform
