#pragma once
// Small fixtures shared by the test programs.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/localpipe.hpp"
#include "platform/platform.hpp"
#include "platform/udp.hpp"

namespace corv::testsupport {

// Everything a pipe connection yields until its end of input or an error.
inline std::string readAll(platform::PipeConn& c) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = c.read(buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// "127.0.0.1:PORT" of a UDP port that was free a moment ago and that nothing
// listens on now; empty (with a test failure) when no socket could be had.
inline std::string closedUdpAddress() {
    auto any = platform::resolveUdp("127.0.0.1", "0");
    EXPECT_TRUE(any);
    if (!any) return "";
    auto sock = platform::UdpSocket::bind(any->front());
    EXPECT_TRUE(sock);
    if (!sock) return "";
    auto local = sock->localAddress();
    EXPECT_TRUE(local);
    return local ? local->toString() : "";
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                (void)platform::setEnv(it->first, *it->second);
            } else {
                (void)platform::unsetEnv(it->first);
            }
        }
    }
    // nullopt unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value) {
        saved_.emplace_back(name, platform::lookupEnv(name));
        auto ok = value ? platform::setEnv(name, *value) : platform::unsetEnv(name);
        ASSERT_TRUE(ok) << name;
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        // A random name made by this process alone: create_directory fails
        // on one that exists, so two tests never share a directory.
        std::random_device seed;
        std::mt19937_64 random(seed());
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "corv-test-%016llx",
                          static_cast<unsigned long long>(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(base / name, ec)) {
                std::filesystem::permissions(base / name, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ec);
                path_ = base / name;
                return;
            }
        }
        ADD_FAILURE() << "no temporary directory could be made in " << base;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes a file in the directory and returns its path.
    std::string file(const std::string& name, const std::string& text) const {
        auto p = (path_ / name).string();
        std::ofstream(p) << text;
        return p;
    }

  private:
    std::filesystem::path path_;
};

// The ids of this process's threads. Compare ids, not counts: a thread of an
// earlier test may still be on its way out.
inline std::set<std::string> threadIds() {
    std::set<std::string> ids;
#ifdef _WIN32
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL more = ::Thread32First(snap, &te); more; more = ::Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == ::GetCurrentProcessId()) {
            ids.insert(std::to_string(te.th32ThreadID));
        }
    }
    ::CloseHandle(snap);
#else
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(e.path().filename().string());
#endif
    return ids;
}

#ifdef _WIN32
// Whether the Windows tests run under wine, which lacks a few facilities of
// Windows; a test that meets one says so instead of failing.
inline bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

// The threads running now that were not in `before`. A joined thread leaves
// the task list a moment after its function returned, so this looks again
// for up to two seconds before it answers with the ones still there.
inline std::vector<std::string> threadsAddedSince(const std::set<std::string>& before) {
    using namespace std::chrono_literals;
    std::vector<std::string> added;
    for (int i = 0; i < 200; ++i) {
        added.clear();
        std::ranges::set_difference(threadIds(), before, std::back_inserter(added));
        if (added.empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    return added;
}

}  // namespace corv::testsupport
