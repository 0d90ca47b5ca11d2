// The Windows console layer: redirected handles (pipes) always, and the
// console itself where the test has one (under wine: on a terminal).

#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace corv::platform {
namespace {

using namespace std::chrono_literals;

ConsoleHandle handleFor(HANDLE h) {
    return ConsoleHandle{reinterpret_cast<std::intptr_t>(h)};
}

struct Pipe {
    win32::Handle read, write;
    Pipe() {
        HANDLE r = nullptr, w = nullptr;
        EXPECT_NE(::CreatePipe(&r, &w, nullptr, 0), 0);
        read.reset(r);
        write.reset(w);
    }
    void put(std::string_view bytes) {
        DWORD n = 0;
        ASSERT_NE(
            ::WriteFile(write.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr),
            0);
        ASSERT_EQ(n, bytes.size());
    }
    std::string take(size_t size) {
        std::string out(size, '\0');
        DWORD n = 0;
        EXPECT_NE(::ReadFile(read.get(), out.data(), static_cast<DWORD>(size), &n, nullptr), 0);
        out.resize(n);
        return out;
    }
};

// Reads until `want` bytes came or a read failed.
std::string readAll(ConsoleReader& reader, size_t want) {
    async::CancelSource source(async::Token(), 10s);
    std::string got;
    char buf[16];
    while (got.size() < want) {
        auto n = reader.read(buf, source.token());
        if (!n) {
            ADD_FAILURE() << n.error().text();
            break;
        }
        got.append(buf, *n);
    }
    return got;
}

TEST(Redirected, IsNoConsoleAndHasNoWindow) {
    Pipe pipe;
    EXPECT_FALSE(isConsole(handleFor(pipe.read.get())));
    EXPECT_FALSE(consoleWindowSize(handleFor(pipe.write.get())));
    EXPECT_FALSE(RawConsole::enter(handleFor(pipe.read.get()), handleFor(pipe.write.get())));
}

TEST(Redirected, WriterPassesEveryByteAsItIs) {
    Pipe pipe;
    ConsoleWriter writer(handleFor(pipe.write.get()));
    // A euro sign cut in two, then bytes that are no UTF-8 at all.
    const std::string parts[] = {"a\xe2\x82", "\xac", "\xff\r\n"};
    std::string all;
    for (const auto& part : parts) {
        ASSERT_TRUE(writer.write(part));
        all += part;
    }
    EXPECT_EQ(pipe.take(64), all);
}

TEST(Redirected, ReaderGetsTheBytesThenTheEnd) {
    Pipe pipe;
    auto reader = ConsoleReader::open(handleFor(pipe.read.get()));
    ASSERT_TRUE(reader) << reader.error().text();
    pipe.put("caf\xc3\xa9\r\n");
    // An empty write is no end of input.
    DWORD n = 0;
    ASSERT_NE(::WriteFile(pipe.write.get(), "", 0, &n, nullptr), 0);
    pipe.put("more");
    EXPECT_EQ(readAll(**reader, 11), "caf\xc3\xa9\r\nmore");
    pipe.write.reset();
    char buf[4];
    auto end = (*reader)->read(buf, async::Token());
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(kEOF)) << end.error().text();
}

TEST(Redirected, CancelledReadLosesNothingAndCloseWakesForGood) {
    Pipe pipe;
    auto reader = ConsoleReader::open(handleFor(pipe.read.get()));
    ASSERT_TRUE(reader);
    char buf[8];
    {
        async::CancelSource source;
        std::thread canceller([&] {
            std::this_thread::sleep_for(100ms);  // lets the read block first
            source.cancel();
        });
        auto r = (*reader)->read(buf, source.token());
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(async::kCanceled)) << r.error().text();
    }
    // The bytes that come after the cancel go to the next read.
    pipe.put("late");
    EXPECT_EQ(readAll(**reader, 4), "late");

    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        (*reader)->close();
    });
    auto r = (*reader)->read(buf, async::Token());
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kClosed));
    pipe.put("x");
    r = (*reader)->read(buf, async::Token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kClosed));
}

TEST(Redirected, ReaderEndsWhileItsReadIsBlocked) {
    // The pipe never gets a byte: the reader's thread sits in ReadFile
    // when the reader goes, and the destructor must still return.
    Pipe pipe;
    auto reader = ConsoleReader::open(handleFor(pipe.read.get()));
    ASSERT_TRUE(reader);
    async::CancelSource source(async::Token(), 100ms);
    char buf[4];
    EXPECT_FALSE((*reader)->read(buf, source.token()));
    reader->reset();
}

TEST(WindowChangeWatch, TimesOutAndCloses) {
    auto watch = WindowChangeWatch::open();
    ASSERT_TRUE(watch);
    EXPECT_EQ((*watch)->wait(std::chrono::steady_clock::now() + 50ms),
              WindowChangeWatch::Wake::Timeout);
    std::thread closer([&] { (*watch)->close(); });
    EXPECT_EQ((*watch)->wait(std::chrono::steady_clock::now() + 30s),
              WindowChangeWatch::Wake::Closed);
    closer.join();
}

// ---- on a console --------------------------------------------------------

struct ConsoleState {
    DWORD in = 0, out = 0;
    UINT inPage = 0, outPage = 0;
    bool operator==(const ConsoleState&) const = default;
};

ConsoleState stateOf(HANDLE in, HANDLE out) {
    ConsoleState s;
    EXPECT_NE(::GetConsoleMode(in, &s.in), 0);
    EXPECT_NE(::GetConsoleMode(out, &s.out), 0);
    s.inPage = ::GetConsoleCP();
    s.outPage = ::GetConsoleOutputCP();
    return s;
}

class OnConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!isConsole(standardInput()) || !isConsole(standardOutput())) {
            // The run on a terminal must not pass by skipping.
            if (lookupEnv("CORV_REQUIRE_CONSOLE")) GTEST_FAIL() << "no console";
            GTEST_SKIP() << "no console";
        }
        in_ = reinterpret_cast<HANDLE>(standardInput().value);
        out_ = reinterpret_cast<HANDLE>(standardOutput().value);
        before_ = stateOf(in_, out_);
        ::FlushConsoleInputBuffer(in_);
    }
    void TearDown() override {
        if (in_ == nullptr) return;
        ::FlushConsoleInputBuffer(in_);
        EXPECT_EQ(stateOf(in_, out_), before_) << "the test left the console changed";
    }
    void type(std::initializer_list<INPUT_RECORD> records) {
        std::vector<INPUT_RECORD> all(records);
        DWORD n = 0;
        ASSERT_NE(::WriteConsoleInputW(in_, all.data(), static_cast<DWORD>(all.size()), &n), 0);
        ASSERT_EQ(n, all.size());
    }
    static INPUT_RECORD key(wchar_t c, bool down = true, WORD vk = 0) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = vk;
        r.Event.KeyEvent.uChar.UnicodeChar = c;
        return r;
    }
    static INPUT_RECORD other(WORD type) {
        INPUT_RECORD r{};
        r.EventType = type;
        return r;
    }
    HANDLE in_ = nullptr, out_ = nullptr;
    ConsoleState before_;
};

TEST_F(OnConsole, RawModeIsSetAndPutBackOnce) {
    auto raw = RawConsole::enter(standardInput(), standardOutput());
    ASSERT_TRUE(raw) << raw.error().text();
    ConsoleState now = stateOf(in_, out_);
    EXPECT_EQ(now.in & (ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                        ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT),
              0u);
    EXPECT_NE(now.in & ENABLE_VIRTUAL_TERMINAL_INPUT, 0u);
    // Bits raw mode has no business with stay as they were.
    EXPECT_EQ(now.in & ENABLE_INSERT_MODE, before_.in & ENABLE_INSERT_MODE);
    bool vt = true, inUtf8 = true, outUtf8 = true;
    for (const auto& limit : (*raw)->limits()) {
        vt &= limit.kind != ConsoleLimit::NoEscapeSequences;
        inUtf8 &= limit.kind != ConsoleLimit::InputNotUTF8;
        outUtf8 &= limit.kind != ConsoleLimit::OutputNotUTF8;
    }
    if (vt) {
        EXPECT_NE(now.out & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    }
    if (inUtf8) {
        EXPECT_EQ(now.inPage, 65001u);
    }
    if (outUtf8) {
        EXPECT_EQ(now.outPage, 65001u);
    }

    EXPECT_TRUE((*raw)->restore());
    EXPECT_EQ(stateOf(in_, out_), before_);
    // A second restore (and the destructor) leave later changes alone.
    ASSERT_NE(::SetConsoleMode(in_, before_.in ^ ENABLE_ECHO_INPUT), 0);
    EXPECT_TRUE((*raw)->restore());
    raw->reset();
    DWORD mode = 0;
    ::GetConsoleMode(in_, &mode);
    EXPECT_EQ(mode, before_.in ^ ENABLE_ECHO_INPUT);
    ::SetConsoleMode(in_, before_.in);
}

TEST_F(OnConsole, DestructorRestores) {
    {
        auto raw = RawConsole::enter(standardInput(), standardOutput());
        ASSERT_TRUE(raw);
        EXPECT_NE(stateOf(in_, out_), before_);
    }
    EXPECT_EQ(stateOf(in_, out_), before_);
}

TEST_F(OnConsole, WindowSizeIsTheVisibleWindow) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_NE(::GetConsoleScreenBufferInfo(out_, &info), 0);
    auto size = consoleWindowSize(standardOutput());
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(size->columns, info.srWindow.Right - info.srWindow.Left + 1);
    EXPECT_EQ(size->rows, info.srWindow.Bottom - info.srWindow.Top + 1);
    EXPECT_GE(size->columns, 1);
    EXPECT_GE(size->rows, 1);
}

TEST_F(OnConsole, WriterCompletesASequenceCutBetweenWrites) {
    ConsoleWriter writer(standardOutput());
    ASSERT_TRUE(writer.write("\r\n"));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_NE(::GetConsoleScreenBufferInfo(out_, &info), 0);
    // "x€😀y" in pieces that cut both multi-byte characters.
    for (const char* part : {"x\xe2", "\x82", "\xac\xf0\x9f", "\x98\x80y"})
        ASSERT_TRUE(writer.write(part));
    wchar_t cells[5] = {};
    DWORD n = 0;
    ASSERT_NE(::ReadConsoleOutputCharacterW(out_, cells, 5, info.dwCursorPosition, &n), 0);
    EXPECT_EQ(win32::fromWide({cells, 2}), "x\xe2\x82\xac");
    // A character outside the basic plane may take one cell or two.
    const std::wstring rest(cells + 2, n - 2);
    EXPECT_NE(rest.find(L'y'), std::wstring::npos) << win32::fromWide(rest);
    EXPECT_EQ(rest.find(L'\xfffd'), std::wstring::npos) << "a cut sequence became U+FFFD";
    ASSERT_TRUE(writer.write("\r\n"));
}

TEST_F(OnConsole, ReaderTakesKeysOnlyAsUtf8) {
    auto raw = RawConsole::enter(standardInput(), standardOutput());
    ASSERT_TRUE(raw);
    auto reader = ConsoleReader::open(standardInput());
    ASSERT_TRUE(reader);
    // Focus, mouse and size records and key releases carry no input; the
    // smiley comes as a surrogate pair in two key records.
    type({other(FOCUS_EVENT), other(MOUSE_EVENT), key(L'a'), key(L'a', false),
          other(WINDOW_BUFFER_SIZE_EVENT), key(L'\xe9'), key(0xD83D), key(0xDE00), key(L'\x03')});
    EXPECT_EQ(readAll(**reader, 8), "a\xc3\xa9\xf0\x9f\x98\x80\x03");
}

TEST_F(OnConsole, ReadWaitsThroughRecordsWithoutInputUntilCancelled) {
    auto raw = RawConsole::enter(standardInput(), standardOutput());
    ASSERT_TRUE(raw);
    auto reader = ConsoleReader::open(standardInput());
    ASSERT_TRUE(reader);
    type({other(FOCUS_EVENT), key(L'q', false)});
    async::CancelSource source(async::Token(), 300ms);
    char buf[8];
    auto r = (*reader)->read(buf, source.token());
    ASSERT_FALSE(r) << "read " << *r << " bytes";
    EXPECT_TRUE(r.error().is(async::kDeadlineExceeded) || r.error().is(async::kCanceled))
        << r.error().text();
    // Input after the cancel reaches the next read; close wins over input.
    type({key(L'z')});
    EXPECT_EQ(readAll(**reader, 1), "z");
    (*reader)->close();
    type({key(L'w')});
    r = (*reader)->read(buf, async::Token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kClosed));
}

TEST_F(OnConsole, LineModeHandsOverWholeLines) {
    auto reader = ConsoleReader::open(standardInput());
    ASSERT_TRUE(reader);
    DWORD mode = 0;
    ASSERT_NE(::GetConsoleMode(in_, &mode), 0);
    const DWORD lineMode = mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
    // The keys go in while the line mode is off: wine's console now and
    // then hangs when keys are written into it in line mode.
    auto typeOutsideLineMode = [&](std::initializer_list<INPUT_RECORD> records) {
        ::SetConsoleMode(in_, lineMode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
        type(records);
        ::SetConsoleMode(in_, lineMode);
    };
    // Half a line: nothing yet, and the read can still be cancelled.
    typeOutsideLineMode({key(L'h'), key(L'i')});
    async::CancelSource source(async::Token(), 300ms);
    char buf[16];
    auto r = (*reader)->read(buf, source.token());
    EXPECT_FALSE(r);
    typeOutsideLineMode({key(L'\r', true, VK_RETURN)});
    auto line = readAll(**reader, 4);
    ::SetConsoleMode(in_, mode);
    EXPECT_EQ(line, "hi\r\n");
}

}  // namespace
}  // namespace corv::platform
