// The tools' end of the broker pipe: line framing and line kinds, read from a
// real local pipe.

#include "localtool/localtool.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "localtools.hpp"
#include "platform/platform.hpp"
#include "protocol/codec.hpp"
#include "testsupport.hpp"

namespace corv::localtool {
namespace {

using testsupport::ScriptedBroker;
using testsupport::TempDir;

// A pipe path no other test uses, named after a temporary directory of
// this test's own: every test running at the same time shares the pipe
// namespace, and a socket path of its own is a POSIX facility only.
std::string freshPipe(const TempDir& tmp, std::string_view what) {
    return std::string(platform::kPipePrefix) + "corv-localtool-" + std::string(what) + "-" +
           tmp.path().filename().string();
}

// Serves `chunks` as separate writes and reads them back through a
// LineReader until it fails; returns the lines and the final error.
std::pair<std::vector<std::string>, Error> readLines(const std::vector<std::string>& chunks) {
    TempDir tmp;
    const std::string path = freshPipe(tmp, "lines");
    ScriptedBroker broker(path, [&](ScriptedBroker::Peer& p) {
        for (const auto& c : chunks)
            if (!p.conn.writeAll(c)) return;
    });
    std::ostringstream err;
    auto req = Request::start("tool", path, protocol::Value::object(), err);
    if (!req) return {{}, req.error()};
    std::vector<std::string> lines;
    for (;;) {
        auto l = req->lines().next();
        if (!l) return {lines, l.error()};
        lines.push_back(*l);
    }
}

TEST(LineReader, FramesLinesAsTheBrokerWritesThem) {
    const std::string longest(kMaxLine, 'a');
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        const Kind* end;
    };
    const Case cases[] = {
        {"lines split across writes",
         {"{\"a\"", ":1}\n{\"b\":2}\n{", "}\n"},
         {"{\"a\":1}", "{\"b\":2}", "{}"},
         &kEOF},
        {"one carriage return before the line feed is dropped",
         {"x\r\n", "y\r\r\n", "\r\n"},
         {"x", "y\r", ""},
         &kEOF},
        {"a last line without a line feed is not a line", {"x\n", "partial"}, {"x"}, &kEOF},
        {"the longest line is accepted", {longest, "\nz\n"}, {longest, "z"}, &kEOF},
        {"one byte more ends the reading",
         {longest + "b", "\nz\n"},
         {},
         &protocol::kMessageTooLarge},
        {"a long line after short ones",
         {"q\n", std::string(kMaxLine + 10, 'c')},
         {"q"},
         &protocol::kMessageTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [lines, err] = readLines(c.chunks);
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(err.is(*c.end)) << err.text();
    }
}

TEST(Request, UnreachableBrokerIsReportedAsDaemonUnavailable) {
    TempDir tmp;
    const std::string path = freshPipe(tmp, "nobody");
    std::ostringstream err;
    auto req = Request::start("corvtool", path, protocol::Value::object(), err);
    ASSERT_FALSE(req);
    EXPECT_TRUE(req.error().is(kNotExist)) << req.error().text();
    EXPECT_EQ(err.str().rfind("corvtool: daemon unavailable: ", 0), 0u) << err.str();
    EXPECT_NE(err.str().find("corv-localtool-nobody-"), std::string::npos) << err.str();
}

TEST(Classify, SortsLinesIntoMessagesSkippedObjectsAndErrors) {
    struct Case {
        const char* line;
        LineKind kind;
    };
    const Case cases[] = {
        {R"({"type":"exec_exit","exit_code":3})", LineKind::Message},
        {R"( {"type":"x"} )", LineKind::Message},
        {R"({})", LineKind::OtherObject},
        {R"({"type":5})", LineKind::OtherObject},
        {R"({"type":""})", LineKind::OtherObject},
        {R"([1,2])", LineKind::NotAnObject},
        {R"(null)", LineKind::NotAnObject},
        {R"("text")", LineKind::NotAnObject},
        {"", LineKind::NotAnObject},
        {R"({"type":"x")", LineKind::NotAnObject},
        {R"({"type":"x"}{})", LineKind::NotAnObject},
    };
    for (const auto& c : cases) {
        protocol::Message m;
        EXPECT_EQ(classify(c.line, m), c.kind) << c.line;
        if (c.kind == LineKind::Message) {
            EXPECT_FALSE(m.type().empty()) << c.line;
        }
    }
}

TEST(Number, TakesTheIntegerPartOfNumbersOnly) {
    struct Case {
        const char* json;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"3", 3},
        {"-1", -1},
        {"2.9", 2},
        {"-2.9", -2},
        {"0.5", 0},
        {"1e300", INT64_MAX},
        {"18446744073709551615", INT64_MAX},
        {R"("3")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = protocol::parseMessage(std::string(R"({"type":"t","v":)") + c.json + "}");
        ASSERT_TRUE(m) << c.json;
        EXPECT_EQ(number(m->find("v")), c.want) << c.json;
    }
    EXPECT_EQ(number(nullptr), std::nullopt);
}

}  // namespace
}  // namespace corv::localtool
