// Named pipes on Win32: owner-only byte streams both ways, ended by close and
// bounded by deadlines.

#include "platform/win32/localpipe.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>

#include "platform/localpipe.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::readAll;

// A pipe name of this process's own, so that test processes running side by
// side never meet.
std::string uniquePipe() {
    static std::atomic<int> n{0};
    return "\\\\.\\pipe\\corvane-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(++n);
}

// The other process of the cross-process test: this program started again
// with kDialVariable naming the pipe. It says who it is, expects the server
// to answer in kind and exits before the tests would start.
constexpr wchar_t kDialVariable[] = L"CORV_PIPE_TEST_DIAL";

int dialAsChild(const std::string& pipe) {
    auto c = dialPipe(pipe, 10s);
    if (!c) {
        std::fprintf(stderr, "child: %s\n", c.error().text().c_str());
        return 2;
    }
    const std::string pid = std::to_string(::GetCurrentProcessId());
    if (!c->writeAll("child " + pid)) return 3;
    std::string reply;
    char buf[64];
    for (;;) {
        auto n = c->read(buf);
        if (!n || *n == 0) break;
        reply.append(buf, *n);
    }
    return reply == "served " + pid ? 0 : 4;
}

const bool kIsChild = [] {
    wchar_t name[256];
    const DWORD n = ::GetEnvironmentVariableW(kDialVariable, name, 256);
    if (n == 0 || n >= 256) return false;
    ::ExitProcess(static_cast<UINT>(dialAsChild(win32::fromWide({name, n}))));
}();

class PipeTest : public ::testing::Test {
  protected:
    const std::string pipe = uniquePipe();
};

std::string readExactly(PipeConn& c, size_t size) {
    std::string out;
    char buf[65536];
    while (out.size() < size) {
        auto n = c.read(std::span(buf, std::min(sizeof buf, size - out.size())));
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
    return out;
}

struct Connected {
    Result<PipeConn> server;
    Result<PipeConn> client;
};

// Dials `pipe` while `ln` accepts; a failed dial closes the listener, so the
// accept never outlives the test.
Connected connect(PipeListener& ln, const std::string& pipe) {
    auto accepted = std::async(std::launch::async, [&] { return ln.accept(); });
    auto dialled = dialPipe(pipe, 5s);
    if (!dialled || accepted.wait_for(10s) != std::future_status::ready) ln.close();
    return {accepted.get(), std::move(dialled)};
}

TEST(PipeIdentity, TheCurrentUserAndItsDescriptor) {
    auto self = win32::currentUserSid();
    ASSERT_TRUE(self) << self.error().text();
    EXPECT_EQ(self->rfind("S-1-", 0), 0u) << *self;
    EXPECT_EQ(win32::ownerOnlySddl(*self), "D:P(A;;GA;;;" + *self + ")");

    auto mine = win32::processUserSid(::GetCurrentProcessId());
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_EQ(*mine, *self);
    // A peer that cannot be identified is an error, which both ends refuse.
    auto gone = win32::processUserSid(0xFFFFFFF0u);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().text().find("process 4294967280"), std::string::npos)
        << gone.error().text();
}

TEST_F(PipeTest, BytesGoBothWaysAndNoneAreLostAtClose) {
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    EXPECT_EQ(ln->endpoint(), pipe);
    // Many times the pipe's buffers, so writes wait for the reader and resume.
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + i / 977);

    auto server = std::async(std::launch::async, [&]() -> std::string {
        auto c = ln->accept();
        if (!c) return "accept: " + c.error().text();
        std::string got = readExactly(*c, data.size());
        if (auto ok = c->writeAll(got); !ok) return "write: " + ok.error().text();
        // Closed with the last bytes still in the pipe: the client gets them.
        c->close();
        return got == data ? "" : "server read " + std::to_string(got.size()) + " bytes";
    });
    auto c = dialPipe(pipe, 5s);
    if (!c) ln->close();
    ASSERT_TRUE(c) << c.error().text();
    auto writer = std::async(std::launch::async, [&] { return c->writeAll(data).has_value(); });
    std::string back = readAll(*c);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(server.get(), "");
    EXPECT_TRUE(back == data) << back.size();
}

// Both ends in processes of their own: each one checks the other's user.
TEST_F(PipeTest, AnotherProcessOfThisUserIsServed) {
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    wchar_t self[MAX_PATH];
    ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    ASSERT_TRUE(::SetEnvironmentVariableW(kDialVariable, win32::toWide(pipe).c_str()));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &si, &pi);
    ::SetEnvironmentVariableW(kDialVariable, nullptr);
    ASSERT_TRUE(started) << win32::errorText(::GetLastError());
    win32::Handle process(pi.hProcess), thread(pi.hThread);

    auto served = std::async(std::launch::async, [&]() -> std::string {
        auto c = ln->accept();
        if (!c) return "accept: " + c.error().text();
        char buf[64];
        auto n = c->read(buf);
        if (!n) return "read: " + n.error().text();
        const std::string want = "child " + std::to_string(pi.dwProcessId);
        if (std::string(buf, *n) != want) return "read \"" + std::string(buf, *n) + "\"";
        if (auto ok = c->writeAll("served " + std::to_string(pi.dwProcessId)); !ok)
            return "write: " + ok.error().text();
        return "";
    });
    const DWORD ended = ::WaitForSingleObject(process.get(), 20000);
    if (served.wait_for(1s) != std::future_status::ready) ln->close();
    EXPECT_EQ(served.get(), "");
    ASSERT_EQ(ended, WAIT_OBJECT_0);
    DWORD code = 1;
    ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, 0u) << "2: dial failed; 3: write failed; 4: wrong reply";
}

TEST_F(PipeTest, ManyConnectionsInTurn) {
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    constexpr int kConnections = 25;
    auto server = std::async(std::launch::async, [&]() -> std::string {
        for (int i = 0; i < kConnections; ++i) {
            auto c = ln->accept();
            if (!c) return "accept: " + c.error().text();
            char buf[64];
            auto n = c->read(buf);
            if (!n) return "read: " + n.error().text();
            if (auto ok = c->writeAll("pong " + std::string(buf, *n)); !ok)
                return "write: " + ok.error().text();
        }
        return "";
    });
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        auto c = dialPipe(pipe, 5s);
        if (!c) ln->close();
        ASSERT_TRUE(c) << c.error().text();
        ASSERT_TRUE(c->writeAll(std::to_string(i)));
        EXPECT_EQ(readAll(*c), "pong " + std::to_string(i));
    }
    EXPECT_EQ(server.get(), "");
}

TEST_F(PipeTest, DialWaitsForTheNextInstanceWithinItsBound) {
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    // A first client takes the one instance before anything is accepted.
    auto a = dialPipe(pipe, 5s);
    ASSERT_TRUE(a) << a.error().text();
    // Every instance is taken: a dial with a short bound gives up.
    auto late = dialPipe(pipe, 200ms);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(kTimeout)) << late.error().text();
    EXPECT_NE(late.error().text().find(pipe), std::string::npos) << late.error().text();

    // One with time enough gets the instance that the next accept makes.
    auto b = std::async(std::launch::async, [&] { return dialPipe(pipe, 10s); });
    EXPECT_EQ(b.wait_for(200ms), std::future_status::timeout);
    auto first = ln->accept();
    ASSERT_TRUE(first) << first.error().text();
    auto second = std::async(std::launch::async, [&] { return ln->accept(); });
    auto bc = b.get();
    if (!bc) ln->close();
    ASSERT_TRUE(bc) << bc.error().text();
    auto sc = second.get();
    ASSERT_TRUE(sc) << sc.error().text();
    // Each client reaches its own server end.
    ASSERT_TRUE(a->writeAll("a"));
    ASSERT_TRUE(bc->writeAll("b"));
    EXPECT_EQ(readExactly(*first, 1), "a");
    EXPECT_EQ(readExactly(*sc, 1), "b");
}

TEST_F(PipeTest, ALiveListenerIsInUseAndItsNameGoesWithIt) {
    auto first = std::make_unique<PipeListener>();
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    *first = std::move(*ln);

    // The name in another letter case is the same pipe.
    std::string upper = pipe;
    upper.replace(4, 4, "PIPE");
    for (const std::string& path : {pipe, upper}) {
        auto second = PipeListener::listen(path);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().is(kPipeInUse)) << second.error().text();
        EXPECT_EQ(second.error().text(), "IPC endpoint is already in use: " + path);
    }

    first.reset();
    auto none = dialPipe(pipe, 1s);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kNotExist)) << none.error().text();
    EXPECT_TRUE(PipeListener::listen(pipe));
}

// What the system itself says about the pipe: byte mode, 64 KiB buffers, and
// a protected DACL with one entry, all access for this user.
TEST_F(PipeTest, ThePipeIsBytesOnlyAndOwnerOnly) {
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    auto accepted = std::async(std::launch::async, [&] { return ln->accept(); });
    win32::Handle h(::CreateFileW(win32::toWide(pipe).c_str(),
                                  GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    const DWORD openError = ::GetLastError();
    if (!h.valid()) ln->close();
    ASSERT_TRUE(h.valid()) << win32::errorText(openError);

    DWORD flags = 0, out = 0, in = 0;
    ASSERT_TRUE(::GetNamedPipeInfo(h.get(), &flags, &out, &in, nullptr));
    EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
    EXPECT_EQ(out, 65536u);
    EXPECT_EQ(in, 65536u);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetSecurityInfo(h.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries could widen it";
    ASSERT_NE(dacl, nullptr) << "a null DACL admits everyone";
    ASSERT_EQ(dacl->AceCount, 1u);
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Generic rights are stored as they were given or mapped to the pipe's own.
    EXPECT_TRUE(ace->Mask == GENERIC_ALL || (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
        << std::hex << ace->Mask;
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(&ace->SidStart, &text));
    const std::string sid = win32::fromWide(text);
    ::LocalFree(text);
    ::LocalFree(sd);
    EXPECT_EQ(sid, *win32::currentUserSid());

    // This user's own raw client is served like any other.
    auto served = accepted.get();
    EXPECT_TRUE(served) << served.error().text();
}

// A pipe has no half-close: after closeWrite nothing more is written, reading
// goes on, and the other end sees the end when this end closes.
TEST_F(PipeTest, CloseWriteEndsWritingOnly) {
    auto ln = PipeListener::listen(pipe);
    ASSERT_TRUE(ln) << ln.error().text();
    auto pair = connect(*ln, pipe);
    ASSERT_TRUE(pair.client) << pair.client.error().text();
    ASSERT_TRUE(pair.server) << pair.server.error().text();
    pair.client->closeWrite();
    auto w = pair.client->writeAll("late");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(kClosed)) << w.error().text();
    ASSERT_TRUE(pair.server->writeAll("still read"));
    EXPECT_EQ(readExactly(*pair.client, 10), "still read");
    pair.client->close();
    EXPECT_EQ(readAll(*pair.server), "");
}

TEST_F(PipeTest, DialToAMissingPipeFailsClearly) {
    auto none = dialPipe(pipe, 5s);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kNotExist)) << none.error().text();
    EXPECT_EQ(none.error().text().rfind("dial " + pipe + ": ", 0), 0u) << none.error().text();
}

TEST(PipePaths, WhatIsNotAPipeNameIsRefusedByBothEnds) {
    struct Case {
        const char* path;
        const char* says;
    };
    const Case cases[] = {
        {"C:\\Users\\me\\tools.sock", "named pipe path must start with \\\\.\\pipe\\ : "},
        {"\\\\.\\pipe\\", "invalid pipe name "},
        {"\\\\.\\pipe\\..", "invalid pipe name "},
        {"\\\\.\\pipe\\a\\..\\..\\x", "invalid pipe name "},
        {"\\\\.\\pipe\\a/b", "invalid pipe name "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string want = std::string(c.says) + c.path;
        auto ln = PipeListener::listen(c.path);
        ASSERT_FALSE(ln);
        EXPECT_EQ(ln.error().text(), want);
        auto d = dialPipe(c.path, 1s);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), want);
    }
    auto upper = localPipeEndpoint("\\\\.\\PIPE\\corvane-bob");
    ASSERT_TRUE(upper) << upper.error().text();
    EXPECT_EQ(*upper, "\\\\.\\PIPE\\corvane-bob");
}

}  // namespace
}  // namespace corv::platform
