// The Windows console: modes and code pages for raw mode, the visible
// window, text reads and writes on a console and byte reads and writes on a
// redirected handle.

#include "platform/console.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace corv::platform {

namespace {

HANDLE handleOf(ConsoleHandle h) {
    return reinterpret_cast<HANDLE>(h.value);
}

bool consoleMode(HANDLE h, DWORD* mode) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, mode) != 0;
}

// The code-page setters are looked up by name when first needed, so that a
// kernel32 without them costs a warning, not the start of the program.
using SetCodePage = BOOL(WINAPI*)(UINT);

struct CodePageSetters {
    SetCodePage input = nullptr;
    SetCodePage output = nullptr;
};

const CodePageSetters& codePageSetters() {
    static const CodePageSetters setters = [] {
        CodePageSetters s;
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return s;
        // Through void(*)(): the one cast between function types that says
        // "the real type is known elsewhere".
        auto lookup = [kernel](const char* name) {
            return reinterpret_cast<SetCodePage>(
                reinterpret_cast<void (*)()>(::GetProcAddress(kernel, name)));
        };
        s.input = lookup("SetConsoleCP");
        s.output = lookup("SetConsoleOutputCP");
        return s;
    }();
    return setters;
}

bool setCodePage(SetCodePage setter, UINT page) {
    return setter != nullptr && setter(page) != 0;
}

constexpr UINT kUtf8CodePage = 65001;

}  // namespace

ConsoleHandle standardInput() {
    return ConsoleHandle{reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE))};
}

ConsoleHandle standardOutput() {
    return ConsoleHandle{reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE))};
}

bool isConsole(ConsoleHandle h) {
    DWORD mode = 0;
    return consoleMode(handleOf(h), &mode);
}

Result<ConsoleSize> consoleWindowSize(ConsoleHandle h) {
    // ioctl TIOCGWINSZ: the visible window, not the screen buffer.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(handleOf(h), &info) == 0)
        return fail(win32::lastError("GetConsoleScreenBufferInfo", "standard output"));
    const SMALL_RECT& w = info.srWindow;
    return ConsoleSize{w.Right - w.Left + 1, w.Bottom - w.Top + 1};
}

// ---- raw mode ---------------------------------------------------------------

struct RawConsole::Impl {
    HANDLE in = nullptr;
    DWORD savedIn = 0;
    HANDLE out = nullptr;
    DWORD savedOut = 0;
    std::optional<UINT> inputPage;
    std::optional<UINT> outputPage;
    bool restored = false;
    std::mutex mu;
};

RawConsole::RawConsole(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawConsole::~RawConsole() {
    (void)restore();
}

Result<std::unique_ptr<RawConsole>> RawConsole::enter(ConsoleHandle in, ConsoleHandle out) {
    auto impl = std::make_unique<Impl>();
    impl->in = handleOf(in);
    impl->out = handleOf(out);
    // tcgetattr, both sides, before anything changes.
    if (!consoleMode(impl->in, &impl->savedIn))
        return fail(win32::lastError("GetConsoleMode", "standard input"));
    if (!consoleMode(impl->out, &impl->savedOut))
        return fail(win32::lastError("GetConsoleMode", "standard output"));
    if (UINT page = ::GetConsoleCP(); page != 0) impl->inputPage = page;
    if (UINT page = ::GetConsoleOutputCP(); page != 0) impl->outputPage = page;

    // Keys as typed: no line editing, no echo, Ctrl+C as the byte 0x03, no
    // window or mouse records; special keys as escape sequences.
    DWORD raw =
        impl->savedIn & ~DWORD(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                               ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT);
    raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
    if (::SetConsoleMode(impl->in, raw) == 0)
        return fail(win32::lastError("SetConsoleMode", "standard input"));

    auto console = std::unique_ptr<RawConsole>(new RawConsole(std::move(impl)));
    Impl& s = *console->impl_;
    if (::SetConsoleMode(s.out, s.savedOut | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0)
        console->limits_.push_back({ConsoleLimit::NoEscapeSequences, "SetConsoleMode"});
    const auto& setters = codePageSetters();
    if (!setCodePage(setters.input, kUtf8CodePage))
        console->limits_.push_back({ConsoleLimit::InputNotUTF8, "SetConsoleCP"});
    if (!setCodePage(setters.output, kUtf8CodePage))
        console->limits_.push_back({ConsoleLimit::OutputNotUTF8, "SetConsoleOutputCP"});
    return console;
}

Status RawConsole::restore() {
    std::lock_guard lock(impl_->mu);
    if (impl_->restored) return {};
    impl_->restored = true;
    const auto& setters = codePageSetters();
    if (impl_->inputPage) (void)setCodePage(setters.input, *impl_->inputPage);
    if (impl_->outputPage) (void)setCodePage(setters.output, *impl_->outputPage);
    (void)::SetConsoleMode(impl_->out, impl_->savedOut);
    if (::SetConsoleMode(impl_->in, impl_->savedIn) == 0)
        return fail(win32::lastError("SetConsoleMode", "standard input"));
    return {};
}

// ---- reading ------------------------------------------------------------------

namespace {

// Whether ReadConsoleW turns the record into text: a key going down with a
// character, or the release of Alt that ends a character typed as its code.
bool givesText(const INPUT_RECORD& r) {
    if (r.EventType != KEY_EVENT) return false;
    const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
    if (k.uChar.UnicodeChar == 0) return false;
    return k.bKeyDown != 0 || k.wVirtualKeyCode == VK_MENU;
}

bool endsLine(const INPUT_RECORD& r) {
    return r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown != 0 &&
           r.Event.KeyEvent.uChar.UnicodeChar == L'\r';
}

// How long a console in line mode is left alone before it is looked at
// again for a finished line.
constexpr DWORD kLinePause = 50;

bool highSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

// A background thread that reads a redirected handle (pipe, file, device),
// since a synchronous pipe cannot be waited on. It reads only what a reader
// asked for, one buffer at a time, so nothing is read ahead of need beyond
// the one buffer a cancelled read leaves for the next.
struct ByteReader {
    HANDLE h = nullptr;
    bool pipe = false;
    std::mutex mu;
    std::condition_variable cv;
    bool wanted = false;
    bool stopping = false;
    std::string data;
    std::optional<Error> ended;  // kEOF or the read error, for good
    win32::Handle thread;

    static DWORD WINAPI run(void* self) {
        static_cast<ByteReader*>(self)->loop();
        return 0;
    }

    void loop() {
        std::string buf(64 * 1024, '\0');
        for (;;) {
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return stopping || (wanted && data.empty() && !ended); });
                if (stopping) return;
            }
            DWORD n = 0;
            const BOOL ok = ::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
            const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
            std::lock_guard lock(mu);
            if (ok && n > 0) {
                data.assign(buf.data(), n);
            } else if (ok) {
                // A pipe passes a writer's empty write on as an empty read;
                // only its closing ends the input.
                if (!pipe) ended = Error(kEOF);
            } else if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
                ended = Error(kEOF);
            } else if (code == ERROR_OPERATION_ABORTED) {
                if (stopping) return;
            } else {
                ended = systemError("ReadFile", "standard input", static_cast<int>(code));
            }
            cv.notify_all();
        }
    }

    // Ends the thread, also when it is blocked in ReadFile. The cancel is
    // repeated because it may come just before the thread enters the read.
    void stop() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        cv.notify_all();
        if (!thread.valid()) return;
        while (::WaitForSingleObject(thread.get(), 0) != WAIT_OBJECT_0) {
            (void)::CancelSynchronousIo(thread.get());
            if (::WaitForSingleObject(thread.get(), 50) == WAIT_OBJECT_0) break;
        }
    }
};

}  // namespace

struct ConsoleReader::Impl {
    HANDLE h = nullptr;
    std::atomic<bool> closed{false};
    // A console: an auto-reset event that close() and ending tokens set.
    win32::Handle wake;
    std::string ready;     // converted text not yet handed out
    wchar_t carry = 0;     // a high surrogate waiting for its partner
    bool midLine = false;  // line mode: the console holds the rest of a line
    // Anything else.
    std::unique_ptr<ByteReader> bytes;

    Result<size_t> readConsole(std::span<char> buf, const async::Token& token);
    Result<size_t> readBytes(std::span<char> buf, const async::Token& token);
    // false: a line in the making, nothing taken.
    Result<bool> fillFromConsole();
};

ConsoleReader::ConsoleReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConsoleReader::~ConsoleReader() {
    if (impl_->bytes) impl_->bytes->stop();
}

Result<std::unique_ptr<ConsoleReader>> ConsoleReader::open(ConsoleHandle h) {
    auto impl = std::make_unique<Impl>();
    impl->h = handleOf(h);
    if (isConsole(h)) {
        impl->wake.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!impl->wake.valid()) return fail(win32::lastError("CreateEvent"));
    } else {
        auto bytes = std::make_unique<ByteReader>();
        bytes->h = impl->h;
        bytes->pipe = ::GetFileType(impl->h) == FILE_TYPE_PIPE;
        bytes->thread.reset(::CreateThread(nullptr, 0, &ByteReader::run, bytes.get(), 0, nullptr));
        if (!bytes->thread.valid()) return fail(win32::lastError("CreateThread"));
        impl->bytes = std::move(bytes);
    }
    return std::unique_ptr<ConsoleReader>(new ConsoleReader(std::move(impl)));
}

void ConsoleReader::close() {
    impl_->closed.store(true);
    if (impl_->bytes) {
        std::lock_guard lock(impl_->bytes->mu);
        impl_->bytes->cv.notify_all();
    } else {
        ::SetEvent(impl_->wake.get());
    }
}

Result<size_t> ConsoleReader::read(std::span<char> buf, const async::Token& token) {
    if (buf.empty()) return size_t{0};
    return impl_->bytes ? impl_->readBytes(buf, token) : impl_->readConsole(buf, token);
}

Result<size_t> ConsoleReader::Impl::readBytes(std::span<char> buf, const async::Token& token) {
    ByteReader& r = *bytes;
    auto reg = token.onCancel([&r] {
        std::lock_guard lock(r.mu);
        r.cv.notify_all();
    });
    std::unique_lock lock(r.mu);
    r.wanted = true;
    r.cv.notify_all();
    for (;;) {
        if (closed.load()) return fail(kClosed);
        if (token.done()) return fail(async::tokenError(token));
        if (!r.data.empty()) {
            const size_t n = std::min(buf.size(), r.data.size());
            std::copy_n(r.data.data(), n, buf.data());
            r.data.erase(0, n);
            if (r.data.empty()) r.cv.notify_all();
            return n;
        }
        if (r.ended) return fail(*r.ended);
        r.cv.wait(lock);
    }
}

// Reads what the console has without blocking: text when a record gives
// some, else the records are dropped. Waits come before, in readConsole.
Result<bool> ConsoleReader::Impl::fillFromConsole() {
    DWORD mode = 0;
    const bool lineMode = ::GetConsoleMode(h, &mode) != 0 && (mode & ENABLE_LINE_INPUT) != 0;
    if (!midLine) {
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (::PeekConsoleInputW(h, records, static_cast<DWORD>(std::size(records)), &count) == 0)
            return fail(win32::lastError("PeekConsoleInput", "standard input"));
        if (count == 0) return true;
        const auto end = records + count;
        const bool takes =
            lineMode ? std::any_of(records, end, endsLine) : std::any_of(records, end, givesText);
        if (!takes) {
            // Focus, mouse, size and key-up records carry no input; a line
            // in the making stays for the console to edit.
            if (lineMode) return false;
            DWORD dropped = 0;
            if (::ReadConsoleInputW(h, records, count, &dropped) == 0)
                return fail(win32::lastError("ReadConsoleInput", "standard input"));
            return true;
        }
    }
    wchar_t text[4096];
    DWORD got = 0;
    if (::ReadConsoleW(h, text, static_cast<DWORD>(std::size(text)), &got, nullptr) == 0)
        return fail(win32::lastError("ReadConsole", "standard input"));
    midLine = lineMode && got > 0 && text[got - 1] != L'\n';
    std::wstring units;
    if (carry != 0) units.push_back(std::exchange(carry, 0));
    units.append(text, got);
    if (!units.empty() && highSurrogate(units.back())) {
        carry = units.back();
        units.pop_back();
    }
    ready += win32::fromWide(units);
    return true;
}

Result<size_t> ConsoleReader::Impl::readConsole(std::span<char> buf, const async::Token& token) {
    auto reg = token.onCancel([this] { ::SetEvent(wake.get()); });
    for (;;) {
        if (closed.load()) return fail(kClosed);
        if (token.done()) return fail(async::tokenError(token));
        if (!ready.empty()) {
            const size_t n = std::min(buf.size(), ready.size());
            std::copy_n(ready.data(), n, buf.data());
            ready.erase(0, n);
            return n;
        }
        if (!midLine) {
            // poll: the wake-up first, so that close() wins over input.
            HANDLE waits[2] = {wake.get(), h};
            const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (w == WAIT_OBJECT_0) continue;
            if (w != WAIT_OBJECT_0 + 1)
                return fail(win32::lastError("WaitForMultipleObjects", "standard input"));
        }
        auto took = fillFromConsole();
        if (!took) return fail(took.error());
        if (!*took) {
            // Line mode, the line unfinished: the records stay for the
            // console to edit, and the handle stays signalled, so look again
            // after a pause (or at once when woken).
            (void)::WaitForSingleObject(wake.get(), kLinePause);
        }
    }
}

// ---- writing ------------------------------------------------------------------

namespace {

// The length of the longest prefix of `s` that does not end inside a UTF-8
// sequence that more bytes could complete.
size_t completeUtf8(std::string_view s) {
    const size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t need = c >= 0xF0 && c <= 0xF4   ? 4
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xC2 && c <= 0xDF ? 2
                                                     : 1;
        return need > back ? n - back : n;
    }
    return n;
}

Status writeText(HANDLE h, std::wstring_view text) {
    // WriteConsoleW takes a bounded amount at a time; a surrogate pair stays
    // in one piece.
    constexpr size_t kChunk = 8192;
    while (!text.empty()) {
        size_t n = std::min(text.size(), kChunk);
        if (n < text.size() && highSurrogate(text[n - 1])) --n;
        DWORD written = 0;
        if (::WriteConsoleW(h, text.data(), static_cast<DWORD>(n), &written, nullptr) == 0)
            return fail(win32::lastError("WriteConsole", "standard output"));
        if (written == 0)
            return fail(systemError("WriteConsole", "standard output", ERROR_WRITE_FAULT));
        text.remove_prefix(written);
    }
    return {};
}

Status writeBytes(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (::WriteFile(h, bytes.data(), n, &written, nullptr) == 0)
            return fail(win32::lastError("WriteFile", "standard output"));
        if (written == 0)
            return fail(systemError("WriteFile", "standard output", ERROR_WRITE_FAULT));
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

Status ConsoleWriter::write(std::string_view bytes) {
    HANDLE h = handleOf(handle_);
    if (!isConsole(handle_)) return writeBytes(h, bytes);
    std::string text = std::exchange(pending_, std::string());
    text.append(bytes);
    const size_t whole = completeUtf8(text);
    pending_.assign(text, whole, std::string::npos);
    text.resize(whole);
    return writeText(h, win32::toWide(text));
}

// ---- window changes ---------------------------------------------------------

struct WindowChangeWatch::Impl {
    win32::Handle stop;
    std::atomic<bool> closed{false};
};

WindowChangeWatch::WindowChangeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WindowChangeWatch>> WindowChangeWatch::open() {
    auto impl = std::make_unique<Impl>();
    impl->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->stop.valid()) return fail(win32::lastError("CreateEvent"));
    return std::unique_ptr<WindowChangeWatch>(new WindowChangeWatch(std::move(impl)));
}

WindowChangeWatch::~WindowChangeWatch() = default;

void WindowChangeWatch::close() {
    impl_->closed.store(true);
    ::SetEvent(impl_->stop.get());
}

WindowChangeWatch::Wake WindowChangeWatch::wait(std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (impl_->closed.load()) return Wake::Closed;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return Wake::Timeout;
        // Whole milliseconds, rounded up, so the wait never ends early.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const DWORD timeout = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
        const DWORD w = ::WaitForSingleObject(impl_->stop.get(), timeout);
        if (w == WAIT_OBJECT_0) return Wake::Closed;
        if (w == WAIT_FAILED) {
            // Cannot wait for the event: still keep the caller's pace.
            ::Sleep(timeout);
            return impl_->closed.load() ? Wake::Closed : Wake::Timeout;
        }
    }
}

}  // namespace corv::platform
