#include "resourcesideband/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace corv::resourcesideband {
namespace {

const Kind* kindOf(const Error& e) {
    for (const Kind* k : {&kFrameLimit, &kInvalidJSON, &kDuplicateKey, &kInvalidOp,
                          &kInvalidCounter, &kInvalidBase64, &kFrameDecode, &kBufferFull})
        if (e.is(*k)) return k;
    return nullptr;
}

TEST(ParseFrame, RefusesEachMalformedLineWithItsError) {
    struct Case {
        std::string line;
        const Kind* want;
    } cases[] = {
        {R"({"op":"output","data":"\xff"})", &kInvalidJSON},    // bad UTF-8
        {"{\"op\":\"x\",\"id\":\"\xc0\xaf\"}", &kInvalidJSON},  // overlong form
        {R"({"op":"x","id":"\u12"})", &kInvalidJSON},           // short escape
        {R"({"op":"x","id":"\udc00"})", &kInvalidJSON},         // lone low surrogate
        {R"({"op":"x","id":"\ud800"})", &kInvalidJSON},         // high, nothing after
        {R"({"op":"x","id":"\ud800\u0041"})", &kInvalidJSON},   // high, then no low
        {R"({"op":"x","id":"\ud800x"})", &kInvalidJSON},        // high, then text
        {R"({"op":"x")", &kInvalidJSON},                        // cut short
        {R"({"op":"x"} {"op":"y"})", &kInvalidJSON},            // two values
        {R"({"op":"x","op":"y"})", &kDuplicateKey},             // top level
        {R"({"op":"x","sessions":[{"op":"a","id":"1","id":"2"}]})", &kDuplicateKey},
        {R"({"op":"x","credential":{"agent":"a","agent":"a"}})", &kDuplicateKey},
        {R"({"op":"x","extra":1})", &kFrameDecode},  // unknown key
        {R"({"op":"x","sessions":[{"op":"a","bogus":""}]})", &kFrameDecode},
        {R"({"op":"x","credential":{"agent":"a","x":1}})", &kFrameDecode},
        {R"({"op":"x","seq":7})", &kFrameDecode},      // counter as number
        {R"({"op":"x","cols":"80"})", &kFrameDecode},  // integer as text
        {R"({"op":"x","cols":1.5})", &kFrameDecode},
        {R"(["op"])", &kFrameDecode},
        {R"({"id":"1"})", &kInvalidOp},
        {R"({"op":""})", &kInvalidOp},
        {R"({"op":"x","seq":"07"})", &kInvalidCounter},
        {R"({"op":"x","seq":""})", &kInvalidCounter},  // present but empty
        {R"({"op":"x","cursor":"-1"})", &kInvalidCounter},
        {R"({"op":"x","epoch":"+1"})", &kInvalidCounter},
        {R"({"op":"x","generation":"18446744073709551616"})", &kInvalidCounter},
        {R"({"op":"x","deadline":"1e3"})", &kInvalidCounter},
        {R"({"op":"x","seq":null})", &kInvalidCounter},
        {R"({"op":"x","data":"Zh=="})", &kInvalidBase64},  // spare bits set
        {R"({"op":"x","data":"Zg"})", &kInvalidBase64},    // no padding
        {R"({"op":"x","data":"Zm9v\n"})", &kInvalidBase64},
        {R"({"op":"x","data":"Zm-v"})", &kInvalidBase64},  // URL alphabet
    };
    for (const auto& c : cases) {
        auto f = parseFrame(c.line);
        ASSERT_FALSE(f) << c.line;
        EXPECT_EQ(kindOf(f.error()), c.want) << c.line << " -> " << f.error().text();
    }
}

TEST(ParseFrame, AcceptsWellFormedFramesAndReadsEveryField) {
    auto f = parseFrame(
        R"({"op":"result","id":"a1","seq":"0","cursor":"18446744073709551615","data":"Zm9vYg==",)"
        R"("cols":80,"rows":-1,"code":0,"state":"\ud83d\ude00<","sessions":[{"op":"s","cwd":"/"}],)"
        R"("credential":{"agent":"m","ca":"AQI=","invitation":true},"error":null})");
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Op, "result");
    EXPECT_EQ(f->Seq, "0");
    EXPECT_EQ(parseCounter(f->Cursor), UINT64_MAX);
    EXPECT_EQ(f->Cols, 80);
    EXPECT_EQ(f->Rows, -1);
    EXPECT_EQ(f->State, "\xf0\x9f\x98\x80<");
    ASSERT_EQ(f->Sessions.size(), 1u);
    EXPECT_EQ(f->Sessions[0].CWD, "/");
    ASSERT_TRUE(f->Credential);
    EXPECT_EQ(f->Credential->CA, (crypto::Bytes{1, 2}));
    EXPECT_TRUE(f->Credential->Invitation);
}

TEST(EncodeFrame, KeepsTheFrameOrderLeavesEmptyKeysOutAndReadsBack) {
    Frame f;
    f.Op = "join";
    f.Seq = "3";
    f.ID = "r<1>&";
    f.Cols = 80;
    f.Credential.emplace();
    f.Credential->Agent = "m";
    f.Credential->Key = {9};
    EXPECT_EQ(
        encodeFrame(f),
        R"({"op":"join","id":"r<1>&","seq":"3","cols":80,"credential":{"agent":"m","key":"CQ=="}})");
    EXPECT_EQ(encodeFrame(f, /*escapeHTML=*/true),
              R"({"op":"join","id":"r\u003c1\u003e\u0026","seq":"3","cols":80,)"
              R"("credential":{"agent":"m","key":"CQ=="}})");
    EXPECT_EQ(encodeFrame(Frame()), R"({"op":""})");
    auto back = parseFrame(encodeFrame(f));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, f);
}

TEST(FrameLine, RefusesJSONOverTheLimit) {
    Frame f;
    f.Op = "x";
    f.ID = "-";
    const size_t overhead = encodeFrame(f).size() - 1;
    f.ID.assign(kMaxFrame - overhead, 'a');
    auto fits = frameLine(f);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), kMaxFrame + 1);
    f.ID += 'a';
    auto over = frameLine(f);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(kFrameLimit));
}

// A reader over fixed text, handing it out `step` bytes at a time.
FrameReader readerOver(std::string text, size_t step) {
    return FrameReader([text = std::move(text), step,
                        pos = size_t{0}](std::span<uint8_t> buf) mutable -> Result<size_t> {
        if (pos == text.size()) return fail(kEOF);
        size_t n = std::min({step, buf.size(), text.size() - pos});
        std::memcpy(buf.data(), text.data() + pos, n);
        pos += n;
        return n;
    });
}

std::string lineOfSize(size_t jsonSize) {
    std::string head = R"({"op":"x","id":")";
    return head + std::string(jsonSize - head.size() - 2, 'a') + "\"}\n";
}

TEST(FrameReader, ReadsLinesAcrossReadsAndBoundsTheirLength) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
        auto r = readerOver(R"({"op":"a"})"
                            "\n" +
                                lineOfSize(kMaxFrame) + lineOfSize(kMaxFrame + 1) +
                                R"({"op":"b"})" + "\n" + R"({"op":"c"})",
                            step);
        auto a = r.next();
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(a->Op, "a");
        auto largest = r.next();
        ASSERT_TRUE(largest) << largest.error().text();
        EXPECT_EQ(largest->ID.size(), kMaxFrame - 18);
        auto over = r.next();
        ASSERT_FALSE(over);
        EXPECT_TRUE(over.error().is(kFrameLimit));
        auto b = r.next();  // the reader goes on after the refused line
        ASSERT_TRUE(b) << b.error().text();
        EXPECT_EQ(b->Op, "b");
        auto end = r.next();  // no line feed before the end
        ASSERT_FALSE(end);
        EXPECT_TRUE(end.error().is(kEOF));
    }
}

TEST(FrameReader, ALineThatOverflowsTheBufferIsRefused) {
    auto r = readerOver(std::string(kMaxFrame + 2, 'a') + "\n", 4096);
    auto f = r.next();
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is(kBufferFull));
}

TEST(ParseCounter, TakesOnlyTheCanonicalForm) {
    EXPECT_EQ(parseCounter("0"), 0u);
    EXPECT_EQ(parseCounter("18446744073709551615"), UINT64_MAX);
    for (std::string_view bad : {"", "00", "01", "-0", " 1", "1 ", "18446744073709551616", "0x1"})
        EXPECT_FALSE(parseCounter(bad)) << bad;
}

}  // namespace
}  // namespace corv::resourcesideband
