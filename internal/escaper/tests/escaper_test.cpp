#include "escaper/escaper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corv::escaper {
namespace {

// A win32-input-mode key event sequence.
std::string ev(int vk, int sc, int uc, int kd, int cs, int rc) {
    return "\x1b[" + std::to_string(vk) + ";" + std::to_string(sc) + ";" + std::to_string(uc) +
           ";" + std::to_string(kd) + ";" + std::to_string(cs) + ";" + std::to_string(rc) + "_";
}

const std::string shiftDown = ev(0x10, 42, 0, 1, 16, 1);
const std::string shiftUp = ev(0x10, 42, 0, 0, 0, 1);
const std::string tildeDown = ev(0xC0, 41, '~', 1, 16, 1);
const std::string tildeUp = ev(0xC0, 41, '~', 0, 16, 1);
const std::string dotDown = ev(0xBE, 52, '.', 1, 0, 1);
const std::string dotUp = ev(0xBE, 52, '.', 0, 0, 1);
const std::string enterDown = ev(0x0D, 28, 13, 1, 0, 1);
const std::string xDown = ev(0x58, 45, 'x', 1, 0, 1);

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct Outcome {
    std::string output;
    bool escape = false;
    bool leftover = false;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << testing::PrintToString(o.output) << (o.escape ? " +escape" : "")
              << (o.leftover ? " +leftover" : "");
}

// Feeds the input cut at `cuts` (ascending offsets), as separate reads
// with no packet timer in between; stops at the escape like the caller.
Outcome run(std::string_view input, const std::vector<size_t>& cuts) {
    Escaper e;
    Outcome o;
    size_t from = 0;
    auto bounds = cuts;
    bounds.push_back(input.size());
    for (size_t to : bounds) {
        auto r = e.feed(input.substr(from, to - from));
        o.output += r.output;
        from = to;
        if (r.escape) {
            o.escape = true;
            return o;
        }
    }
    o.leftover = e.hasPacket();
    return o;
}

// The outcome must not depend on how the input was split into reads: in
// one piece, byte by byte, at every single cut and, for short inputs, at
// every pair of cuts.
void expectEverySplit(const std::string& input, const Outcome& want, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(input, {}), want);
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < input.size(); ++i)
        bytewise.push_back(i);
    EXPECT_EQ(run(input, bytewise), want) << "byte by byte";
    for (size_t i = 1; i < input.size(); ++i)
        ASSERT_EQ(run(input, {i}), want) << "cut at " << i;
    if (input.size() <= 64) {
        for (size_t i = 1; i < input.size(); ++i)
            for (size_t j = i + 1; j < input.size(); ++j)
                ASSERT_EQ(run(input, {i, j}), want) << "cuts at " << i << ", " << j;
    }
}

TEST(Escaper, PlainBytes) {
    struct Case {
        std::string name, input;
        Outcome want;
    } cases[] = {
        {"escape as first input", "~.", {"", true}},
        {"escape after a line", "ls\r~.", {"ls\r", true}},
        {"escape after line feed", "x\n~.", {"x\n", true}},
        {"escape after CR LF", "x\r\n~.", {"x\r\n", true}},
        {"not at line start", "a~.", {"a~.", false}},
        {"doubled tilde sends one", "\r~~.", {"\r~.", false}},
        {"doubled tilde at first input", "~~", {"~", false}},
        {"tilde then other key", "\r~x", {"\r~x", false}},
        {"tilde then newline keeps line start", "~\r~.", {"~\r", true}},
        {"input after the escape is dropped", "~.rm -rf\r", {"", true}},
        {"tilde then VT sequence", "\r~\x1b[A", {"\r~\x1b[A", false}},
        {"ESC then a letter",
         "\x1b"
         "x",
         {"\x1b"
          "x",
          false}},
        {"two ESCs", "\x1b\x1b", {"\x1b\x1b", false}},
        {"ESC [ then letter", "\x1b[1;5C", {"\x1b[1;5C", false}},
        {"UTF-8 passes whole", "\xc3\xa9~.\xe2\x80\x94\r~.", {"\xc3\xa9~.\xe2\x80\x94\r", true}},
        {"Ctrl+C is a byte", "\x03\r~.", {"\x03\r", true}},
    };
    for (const auto& c : cases)
        expectEverySplit(c.input, c.want, c.name);
}

TEST(Escaper, KeyEvents) {
    struct Case {
        std::string name, input;
        Outcome want;
    } cases[] = {
        // Shift pressed before the tilde and let go during the escape is
        // released remotely; nothing of the tilde or the dot goes out.
        {"shifted tilde escape",
         shiftDown + tildeDown + tildeUp + shiftUp + dotDown,
         {shiftDown + shiftUp, true}},
        {"tilde escape with releases",
         enterDown + tildeDown + tildeUp + dotDown + dotUp,
         {enterDown, true}},
        {"key pressed and let go during the escape is unseen",
         tildeDown + shiftDown + shiftUp + dotDown,
         {"", true}},
        {"doubled tilde keeps one",
         "\r" + tildeDown + tildeUp + tildeDown + tildeUp,
         {"\r" + tildeDown + tildeUp, false}},
        {"doubled tilde keeps shift events",
         shiftDown + tildeDown + shiftUp + tildeDown + tildeUp,
         {shiftDown + shiftUp + tildeDown + tildeUp, false}},
        {"auto-repeated tilde never escapes",
         ev(0xC0, 41, '~', 1, 0, 2) + ".",
         {ev(0xC0, 41, '~', 1, 0, 2) + ".", false}},
        {"tilde then other key event",
         tildeDown + tildeUp + xDown,
         {tildeDown + tildeUp + xDown, false}},
        {"tilde event then plain dot", tildeDown + ".", {"", true}},
        {"plain tilde then dot event", "~" + dotDown, {"", true}},
        {"enter event sets line start", "ab" + enterDown + "~.", {"ab" + enterDown, true}},
        {"modifier press is not significant",
         "a" + shiftDown + "\r" + shiftDown + "~.",
         {"a" + shiftDown + "\r" + shiftDown, true}},
        {"empty fields read as zero",
         ev(0, 0, '~', 1, 0, 1).replace(2, 1, "") + dotDown,
         {"", true}},
    };
    for (const auto& c : cases)
        expectEverySplit(c.input, c.want, c.name);
}

TEST(Escaper, MalformedKeyEventsArePlainBytes) {
    std::string tooLong = "\x1b[" + std::string(112, '0') + "16;42;0;1;16;1_";
    ASSERT_EQ(tooLong.size(), 129u);
    std::string longest = tooLong.substr(0, 2) + tooLong.substr(3);
    ASSERT_EQ(longest.size(), 128u);
    struct Case {
        std::string name, input;
        Outcome want;
    } cases[] = {
        {"129 bytes", "\r~" + tooLong, {"\r~" + tooLong, false}},
        {"128 bytes is a key event", "\r~" + longest + ".", {"\r", true}},
        {"field above 2147483647",
         "\r~\x1b[16;42;0;1;2147483648;1_",
         {"\r~\x1b[16;42;0;1;2147483648;1_", false}},
        {"field of 2147483647 is fine", "\r~\x1b[16;42;0;1;2147483647;1_.", {"\r", true}},
        {"vk above 255", "\x1b[256;0;0;1;0;1_", {"\x1b[256;0;0;1;0;1_", false}},
        {"uc above 65535", "\x1b[65;0;65536;1;0;1_", {"\x1b[65;0;65536;1;0;1_", false}},
        {"kd above 1", "\x1b[65;0;97;2;0;1_", {"\x1b[65;0;97;2;0;1_", false}},
        {"five fields", "\x1b[65;0;97;1;0_", {"\x1b[65;0;97;1;0_", false}},
        {"seven fields", "\x1b[65;0;97;1;0;1;1_", {"\x1b[65;0;97;1;0;1;1_", false}},
        {"underscore inside", "\x1b[65_0;97;1;0;1_", {"\x1b[65_0;97;1;0;1_", false}},
        {"other letter ends it", "\x1b[65;0;97;1;0;1~", {"\x1b[65;0;97;1;0;1~", false}},
    };
    for (const auto& c : cases)
        expectEverySplit(c.input, c.want, c.name);
}

TEST(Escaper, HeldInputIsBounded) {
    // Each Shift press is 17 bytes and not significant, so it is held.
    ASSERT_EQ(shiftDown.size(), 17u);
    // The tilde (1) and 240 presses make 4081 bytes: still held, escape works.
    Escaper e;
    auto r = e.feed("\r~" + repeat(shiftDown, 240) + ".");
    EXPECT_EQ(r.output, "\r");
    EXPECT_TRUE(r.escape);

    // One more press makes 4098 bytes: everything held goes out as typed and
    // the line start is gone.
    std::string input = "\r~" + repeat(shiftDown, 241) + ".";
    Outcome want{input, false};
    EXPECT_EQ(run(input, {}), want);
    std::vector<size_t> perEvent;
    for (size_t at = 2; at < input.size(); at += shiftDown.size())
        perEvent.push_back(at);
    EXPECT_EQ(run(input, perEvent), want);
}

TEST(Escaper, PacketTimerReleasesUnfinishedSequence) {
    Escaper e;
    auto r = e.feed("\x1b");
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(e.hasPacket());
    EXPECT_EQ(e.flushPacket(), "\x1b");
    EXPECT_FALSE(e.hasPacket());
    EXPECT_EQ(e.flushPacket(), "");

    // A held tilde is released by the flushed ESC like by any key.
    Escaper held;
    EXPECT_EQ(held.feed("\r~\x1b[1;2").output, "\r");
    EXPECT_TRUE(held.hasPacket());
    EXPECT_EQ(held.flushPacket(), "~\x1b[1;2");
    // What follows is new input, not the rest of the sequence.
    auto rest = held.feed(";3_~.");
    EXPECT_EQ(rest.output, ";3_~.");
    EXPECT_FALSE(rest.escape);

    // The flushed bytes leave the line start as the last of them set it.
    Escaper fresh;
    EXPECT_EQ(fresh.feed("\x1b[").output, "");
    EXPECT_EQ(fresh.flushPacket(), "\x1b[");
    EXPECT_EQ(fresh.feed("~.").output, "~.");
}

TEST(Win32KeyToken, ParsesFieldsAndClassifies) {
    auto [t, status] = win32KeyToken(ev(0xC0, 41, '~', 1, 16, 3));
    ASSERT_EQ(status, KeyStatus::Complete);
    EXPECT_EQ(t.wire, ev(0xC0, 41, '~', 1, 16, 3));
    EXPECT_EQ(t.value, '~');
    EXPECT_EQ(t.vk, 0xC0);
    EXPECT_TRUE(t.down);
    EXPECT_TRUE(t.record);
    EXPECT_TRUE(t.significant);
    EXPECT_FALSE(t.escapable) << "repeat count 3";

    struct Case {
        std::string packet;
        KeyStatus status;
    } cases[] = {
        {"", KeyStatus::NotKeyEvent},
        {"\x1b", KeyStatus::Incomplete},
        {"\x1b[", KeyStatus::Incomplete},
        {"\x1b[1;2;3", KeyStatus::Incomplete},
        {"\x1bO", KeyStatus::NotKeyEvent},
        {"x\x1b[", KeyStatus::NotKeyEvent},
        {"\x1b[1;2;3;1;5;1_", KeyStatus::Complete},
        {"\x1b[;;;;;_", KeyStatus::Complete},
        {"\x1b[_", KeyStatus::NotKeyEvent},
        {"\x1b[1;2;3;1;5;1", KeyStatus::Incomplete},
        {"\x1b[1;2;3;1;5;1;", KeyStatus::Incomplete},
        {"\x1b[1;2;3;1;5;99999999999_", KeyStatus::NotKeyEvent},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win32KeyToken(c.packet).second, c.status) << testing::PrintToString(c.packet);

    struct Sig {
        int vk, uc, kd;
        bool significant;
    } sigs[] = {
        {0x10, 0, 1, false},   // Shift down
        {0xA5, 0, 1, false},   // right Alt down
        {0x14, 0, 1, false},   // Caps Lock down
        {0x41, 97, 0, false},  // a up
        {0x41, 97, 1, true},   // a down
        {0x26, 0, 1, true},    // arrow up down: a key without a character
        {0x12, 64, 1, true},   // AltGr producing a character
    };
    for (const auto& s : sigs) {
        auto [tok, st] = win32KeyToken(ev(s.vk, 0, s.uc, s.kd, 0, 1));
        ASSERT_EQ(st, KeyStatus::Complete);
        EXPECT_EQ(tok.significant, s.significant) << s.vk << " " << s.uc << " " << s.kd;
    }
}

}  // namespace
}  // namespace corv::escaper
