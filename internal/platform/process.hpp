#pragma once
// Programs started for the remote tools: an argument vector, a working
// directory, an exact environment, standard input from the null device and
// both outputs on pipes, in a group of their own so that a stop reaches every
// process the program started. The POSIX implementation needs Linux 5.3 or
// later (pidfd_open).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::platform {

// A bare program name matched no file of the search path.
inline const Kind kProgramNotFound{"executable file not found in PATH"};
// A bare program name matched only through an empty or relative element of
// the search path, which would make the working directory decide what runs.
inline const Kind kProgramInWorkingDir{
    "executable file found only relative to the current directory"};

// What to start.
struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] names the program
    std::string dir;                // working directory; empty: this process's
    std::vector<std::string> env;   // "NAME=value" entries: the whole environment
};

// The two outputs of a started program.
enum class ProcessOutput { Stdout, Stderr };

// How a program ended.
struct ExitStatus {
    bool exited = false;  // it called exit: `code` holds its status
    int code = 0;         // Win32: the 32-bit exit code, read back as uint32_t
    int signal = 0;       // otherwise the signal that ended it (never on Win32)
};

// This process's environment as "NAME=value" entries, in its own order
// (environ; GetEnvironmentStringsW, without the hidden per-drive entries
// whose names begin with "=").
std::vector<std::string> environment();

// Whether two environment variable names are the same variable: exactly on
// POSIX, ignoring letter case on Win32.
bool sameEnvName(std::string_view a, std::string_view b);

// The file that a program name runs. A name with a separator is taken as it
// is (a relative one against `dir` at the start). A bare name is looked up
// in this process's PATH, skipping empty and relative elements, so that the
// working directory never decides what runs (Win32: the absolute PATH
// elements, each with the PATHEXT extensions, never the current directory,
// as NoDefaultCurrentDirectoryInExePath asks; a name that the working
// directory itself holds, where the system would look first, counts as
// kProgramInWorkingDir too). Win32: a name with a separator gets the first
// PATHEXT extension with which the file exists, unless it has one of them.
Result<std::string> lookPath(std::string_view name, std::string_view dir);

// A started program and the group of processes it leads.
//
// One thread at a time may read each output and one may wait; reads, waits,
// interrupt() and kill() may run at once on different threads.
// Destroying the object kills whatever is left of the group and reaps the
// program (Win32: terminates the job, whose handle is made with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
class Process {
  public:
    // Starts spec.argv through lookPath (posix_spawn with
    // POSIX_SPAWN_SETPGROUP, default signal handling and an empty signal
    // mask; every descriptor of this process is close-on-exec). Win32:
    // CreateProcessW with a command line quoted argument by argument by the
    // rules of CommandLineToArgvW, CREATE_NEW_PROCESS_GROUP |
    // CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, the environment sorted
    // by name as the system keeps it, and only the program's own three
    // handles inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST); then assigned
    // to a new job object before it resumes. The job has
    // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and no breakaway: a process that
    // left it would keep the output pipes open past kill(). Where no job can
    // be made or assigned, the program runs without one, and kill() and the
    // destructor end only the program itself. A batch file (.bat, .cmd),
    // which the system runs through cmd.exe, is named by the file found and
    // gets its arguments quoted for cmd.exe; one that holds a double quote, a
    // percent sign or a line break is refused, since cmd.exe would change it.
    static Result<Process> start(const ProcessSpec& spec);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    // The program's process id, which also names its group.
    int64_t pid() const;

    // Up to buf.size() bytes of one output; 0 once every writer has closed
    // it. Ends with the token's error when the token ends first (Win32:
    // ReadFile on an overlapped pipe, CancelIoEx on the token).
    Result<size_t> read(ProcessOutput which, std::span<char> buf, const async::Token& token);

    // Waits until the program itself has ended, or the token ends (poll on a
    // pidfd; WaitForSingleObject on the process handle). The program is not
    // reaped here, so its group can still be signalled safely.
    Result<ExitStatus> wait(const async::Token& token);

    // Asks every process of the group to stop: SIGTERM to the group (Win32:
    // GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) to the process group,
    // which reaches only programs on this process's console; without a
    // console it is an error, and only kill() stops the program).
    Status interrupt();
    // Ends every process of the group at once: SIGKILL to the group (Win32:
    // TerminateJobObject with exit code 1; without a job, TerminateProcess
    // with exit code 1). A program that has ended already is no error.
    Status kill();

  private:
    struct Impl;
    explicit Process(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corv::platform
