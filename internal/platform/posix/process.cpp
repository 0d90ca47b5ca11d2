#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"

namespace corv::platform {

using posix::FD;

namespace {

// How long the destructor waits for a killed program before it gives up
// reaping it (only a process stuck in the kernel takes that long).
constexpr int kReapWaitMs = 5000;

bool executableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A descriptor numbered 3 or above, so that the child's dup2 onto 0, 1 and
// 2 cannot overwrite another of the descriptors it still has to place.
Result<FD> aboveStdio(FD fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return fail(systemError("fcntl", "", errno));
    return FD(moved);
}

struct Pipe {
    FD read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe2", "", errno));
    FD r(fds[0]), w(fds[1]);
    auto rr = aboveStdio(std::move(r));
    if (!rr) return fail(rr.error());
    auto ww = aboveStdio(std::move(w));
    if (!ww) return fail(ww.error());
    return Pipe{std::move(*rr), std::move(*ww)};
}

Result<FD> makeWake() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(systemError("eventfd", "", errno));
    return FD(fd);
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits until `fd` is readable (or hung up) or the token ends. `wake` is the
// eventfd of this call site: the token's end writes it. A count left by an
// earlier call's token is drained and the wait goes on.
Status waitReadable(int fd, int wake, const async::Token& token) {
    if (token.done()) return fail(async::tokenError(token));
    auto reg = token.onCancel([wake] {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("poll", "", errno));
        }
        if (fds[1].revents != 0) {
            uint64_t count;
            (void)!::read(wake, &count, sizeof count);
            if (token.done()) return fail(async::tokenError(token));
        }
        if (fds[0].revents != 0) return {};
    }
}

// Sends `sig` to the group led by `pid`, and to `pid` itself in case it
// left the group. A group or process that is gone is no error.
Status signalGroup(pid_t pid, int sig, std::string_view op) {
    int groupErr = ::kill(-pid, sig) == 0 ? 0 : errno;
    if (groupErr != 0 && groupErr != ESRCH) return fail(systemError(op, "", groupErr));
    // The leader is not reaped before the object goes, so its pid is still
    // this program's; it only needs its own signal when it left the group.
    if (groupErr == ESRCH || sig == SIGKILL) {
        if (::kill(pid, sig) != 0 && errno != ESRCH) return fail(systemError(op, "", errno));
    }
    return {};
}

}  // namespace

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        out.emplace_back(*e);
    return out;
}

bool sameEnvName(std::string_view a, std::string_view b) {
    return a == b;
}

Result<std::string> lookPath(std::string_view name, std::string_view dir) {
    const std::string program(name);
    if (name.empty()) return fail(Error(kProgramNotFound, "start \"\": executable file not found"));
    if (name.find('/') != std::string_view::npos) return program;
    std::string path = getEnv("PATH");
    bool relativeHit = false;
    size_t from = 0;
    for (;;) {
        size_t colon = path.find(':', from);
        std::string elem =
            path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!elem.empty() && elem[0] == '/') {
            std::string candidate = elem + "/" + program;
            if (executableFile(candidate)) return candidate;
        } else if (!relativeHit) {
            std::string base = dir.empty() ? std::string(".") : std::string(dir);
            relativeHit = executableFile(base + "/" + (elem.empty() ? "." : elem) + "/" + program);
        }
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    if (relativeHit) {
        return fail(Error(kProgramInWorkingDir,
                          "start " + program + ": " + std::string(kProgramInWorkingDir.text)));
    }
    return fail(
        Error(kProgramNotFound, "start " + program + ": " + std::string(kProgramNotFound.text)));
}

struct Process::Impl {
    pid_t pid = -1;
    FD pidfd;
    FD out, err;
    // One eventfd per call site (each output, the wait) for token wake-ups.
    FD wakeOut, wakeErr, wakeWait;

    ~Impl() {
        if (pid <= 0) return;
        (void)signalGroup(pid, SIGKILL, "kill");
        pollfd p{pidfd.get(), POLLIN, 0};
        while (::poll(&p, 1, kReapWaitMs) < 0 && errno == EINTR) {
        }
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 &&
               errno == EINTR) {
        }
    }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const ProcessSpec& spec) {
    if (spec.argv.empty()) return fail("start: no program named");
    auto program = lookPath(spec.argv[0], spec.dir);
    if (!program) return fail(program.error());
    auto out = makePipe();
    if (!out) return fail(out.error());
    auto err = makePipe();
    if (!err) return fail(err.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
    // Nothing else of this process reaches the program, even a descriptor
    // some library opened without O_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal this process ignores (SIGPIPE) would stay ignored across exec.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    auto argv = cStrings(spec.argv);
    auto envp = cStrings(spec.env);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(systemError("start", *program, rc));

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->out = std::move(out->read);
    impl->err = std::move(err->read);
    // glibc 2.36 declares pidfd_open without C linkage; the system call is the same.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int e = errno;
        (void)signalGroup(pid, SIGKILL, "kill");
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        impl->pid = -1;
        return fail(systemError("pidfd_open", "", e));
    }
    impl->pidfd = FD(pidfd);
    for (FD* wake : {&impl->wakeOut, &impl->wakeErr, &impl->wakeWait}) {
        auto w = makeWake();
        if (!w) return fail(w.error());  // the Impl's destructor ends the program
        *wake = std::move(*w);
    }
    return Process(std::move(impl));
}

int64_t Process::pid() const {
    return impl_->pid;
}

Result<size_t> Process::read(ProcessOutput which, std::span<char> buf, const async::Token& token) {
    const bool isOut = which == ProcessOutput::Stdout;
    const int fd = isOut ? impl_->out.get() : impl_->err.get();
    const int wake = isOut ? impl_->wakeOut.get() : impl_->wakeErr.get();
    const char* name = isOut ? "stdout" : "stderr";
    for (;;) {
        if (auto st = waitReadable(fd, wake, token); !st) return fail(st.error());
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR && errno != EAGAIN) return fail(systemError("read", name, errno));
    }
}

Result<ExitStatus> Process::wait(const async::Token& token) {
    if (auto st = waitReadable(impl_->pidfd.get(), impl_->wakeWait.get(), token); !st)
        return fail(st.error());
    siginfo_t info{};
    // WNOWAIT leaves the program a zombie: its pid, and so its group's id,
    // cannot be handed to another process while this object may signal it.
    while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return fail(systemError("waitid", "", errno));
    }
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
        st.exited = true;
        st.code = info.si_status;
    } else {
        st.signal = info.si_status;
    }
    return st;
}

Status Process::interrupt() {
    return signalGroup(impl_->pid, SIGTERM, "interrupt");
}

Status Process::kill() {
    return signalGroup(impl_->pid, SIGKILL, "kill");
}

}  // namespace corv::platform
