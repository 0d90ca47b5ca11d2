// Local pipes on Win32: named pipes in byte mode whose descriptor admits this
// user alone, and whose both ends check that the process at the other end
// runs as this user.
//
// Every handle is overlapped. A blocking call waits for its own I/O event, for
// an event that close() sets and never resets, and for a manual-reset
// waitable timer set at the deadline (accept waits for the first two). The
// event and the timer stay signalled once triggered, so a reader and a writer
// blocked at the same time are both released, and a new deadline reaches a
// call that already waits; the call then cancels its own I/O and waits for it
// to end, so that its buffer is free again when it returns.

#include "platform/win32/localpipe.hpp"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/localpipe.hpp"
#include "platform/pipeerror.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace corv::platform {

namespace win32 {
namespace {

Result<std::string> tokenUserSid(HANDLE token, std::string_view whose) {
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    if (len == 0) return fail(lastError("GetTokenInformation", whose));
    // TOKEN_USER holds pointers: the buffer is aligned for them.
    std::vector<std::uint64_t> buf((len + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::GetTokenInformation(token, TokenUser, buf.data(), len, &len))
        return fail(lastError("GetTokenInformation", whose));
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
        return fail(lastError("ConvertSidToStringSid", whose));
    std::string sid = fromWide(text);
    ::LocalFree(text);
    return sid;
}

}  // namespace

Result<std::string> currentUserSid() {
    HANDLE raw = nullptr;
    Result<std::string> sid = fail("");
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        Handle token(raw);
        sid = tokenUserSid(token.get(), "current process");
    } else {
        sid = fail(lastError("OpenProcessToken", "current process"));
    }
    if (!sid) return fail(Error::annotate("cannot read the current process token", sid.error()));
    if (sid->empty()) return fail("current process token has no usable SID");
    return sid;
}

Result<std::string> processUserSid(DWORD pid) {
    const std::string whose = "process " + std::to_string(pid);
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return fail(lastError("OpenProcess", whose));
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw))
        return fail(lastError("OpenProcessToken", whose));
    Handle token(raw);
    return tokenUserSid(token.get(), whose);
}

std::string ownerOnlySddl(std::string_view sid) {
    return "D:P(A;;GA;;;" + std::string(sid) + ")";
}

}  // namespace win32

namespace {

using win32::Handle;

constexpr DWORD kPipeBuffer = 65536;
// One ReadFile or WriteFile moves at most this much, so a call that the
// deadline cancels has not taken more than one buffer's worth with it.
constexpr size_t kChunk = 65536;

// "\\.\pipe\" in any letter case, as the pipe namespace matches it.
bool isPipePath(std::string_view path) {
    return path.size() >= kPipePrefix.size() &&
           std::equal(kPipePrefix.begin(), kPipePrefix.end(), path.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

Result<Handle> manualEvent(std::string_view name) {
    Handle h(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!h.valid()) return fail(win32::lastError("CreateEvent", name));
    return h;
}

// How an overlapped call ended: error is 0 when it completed; stop says
// whether close() or the deadline came first (the call may still have
// completed, just before it was cancelled).
struct Io {
    enum class Stop { None, Closed, Timeout };
    DWORD bytes = 0;
    DWORD error = 0;
    Stop stop = Stop::None;
};

// Starts an overlapped call with `start` on `h` and waits for its end, for
// `wake` or for `timer` (null: no deadline), in that order of precedence.
template <class Start>
Io overlapped(HANDLE h, HANDLE event, HANDLE wake, HANDLE timer, Start start) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    Io io;
    if (!start(&ov)) {
        io.error = ::GetLastError();
        if (io.error != ERROR_IO_PENDING) return io;
        // No handle twice: the event is last, after the timer if there is one.
        const HANDLE waits[] = {wake, timer != nullptr ? timer : event, event};
        const DWORD w = ::WaitForMultipleObjects(timer != nullptr ? 3 : 2, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) io.stop = Io::Stop::Closed;
        if (w == WAIT_OBJECT_0 + 1 && timer != nullptr) io.stop = Io::Stop::Timeout;
        // A failed wait cannot tell when the call would end: it is cancelled
        // like a closed one.
        if (w == WAIT_FAILED) io.stop = Io::Stop::Closed;
        if (io.stop != Io::Stop::None) ::CancelIoEx(h, &ov);
    }
    // Waits for the call itself, which a cancellation ends at once.
    io.error = ::GetOverlappedResult(h, &ov, &io.bytes, TRUE) ? 0 : ::GetLastError();
    return io;
}

std::int64_t ticks(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct PipeConn::Impl {
    Handle pipe;
    Handle wake;   // set by close(), never reset
    Handle timer;  // manual-reset waitable timer: signalled from the deadline on
    Handle readDone;
    Handle writeDone;
    std::string name;
    // The deadline as steady_clock nanoseconds, so a call that starts after
    // it fails at once, whatever the timer's resolution.
    std::atomic<std::int64_t> deadline{std::numeric_limits<std::int64_t>::max()};
    std::atomic<bool> writeClosed{false};

    // The calls under way: close() releases the handle once they have left,
    // so that no call meets a handle that was closed or reused.
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;
    bool closed = false;

    Impl(Handle p, std::string n) : pipe(std::move(p)), name(std::move(n)) {}

    Status init() {
        for (Handle* h : {&wake, &readDone, &writeDone}) {
            auto e = manualEvent(name);
            if (!e) return fail(e.error());
            *h = std::move(*e);
        }
        timer = Handle(::CreateWaitableTimerW(nullptr, TRUE, nullptr));
        if (!timer.valid()) return fail(win32::lastError("CreateWaitableTimer", name));
        return {};
    }

    bool enter() {
        std::lock_guard lock(mu);
        if (closed) return false;
        ++active;
        return true;
    }
    void leave() {
        std::lock_guard lock(mu);
        if (--active == 0) idle.notify_all();
    }
    bool isClosed() {
        std::lock_guard lock(mu);
        return closed;
    }
    bool pastDeadline() const { return ticks(std::chrono::steady_clock::now()) >= deadline; }
};

namespace {

// Holds a connection's handle open for the length of one call.
class Call {
  public:
    explicit Call(PipeConn::Impl& c) : c_(c), in_(c.enter()) {}
    ~Call() {
        if (in_) c_.leave();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit operator bool() const { return in_; }

  private:
    PipeConn::Impl& c_;
    bool in_;
};

}  // namespace

PipeConn::PipeConn() = default;
PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConn::PipeConn(PipeConn&&) noexcept = default;
PipeConn& PipeConn::operator=(PipeConn&&) noexcept = default;

PipeConn::~PipeConn() {
    close();
}

bool PipeConn::valid() const {
    return impl_ != nullptr;
}

Result<size_t> PipeConn::read(std::span<char> buf) {
    if (!impl_) return fail(Error(kClosed));
    Impl& c = *impl_;
    Call call(c);
    if (!call) return fail(pipeerror::closed("read", c.name));
    for (;;) {
        if (c.isClosed()) return fail(pipeerror::closed("read", c.name));
        if (c.pastDeadline()) return fail(pipeerror::timeout("read", c.name));
        if (buf.empty()) return 0;
        const DWORD want = static_cast<DWORD>(std::min(buf.size(), kChunk));
        Io io = overlapped(c.pipe.get(), c.readDone.get(), c.wake.get(), c.timer.get(),
                           [&](OVERLAPPED* ov) {  // recv
                               return ::ReadFile(c.pipe.get(), buf.data(), want, nullptr, ov);
                           });
        if (io.stop == Io::Stop::Closed) return fail(pipeerror::closed("read", c.name));
        // Bytes that arrived just before the deadline cancelled the read are
        // returned, not lost.
        if (io.error == 0 && io.bytes > 0) return static_cast<size_t>(io.bytes);
        if (io.stop == Io::Stop::Timeout) return fail(pipeerror::timeout("read", c.name));
        // An empty write at the other end; the end of input is a broken pipe.
        if (io.error == 0) continue;
        if (io.error == ERROR_BROKEN_PIPE || io.error == ERROR_PIPE_NOT_CONNECTED) return 0;
        if (c.isClosed()) return fail(pipeerror::closed("read", c.name));
        return fail(systemError("read", c.name, static_cast<int>(io.error)));
    }
}

Status PipeConn::writeAll(std::string_view data) {
    if (!impl_) return fail(Error(kClosed));
    Impl& c = *impl_;
    Call call(c);
    if (!call) return fail(pipeerror::closed("write", c.name));
    while (!data.empty()) {
        if (c.writeClosed || c.isClosed()) return fail(pipeerror::closed("write", c.name));
        if (c.pastDeadline()) return fail(pipeerror::timeout("write", c.name));
        const DWORD want = static_cast<DWORD>(std::min(data.size(), kChunk));
        Io io = overlapped(c.pipe.get(), c.writeDone.get(), c.wake.get(), c.timer.get(),
                           [&](OVERLAPPED* ov) {  // send
                               return ::WriteFile(c.pipe.get(), data.data(), want, nullptr, ov);
                           });
        if (io.stop == Io::Stop::Closed) return fail(pipeerror::closed("write", c.name));
        if (io.error == 0) {
            data.remove_prefix(std::min<size_t>(io.bytes, data.size()));
            continue;
        }
        if (io.stop == Io::Stop::Timeout) return fail(pipeerror::timeout("write", c.name));
        if (c.isClosed()) return fail(pipeerror::closed("write", c.name));
        return fail(systemError("write", c.name, static_cast<int>(io.error)));
    }
    return {};
}

void PipeConn::setDeadline(std::chrono::steady_clock::time_point when) {
    if (!impl_) return;
    Impl& c = *impl_;
    // Setting the timer clears its signal; the stored deadline goes first, so
    // a call that starts between the two already sees the new one.
    c.deadline = ticks(when);
    LARGE_INTEGER due{};
    if (when == std::chrono::steady_clock::time_point::max()) {
        // Cleared and stopped: a cancelled timer keeps the state it has.
        due.QuadPart = std::numeric_limits<LONGLONG>::min() / 2;
        ::SetWaitableTimer(c.timer.get(), &due, 0, nullptr, nullptr, FALSE);
        ::CancelWaitableTimer(c.timer.get());
        return;
    }
    // A relative time (negative, in 100 ns units) follows the same steady
    // clock; a deadline already passed fires at once.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          when - std::chrono::steady_clock::now())
                          .count();
    due.QuadPart = -std::max<LONGLONG>(left / 100, 1);
    ::SetWaitableTimer(c.timer.get(), &due, 0, nullptr, nullptr, FALSE);
}

void PipeConn::closeWrite() {
    // A pipe has no half-close: writing ends here, and the other end sees
    // the end of its input when this end is closed.
    if (impl_) impl_->writeClosed = true;
}

void PipeConn::close() {
    if (!impl_) return;
    Impl& c = *impl_;
    std::unique_lock lock(c.mu);
    if (c.closed) return;
    c.closed = true;
    ::SetEvent(c.wake.get());
    // Every call under way sees the event, cancels its own I/O and leaves at
    // once; the bound only keeps a stuck call from holding close() up, and
    // its handle then goes with the object.
    if (c.idle.wait_for(lock, std::chrono::seconds(10), [&] { return c.active == 0; })) {
        // The other end sees the end of its input now, after any bytes that
        // this end wrote.
        c.pipe.reset();
    }
}

namespace {

Result<PipeConn> wrapConnection(Handle pipe, std::string name) {
    auto impl = std::make_unique<PipeConn::Impl>(std::move(pipe), std::move(name));
    if (auto ok = impl->init(); !ok) return fail(ok.error());
    return PipeConn(std::move(impl));
}

// The SDDL descriptor of the pipe, freed with LocalFree.
struct Descriptor {
    PSECURITY_DESCRIPTOR sd = nullptr;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (sd != nullptr) ::LocalFree(sd);
    }
};

}  // namespace

struct PipeListener::Impl {
    std::string path;
    std::wstring wide;
    Descriptor descriptor;
    std::string self;  // this user's SID
    Handle next;       // the instance that waits for the next client
    Handle wake;       // set by close(), never reset
    Handle connected;  // the event of ConnectNamedPipe
    std::atomic<bool> closed{false};

    // A new instance of the pipe; the first one also claims the name, so a
    // pipe that another process serves is never joined.
    Result<Handle> instance(bool first) {
        SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.sd, FALSE};
        const DWORD open =
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        const DWORD mode =
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
        Handle h(::CreateNamedPipeW(wide.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                                    kPipeBuffer, 0, &sa));
        if (h.valid()) {
            // Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE and joins the pipe
            // that exists; the count of its instances tells. Windows refuses
            // instead, so there a first instance is always alone.
            DWORD instances = 0;
            if (first &&
                ::GetNamedPipeHandleStateW(h.get(), nullptr, &instances, nullptr, nullptr, nullptr,
                                           0) &&
                instances > 1)
                return fail(pipeerror::inUse(path));
            return h;
        }
        const DWORD err = ::GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)
            return fail(pipeerror::inUse(path));
        return fail(systemError("listen", path, static_cast<int>(err)));
    }
};

PipeListener::PipeListener() = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

Result<PipeListener> PipeListener::listen(std::string_view pipePath) {
    auto endpoint = localPipeEndpoint(pipePath);
    if (!endpoint) return fail(endpoint.error());
    auto impl = std::make_unique<Impl>();
    impl->path = *endpoint;
    impl->wide = win32::toWide(impl->path);

    auto self = win32::currentUserSid();
    if (!self) return fail(self.error());
    impl->self = *self;
    const std::wstring sddl = win32::toWide(win32::ownerOnlySddl(impl->self));
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &impl->descriptor.sd, nullptr))
        return fail(win32::lastError("ConvertStringSecurityDescriptorToSecurityDescriptor"));

    auto first = impl->instance(true);
    if (!first) return fail(first.error());
    impl->next = std::move(*first);
    for (Handle* h : {&impl->wake, &impl->connected}) {
        auto e = manualEvent(impl->path);
        if (!e) return fail(e.error());
        *h = std::move(*e);
    }
    PipeListener ln;
    ln.impl_ = std::move(impl);
    return ln;
}

Result<PipeConn> PipeListener::accept() {
    if (!impl_) return fail(Error(kClosed));
    Impl& l = *impl_;
    for (;;) {
        if (l.closed) return fail(pipeerror::closed("accept", l.path));
        if (!l.next.valid()) {
            auto h = l.instance(false);
            if (!h) return fail(h.error());
            l.next = std::move(*h);
        }
        Io io = overlapped(l.next.get(), l.connected.get(), l.wake.get(), nullptr,
                           [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(l.next.get(), ov); });
        if (io.stop == Io::Stop::Closed) return fail(pipeerror::closed("accept", l.path));
        if (io.error == ERROR_NO_DATA) {
            // A client that came and went before it was accepted; the new
            // instance exists before the old one goes, so the name stays ours.
            auto h = l.instance(false);
            if (!h) return fail(h.error());
            l.next = std::move(*h);
            continue;
        }
        // A client that connected before ConnectNamedPipe is connected too.
        if (io.error != 0 && io.error != ERROR_PIPE_CONNECTED)
            return fail(systemError("accept", l.path, static_cast<int>(io.error)));
        Handle conn = std::move(l.next);
        // The next instance is made while this one is still open, for the
        // same reason; if that fails, the next accept tries again and reports.
        if (auto h = l.instance(false)) l.next = std::move(*h);
        ULONG pid = 0;
        if (!::GetNamedPipeClientProcessId(conn.get(), &pid)) continue;
        auto peer = win32::processUserSid(pid);
        if (!peer || *peer != l.self) continue;  // another user: closed, never served
        return wrapConnection(std::move(conn), l.path);
    }
}

void PipeListener::close() {
    if (!impl_ || impl_->closed.exchange(true)) return;
    ::SetEvent(impl_->wake.get());
}

const std::string& PipeListener::endpoint() const {
    static const std::string none;
    return impl_ ? impl_->path : none;
}

Result<PipeConn> dialPipe(std::string_view pipePath, std::chrono::milliseconds timeout) {
    auto endpoint = localPipeEndpoint(pipePath);
    if (!endpoint) return fail(endpoint.error());
    const std::string& path = *endpoint;
    const std::wstring wide = win32::toWide(path);
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    Handle pipe;
    for (;;) {
        // The server may learn who dials, but not act as this user.
        pipe.reset(::CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.valid()) break;
        DWORD err = ::GetLastError();
        // Every instance is taken: wait for the listener's next one.
        if (err != ERROR_PIPE_BUSY) return fail(systemError("dial", path, static_cast<int>(err)));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(pipeerror::timeout("dial", path));
        // At least 1 ms: 0 would mean the pipe's own default time-out.
        const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
        if (!::WaitNamedPipeW(wide.c_str(), wait)) {
            err = ::GetLastError();
            if (err == ERROR_SEM_TIMEOUT) return fail(pipeerror::timeout("dial", path));
            return fail(systemError("dial", path, static_cast<int>(err)));
        }
    }

    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe.get(), &pid))
        return fail(win32::lastError("GetNamedPipeServerProcessId", path));
    auto self = win32::currentUserSid();
    if (!self) return fail(self.error());
    auto server = win32::processUserSid(pid);
    if (!server)
        return fail(Error::annotate("refusing local pipe " + path + ": cannot tell who serves it",
                                    server.error()));
    if (*server != *self)
        return fail("refusing local pipe " + path + ": it is served by another user (" + *server +
                    ")");
    return wrapConnection(std::move(pipe), path);
}

Result<std::string> localPipeEndpoint(std::string_view pipePath) {
    if (!isPipePath(pipePath))
        return fail("named pipe path must start with \\\\.\\pipe\\ : " + std::string(pipePath));
    // Either slash would lead the path elsewhere once the system resolves it.
    std::string_view name = pipePath.substr(kPipePrefix.size());
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
        name == "..")
        return fail("invalid pipe name " + std::string(pipePath));
    return std::string(pipePath);
}

}  // namespace corv::platform
