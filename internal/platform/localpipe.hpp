#pragma once
// Local pipes: the byte streams between corvane connect's broker and the
// local tools of the same user on the same machine. Only the user who
// listens may connect or be served; the system's handles stay inside the
// implementation.
//
// POSIX: a pipe path ("\\.\pipe\NAME", see localPipeEndpoint) becomes a
// Unix-domain stream socket in the user's private socket directory (0700);
// the socket file is 0600, and both ends check the other's uid with the
// peer credentials (SO_PEERCRED), so a socket or directory that another
// user made cannot capture the tools' requests. Any other path is a socket
// path of its own, which a listener serves only from a directory of this
// user's that nobody else may write to.
//
// Win32: the named pipe itself. listen is CreateNamedPipeW in byte mode
// (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE), 65536-byte in and out buffers,
// FILE_FLAG_FIRST_PIPE_INSTANCE and FILE_FLAG_OVERLAPPED, with a protected
// DACL "D:P(A;;GA;;;SID)" built from the process token's user SID
// (GetTokenInformation(TokenUser), ConvertSidToStringSidW,
// ConvertStringSecurityDescriptorToSecurityDescriptorW); ERROR_ACCESS_DENIED
// or ERROR_PIPE_BUSY from it is kPipeInUse. accept is an overlapped
// ConnectNamedPipe followed by a fresh instance for the next client; dial is
// CreateFileW with WaitNamedPipeW while the pipe is busy; close sets an event
// that every pending ReadFile, WriteFile or ConnectNamedPipe waits for, which
// then cancels itself (CancelIoEx); the peer check is
// GetNamedPipeClientProcessId / GetNamedPipeServerProcessId and the user of
// that process's token.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corv::platform {

// Another live process already serves the pipe path.
inline const Kind kPipeInUse{"IPC endpoint is already in use"};

// One connected end of a local pipe. read and writeAll block; close, from
// any thread, ends them at once (with kClosed) and every later call too.
// The deadline bounds them as well (kTimeout). Reads and writes may run on
// two threads at once; two concurrent writers need a lock of their own.
class PipeConn {
  public:
    PipeConn();
    PipeConn(PipeConn&&) noexcept;
    PipeConn& operator=(PipeConn&&) noexcept;
    ~PipeConn();

    bool valid() const;

    // Up to buf.size() bytes, at least one; 0 at the end of input.
    Result<size_t> read(std::span<char> buf);
    Status writeAll(std::string_view data);
    // Reads and writes that are still running at this time, or start after
    // it, fail with kTimeout; time_point::max() lifts the deadline.
    void setDeadline(std::chrono::steady_clock::time_point when);
    // Nothing more is written from this end: later writes fail; reading goes
    // on. Where the system can half-close a connection (POSIX sockets) the
    // other end sees the end of its input now; a named pipe cannot (Win32),
    // and there the other end sees it only when this end is closed.
    void closeWrite();
    // Ends pending and later reads and writes, and the other end sees the end
    // of its input after the bytes already written; safe from any thread.
    // The object stays safe to call (kClosed) until its destructor.
    void close();

    struct Impl;
    explicit PipeConn(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// A listening pipe that serves connections of this user only.
class PipeListener {
  public:
    PipeListener();
    PipeListener(PipeListener&&) noexcept;
    PipeListener& operator=(PipeListener&&) noexcept;
    ~PipeListener();

    // Listens on a pipe path (see localPipeEndpoint). A live listener on the
    // path gives kPipeInUse; a stale one left by a process that ended is
    // replaced. Only this user can connect: a connection whose peer is
    // another user is closed and never returned by accept.
    static Result<PipeListener> listen(std::string_view pipePath);

    // Waits for the next connection of this user. After close: kClosed.
    Result<PipeConn> accept();
    // Ends a pending accept and every later one; safe from any thread. The
    // socket file (POSIX) is removed by the destructor.
    void close();

    // Where the system put it: the socket path on POSIX, the pipe name on
    // Win32.
    const std::string& endpoint() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Connects to the listener on a pipe path, waiting at most `timeout` for it
// to accept. Nobody listening gives an error with kNotExist; a listener
// that belongs to another user is refused with an error naming it.
Result<PipeConn> dialPipe(std::string_view pipePath, std::chrono::milliseconds timeout);

}  // namespace corv::platform
