#pragma once
// Runs a program as a child process with an exact environment and collects
// what it writes, bounded in time.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corv::testsupport {

struct ChildResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timedOut = false;
};

// `argv` starts with the program name; standard input is /dev/null.
// `started`, when given, learns the child's process id as soon as it runs,
// so that another thread of the test can signal it.
ChildResult runChild(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     const std::function<void(int pid)>& started = {});

}  // namespace corv::testsupport
