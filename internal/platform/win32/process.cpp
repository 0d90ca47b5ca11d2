// Programs started for the remote tools: CreateProcessW with only the child's
// own pipe ends inherited, contained in a job object, outputs read through
// overlapped named pipes.

#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <optional>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace corv::platform {

using win32::fromWide;
using win32::Handle;
using win32::lastError;
using win32::toWide;

namespace {

// How long the destructor waits for a killed program before it gives up
// (only a process stuck in the kernel takes that long).
constexpr DWORD kReapWaitMs = 5000;

std::optional<std::wstring> envW(const wchar_t* name) {
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring v(n, L'\0');
    n = ::GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

bool isSep(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// "C:\x", "C:/x" and "\\server\share": a path that names its own drive and
// root. "\x" and "C:x" depend on the current drive or its directory.
bool isAbsolute(std::wstring_view p) {
    if (p.size() >= 3 && p[1] == L':' && isSep(p[2])) return true;
    return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

std::wstring joinPath(std::wstring_view dir, std::wstring_view name) {
    std::wstring out(dir);
    if (!out.empty() && !isSep(out.back())) out += L'\\';
    out += name;
    return out;
}

std::wstring fullPath(const std::wstring& p) {
    DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) return p;
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
    out.resize(n);
    return out;
}

// Where a relative search path element points when the program starts in
// `dir`: "\x" on the drive of `dir`, "C:x" in that drive's current
// directory, anything else below `dir`.
std::wstring againstDir(const std::wstring& dir, const std::wstring& elem) {
    if (!elem.empty() && isSep(elem[0])) {
        return dir.size() >= 2 && dir[1] == L':' ? dir.substr(0, 2) + elem : fullPath(elem);
    }
    if (elem.size() >= 2 && elem[1] == L':') return fullPath(elem);
    return joinPath(dir, elem.empty() ? L"." : elem);
}

bool isFile(const std::wstring& path) {
    DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool equalFold(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The extension of the last path element, with its dot; empty without one.
std::wstring_view extensionOf(std::wstring_view path) {
    size_t base = path.find_last_of(L"\\/:");
    base = base == std::wstring_view::npos ? 0 : base + 1;
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring_view::npos || dot < base) return {};
    return path.substr(dot);
}

// The PATHEXT extensions, each with its dot, in their order.
std::vector<std::wstring> pathExts() {
    std::wstring list = envW(L"PATHEXT").value_or(L"");
    if (list.empty()) list = L".COM;.EXE;.BAT;.CMD";
    std::vector<std::wstring> out;
    size_t from = 0;
    for (;;) {
        size_t semi = list.find(L';', from);
        std::wstring e = list.substr(from, semi == std::wstring::npos ? semi : semi - from);
        if (!e.empty()) out.push_back(e[0] == L'.' ? e : L"." + e);
        if (semi == std::wstring::npos) break;
        from = semi + 1;
    }
    return out;
}

// The file that `name` names in `base` ("" for the name as it is): the name
// itself when its extension is one of PATHEXT, else the name with each
// extension in turn. Returns the name as found, without `base`.
std::optional<std::wstring> findIn(std::wstring_view base, const std::wstring& name,
                                   const std::vector<std::wstring>& exts) {
    auto full = [&](const std::wstring& n) { return base.empty() ? n : joinPath(base, n); };
    std::wstring_view ext = extensionOf(name);
    if (!ext.empty() && std::ranges::any_of(exts, [&](auto& e) { return equalFold(e, ext); }) &&
        isFile(full(name))) {
        return name;
    }
    for (const auto& e : exts) {
        if (isFile(full(name + e))) return name + e;
    }
    return std::nullopt;
}

// One argument in the form CommandLineToArgvW and the C runtime read back
// unchanged: quoted when it holds white space or a quote or is empty, with
// the backslashes before a quote (or before the closing quote) doubled.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') {
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

// A batch file's command line is read by cmd.exe, which knows no escape
// inside quotes and expands %NAME% even there: an argument holding a quote,
// a percent sign or a line break cannot reach the script unchanged, so it is
// refused. Quotes keep the rest (& | < > ^ and the like) literal.
Status appendBatchArg(std::wstring& line, std::wstring_view arg, size_t index,
                      std::string_view program) {
    if (arg.find_first_of(L"\"%\r\n") != std::wstring_view::npos) {
        return fail("start " + std::string(program) + ": argument " + std::to_string(index) +
                    " cannot be passed to a batch file unchanged");
    }
    if (!arg.empty() && arg.find_first_of(L" \t&|<>^(),;=!") == std::wstring_view::npos) {
        line += arg;
    } else {
        line += L'"';
        line += arg;
        line += L'"';
    }
    return {};
}

bool isBatch(std::wstring_view application) {
    auto ext = extensionOf(application);
    return equalFold(ext, L".bat") || equalFold(ext, L".cmd");
}

Result<std::wstring> commandLine(const std::vector<std::string>& argv, std::string_view program,
                                 const std::wstring& application) {
    const bool batch = isBatch(application);
    // cmd.exe looks the first word up again, in the working directory first,
    // so a batch file is named there by the file that was found.
    std::wstring first = batch ? application : toWide(argv[0]);
    // The first word is read up to the next quote, without escapes: a
    // program name cannot hold a quote (no file name can).
    if (first.find(L'"') != std::wstring::npos) {
        return fail("start " + std::string(program) + ": the program name contains a double quote");
    }
    std::wstring line;
    if (batch || first.empty() || first.find_first_of(L" \t") != std::wstring::npos) {
        line = L"\"" + first + L"\"";
    } else {
        line = first;
    }
    for (size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        if (!batch) {
            appendQuoted(line, toWide(argv[i]));
        } else if (auto st = appendBatchArg(line, toWide(argv[i]), i, program); !st) {
            return fail(st.error());
        }
    }
    return line;
}

// The environment block: each entry, sorted by name ignoring case as the
// system keeps its own, then an empty one.
Result<std::wstring> environmentBlock(const std::vector<std::string>& env,
                                      std::string_view program) {
    std::vector<std::wstring> entries;
    entries.reserve(env.size());
    for (const auto& e : env) {
        if (e.find('\0') != std::string::npos) {
            return fail("start " + std::string(program) +
                        ": an environment entry contains a zero byte");
        }
        entries.push_back(toWide(e));
    }
    auto name = [](const std::wstring& e) {
        // A name may begin with "=" (the hidden per-drive directories).
        size_t eq = e.find(L'=', 1);
        return std::wstring_view(e).substr(0, eq);
    };
    std::ranges::stable_sort(entries, [&](const std::wstring& a, const std::wstring& b) {
        auto na = name(a), nb = name(b);
        return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                      static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

struct Pipe {
    Handle read;   // overlapped, this process's own
    Handle write;  // inheritable, for the child
};

std::atomic<unsigned> pipeSerial{0};

// An anonymous pipe cannot be read overlapped, so this is a named pipe of
// one instance whose only client is opened here at once.
Result<Pipe> makePipe() {
    std::wstring name = L"\\\\.\\pipe\\corv-process-" + std::to_wstring(::GetCurrentProcessId()) +
                        L"-" + std::to_wstring(pipeSerial.fetch_add(1)) + L"-" +
                        std::to_wstring(::GetTickCount64());
    Handle r(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr));
    if (!r.valid()) return fail(lastError("CreateNamedPipe"));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle w(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!w.valid()) return fail(lastError("CreateFile", fromWide(name)));
    return Pipe{std::move(r), std::move(w)};
}

// Every writer has closed the pipe.
bool pipeEnded(DWORD e) {
    return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED;
}

Result<Handle> makeEvent(bool manualReset) {
    Handle e(::CreateEventW(nullptr, manualReset, FALSE, nullptr));
    if (!e.valid()) return fail(lastError("CreateEvent"));
    return e;
}

// Waits until `object` is signalled or the token ends. `wake` is the
// auto-reset event of this call site: the token's end sets it. A wake-up
// left by an earlier call's token is consumed and the wait goes on.
Status waitObject(HANDLE object, HANDLE wake, const async::Token& token) {
    if (token.done()) return fail(async::tokenError(token));
    auto reg = token.onCancel([wake] { ::SetEvent(wake); });
    const HANDLE both[2] = {object, wake};
    for (;;) {
        DWORD r = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) return {};
        if (r == WAIT_OBJECT_0 + 1) {
            if (token.done()) return fail(async::tokenError(token));
            continue;
        }
        return fail(lastError("WaitForMultipleObjects"));
    }
}

// A job whose processes all end when they are terminated together or when
// its last handle closes. No process may break away from it: one that did
// would keep the output pipes open past kill(). Null when the system gives
// none (a job that this process's own job forbids, or a system without
// jobs): the program then runs uncontained.
Handle containInJob(HANDLE process) {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return Handle();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) ||
        !::AssignProcessToJobObject(job.get(), process)) {
        return Handle();
    }
    return job;
}

struct AttributeList {
    std::vector<char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    }
    ~AttributeList() {
        if (!storage.empty()) ::DeleteProcThreadAttributeList(get());
    }
};

}  // namespace

std::vector<std::string> environment() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
        if (*e != L'=') out.push_back(fromWide(e));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

bool sameEnvName(std::string_view a, std::string_view b) {
    return equalFold(toWide(a), toWide(b));
}

Result<std::string> lookPath(std::string_view name, std::string_view dir) {
    const std::string program(name);
    if (name.empty()) return fail(Error(kProgramNotFound, "start \"\": executable file not found"));
    const std::wstring wname = toWide(name);
    const auto exts = pathExts();
    if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
        // Taken as it is, with a PATHEXT extension added where the file has
        // one; a relative name is looked for where the program will start.
        std::wstring base = isAbsolute(wname) || dir.empty() ? L"" : toWide(dir);
        if (auto found = findIn(base, wname, exts)) return fromWide(*found);
        return program;
    }
    const std::wstring wdir = dir.empty() ? L"." : toWide(dir);
    // The working directory is where the system itself would look first.
    bool relativeHit = findIn(wdir, wname, exts).has_value();
    const std::wstring path = envW(L"PATH").value_or(L"");
    size_t from = 0;
    for (;;) {
        size_t semi = path.find(L';', from);
        std::wstring elem = path.substr(from, semi == std::wstring::npos ? semi : semi - from);
        std::erase(elem, L'"');
        if (isAbsolute(elem)) {
            if (auto found = findIn(elem, wname, exts)) return fromWide(joinPath(elem, *found));
        } else if (!relativeHit) {
            relativeHit = findIn(againstDir(wdir, elem), wname, exts).has_value();
        }
        if (semi == std::wstring::npos) break;
        from = semi + 1;
    }
    if (relativeHit) {
        return fail(Error(kProgramInWorkingDir,
                          "start " + program + ": " + std::string(kProgramInWorkingDir.text)));
    }
    return fail(
        Error(kProgramNotFound, "start " + program + ": " + std::string(kProgramNotFound.text)));
}

// One output: its pipe and the read in flight on it. A read that a token
// ended stays in flight into this buffer, and the next call takes its bytes:
// nothing needs cancelling, which wine does not always carry out.
struct OutputReader {
    Handle pipe;
    Handle done;  // the read's event
    Handle wake;  // set by the token's end
    OVERLAPPED ov{};
    bool pending = false;
    std::vector<char> buf = std::vector<char>(65536);
    std::string carry;  // bytes read beyond what the last call took

    // Waits for the read in flight; false when it has not ended.
    bool settle(DWORD ms) {
        if (!pending) return true;
        if (::WaitForSingleObject(done.get(), ms) != WAIT_OBJECT_0) return false;
        pending = false;
        return true;
    }
};

struct Process::Impl {
    Handle process;
    Handle job;  // none when the system gave none
    DWORD pid = 0;
    std::unique_ptr<OutputReader> out, err;
    Handle wakeWait;  // set by the end of the wait's token

    Status terminate() {
        if (job.valid() && ::TerminateJobObject(job.get(), 1)) return {};
        if (::TerminateProcess(process.get(), 1)) return {};
        // An ended program is no error: it cannot be terminated again.
        if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return {};
        return fail(lastError("kill"));
    }

    ~Impl() {
        if (!process.valid()) return;
        (void)terminate();
        ::WaitForSingleObject(process.get(), kReapWaitMs);
        for (auto* r : {&out, &err}) {
            if (!*r || !(*r)->pending) continue;
            ::CancelIoEx((*r)->pipe.get(), &(*r)->ov);
            // A read that does not end may still write its buffer: that
            // buffer is left to it rather than freed under it.
            if (!(*r)->settle(kReapWaitMs)) (void)r->release();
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
    std::wstring application = toWide(*program);
    // CreateProcessW reads a relative program against this process's
    // directory, not the child's.
    if (!isAbsolute(application) && !spec.dir.empty()) {
        application = joinPath(toWide(spec.dir), application);
    }
    auto line = commandLine(spec.argv, *program, application);
    if (!line) return fail(line.error());
    auto env = environmentBlock(spec.env, *program);
    if (!env) return fail(env.error());
    auto out = makePipe();
    if (!out) return fail(out.error());
    auto err = makePipe();
    if (!err) return fail(err.error());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul.valid()) return fail(lastError("open", "NUL"));

    // Only these three handles reach the program, whatever else of this
    // process is inheritable at the moment.
    HANDLE inherited[3] = {nul.get(), out->write.get(), err->write.get()};
    AttributeList attrs;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.storage.resize(size);
    if (!::InitializeProcThreadAttributeList(attrs.get(), 1, 0, &size)) {
        attrs.storage.clear();
        return fail(lastError("InitializeProcThreadAttributeList"));
    }
    if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
        return fail(lastError("UpdateProcThreadAttribute"));
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out->write.get();
    si.StartupInfo.hStdError = err->write.get();
    si.lpAttributeList = attrs.get();

    const std::wstring dir = toWide(spec.dir);
    PROCESS_INFORMATION pi{};
    // Suspended until it is in its job, so that nothing it starts escapes.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(application.c_str(), line->data(), nullptr, nullptr, TRUE, flags,
                          env->data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
        return fail(lastError("start", *program));
    }
    auto impl = std::make_unique<Impl>();
    impl->process.reset(pi.hProcess);
    Handle thread(pi.hThread);
    impl->pid = pi.dwProcessId;
    impl->job = containInJob(pi.hProcess);
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        return fail(lastError("start", *program));  // the Impl's destructor ends the program
    }
    for (auto [reader, pipe] : {std::pair{&impl->out, &out->read}, {&impl->err, &err->read}}) {
        auto r = std::make_unique<OutputReader>();
        r->pipe = std::move(*pipe);
        auto done = makeEvent(true);
        if (!done) return fail(done.error());
        auto wake = makeEvent(false);
        if (!wake) return fail(wake.error());
        r->done = std::move(*done);
        r->wake = std::move(*wake);
        *reader = std::move(r);
    }
    auto wake = makeEvent(false);
    if (!wake) return fail(wake.error());
    impl->wakeWait = std::move(*wake);
    return Process(std::move(impl));
}

int64_t Process::pid() const {
    return impl_->pid;
}

Result<size_t> Process::read(ProcessOutput which, std::span<char> buf, const async::Token& token) {
    const bool isOut = which == ProcessOutput::Stdout;
    OutputReader& r = isOut ? *impl_->out : *impl_->err;
    const char* name = isOut ? "stdout" : "stderr";
    if (token.done()) return fail(async::tokenError(token));
    if (buf.empty()) return size_t{0};
    auto take = [&](size_t n) {
        std::copy_n(r.carry.data(), n, buf.data());
        r.carry.erase(0, n);
        return n;
    };
    if (!r.carry.empty()) return take(std::min(buf.size(), r.carry.size()));
    if (!r.pending) {
        r.ov = OVERLAPPED{};
        r.ov.hEvent = r.done.get();
        ::ResetEvent(r.done.get());
        const DWORD want = static_cast<DWORD>(std::min(buf.size(), r.buf.size()));
        if (!::ReadFile(r.pipe.get(), r.buf.data(), want, nullptr, &r.ov) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            DWORD e = ::GetLastError();
            if (pipeEnded(e)) return size_t{0};
            return fail(systemError("read", name, static_cast<int>(e)));
        }
        r.pending = true;
    }
    if (auto st = waitObject(r.done.get(), r.wake.get(), token); !st) return fail(st.error());
    r.pending = false;
    DWORD got = 0;
    if (!::GetOverlappedResult(r.pipe.get(), &r.ov, &got, FALSE)) {
        DWORD e = ::GetLastError();
        if (pipeEnded(e)) return size_t{0};
        return fail(systemError("read", name, static_cast<int>(e)));
    }
    r.carry.assign(r.buf.data(), got);
    return take(std::min(buf.size(), r.carry.size()));
}

Result<ExitStatus> Process::wait(const async::Token& token) {
    if (auto st = waitObject(impl_->process.get(), impl_->wakeWait.get(), token); !st)
        return fail(st.error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(impl_->process.get(), &code)) return fail(lastError("wait"));
    ExitStatus st;
    st.exited = true;
    st.code = static_cast<int>(code);
    return st;
}

Status Process::interrupt() {
    // Reaches every process of the group that shares this process's console.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid))
        return fail(lastError("interrupt"));
    return {};
}

Status Process::kill() {
    return impl_->terminate();
}

}  // namespace corv::platform
