#pragma once
// What the process tests of both systems do with a started program: read an
// output to its end, run a program to its end, read its first line, wait for
// its end. Every wait ends within kBound.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "platform/process.hpp"

namespace corv::platform::processtest {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;

struct Collected {
    std::string out, err;
    ExitStatus status;
};

// Reads one output to its end, bounded.
inline std::string drain(Process& p, ProcessOutput which) {
    async::CancelSource bound(async::Token{}, kBound);
    std::string text;
    std::array<char, 4096> buf;
    for (;;) {
        auto n = p.read(which, buf, bound.token());
        EXPECT_TRUE(n) << n.error().text();
        if (!n || *n == 0) return text;
        text.append(buf.data(), *n);
    }
}

// Waits for the program's end, bounded.
inline Result<ExitStatus> waitEnd(Process& p) {
    async::CancelSource bound(async::Token{}, kBound);
    return p.wait(bound.token());
}

inline Collected runToEnd(const ProcessSpec& spec) {
    auto p = Process::start(spec);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return {};
    Collected c;
    c.out = drain(*p, ProcessOutput::Stdout);
    c.err = drain(*p, ProcessOutput::Stderr);
    auto st = waitEnd(*p);
    EXPECT_TRUE(st) << st.error().text();
    if (st) c.status = *st;
    return c;
}

// The first line a program writes on its standard output.
inline std::string firstLine(Process& p) {
    async::CancelSource bound(async::Token{}, kBound);
    std::string text;
    std::array<char, 1> c;
    while (text.find('\n') == std::string::npos) {
        auto n = p.read(ProcessOutput::Stdout, c, bound.token());
        if (!n || *n == 0) break;
        text += c[0];
    }
    return text.substr(0, text.find('\n'));
}

// Reads and waits of a program that writes nothing and runs on end with
// their tokens, each with its own error, and a later call waits afresh.
inline void expectTokensEndReadsAndWaits(Process& p) {
    std::array<char, 16> buf;
    async::CancelSource readBound(async::Token{}, 100ms);
    auto n = p.read(ProcessOutput::Stdout, buf, readBound.token());
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(async::kDeadlineExceeded)) << n.error().text();
    async::CancelSource waitBound;
    waitBound.cancel();
    auto st = p.wait(waitBound.token());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(async::kCanceled)) << st.error().text();
    // A fresh token waits again; the wake-up the earlier one left is no end.
    async::CancelSource again(async::Token{}, 100ms);
    auto n2 = p.read(ProcessOutput::Stderr, buf, again.token());
    ASSERT_FALSE(n2);
    EXPECT_TRUE(n2.error().is(async::kDeadlineExceeded));
    async::CancelSource waitAgain(async::Token{}, 100ms);
    auto st2 = p.wait(waitAgain.token());
    ASSERT_FALSE(st2);
    EXPECT_TRUE(st2.error().is(async::kDeadlineExceeded));
}

}  // namespace corv::platform::processtest
