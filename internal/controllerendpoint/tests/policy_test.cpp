#include "controllerendpoint/policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testsupport.hpp"

namespace corv::controllerendpoint {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A tree with two roots, a directory outside both, a file, and links from
// inside a root to another root and to the outside.
struct Tree {
    TempDir tmp;
    std::string top = fs::canonical(tmp.path()).string();
    std::string rootA = top + "/a", rootB = top + "/b", outside = top + "/outside";

    Tree() {
        fs::create_directories(rootA + "/work");
        fs::create_directories(rootB + "/deep/er");
        fs::create_directories(outside);
        std::ofstream(rootA + "/file") << "x";
        fs::create_directory_symlink(rootB + "/deep", rootA + "/to-b");
        fs::create_directory_symlink(outside, rootA + "/escape");
    }

    Policy policy() const { return {"endpoint-1", {rootA, rootB}, {"agent-1"}, true, false, 1000}; }
};

TEST(CheckPolicy, RefusesEachFaultWithItsText) {
    Tree t;
    struct Case {
        const char* name;
        std::function<void(Policy&)> change;
        std::string want;
    } cases[] = {
        {"no endpoint id", [](Policy& p) { p.EndpointID.clear(); },
         "endpoint id must be 1..64 bytes"},
        {"long endpoint id", [](Policy& p) { p.EndpointID.assign(65, 'e'); },
         "endpoint id must be 1..64 bytes"},
        {"zero byte in endpoint id", [](Policy& p) { p.EndpointID = std::string("a\0b", 3); },
         "endpoint id must be 1..64 bytes"},
        {"max file 0", [](Policy& p) { p.MaxFile = 0; }, "max file must be 1..4294967296 bytes"},
        {"max file over 4 GiB", [](Policy& p) { p.MaxFile = kMaxFileLimit + 1; },
         "max file must be 1..4294967296 bytes"},
        {"no roots", [](Policy& p) { p.Roots.clear(); }, "at least one allowed root is required"},
        {"relative root", [](Policy& p) { p.Roots = {"srv/data"}; },
         "allowed root must be absolute: \"srv/data\""},
        {"empty root", [](Policy& p) { p.Roots = {""}; }, "allowed root must be absolute: \"\""},
        {"root that is a file", [&](Policy& p) { p.Roots = {t.rootA + "/file"}; },
         "allowed root is not a directory: \"" + t.rootA + "/file\""},
        {"missing root", [&](Policy& p) { p.Roots = {t.top + "/none"}; },
         "resolve allowed root \"" + t.top + "/none\": realpath " + t.top +
             "/none: no such file or directory"},
        {"long source",
         [](Policy& p) {
             p.TrustedSources = {"ok", std::string(65, 's')};
         },
         "trusted source must be 1..64 bytes: \"" + std::string(65, 's') + "\""},
        {"empty source", [](Policy& p) { p.TrustedSources = {""}; },
         "trusted source must be 1..64 bytes: \"\""},
        {"no sources", [](Policy& p) { p.TrustedSources.clear(); },
         "at least one trusted source is required"},
    };
    for (const auto& c : cases) {
        Policy p = t.policy();
        c.change(p);
        auto checked = checkPolicy(p);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().text(), c.want) << c.name;
    }
}

TEST(CheckPolicy, KeepsCleanedRootsAndCollapsesSources) {
    Tree t;
    Policy p = t.policy();
    p.Roots = {t.rootA + "/", t.rootB + "/./deep/.."};
    p.TrustedSources = {"agent-1", std::string(64, 's'), "agent-1"};
    p.MaxFile = kMaxFileLimit;
    auto checked = checkPolicy(p);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(checked->policy.Roots, (std::vector<std::string>{t.rootA, t.rootB}));
    EXPECT_EQ(checked->trusted, (std::set<std::string>{"agent-1", std::string(64, 's')}));
}

TEST(EarlyByteLimit, TwiceTheLargestFileUpToOneGiB) {
    EXPECT_EQ(earlyByteLimit(1000), 2000);
    EXPECT_EQ(earlyByteLimit(kMaxFileLimit), 2147483648);
}

TEST(PrepareExecCWD, ConfinesTheWorkingDirectoryToTheRoots) {
    Tree t;
    const std::vector<std::string> roots = {t.rootA, t.rootB};
    struct Case {
        const char* name;
        std::optional<protocol::Value> cwd;  // nullopt: no "cwd" member
        std::optional<std::string> want;     // the rewritten cwd, nullopt: refused
    } cases[] = {
        {"absent: the first root", std::nullopt, t.rootA},
        {"inside a root", t.rootA + "/work/", t.rootA + "/work"},
        {"a root itself", t.rootB, t.rootB},
        {"through a link into another root", t.rootA + "/to-b/er", t.rootB + "/deep/er"},
        {"through a link to the outside", t.rootA + "/escape", std::nullopt},
        {"outside every root", t.outside, std::nullopt},
        {"climbing out by name", t.rootA + "/../outside", std::nullopt},
        {"a file", t.rootA + "/file", std::nullopt},
        {"missing", t.rootA + "/none", std::nullopt},
        {"relative", "a/work", std::nullopt},
        {"empty", "", std::nullopt},
        {"a number", protocol::Value(5), std::nullopt},
        {"null", protocol::Value(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        protocol::Message m("exec_start", {{"request_id", "r"}});
        if (c.cwd) m.set("cwd", *c.cwd);
        const auto before = m.value();
        const bool ok = prepareExecCWD(m, roots);
        ASSERT_EQ(ok, c.want.has_value()) << c.name;
        if (c.want) {
            EXPECT_EQ(m.getString("cwd"), *c.want) << c.name;
        } else {
            EXPECT_EQ(m.value(), before) << c.name;
        }
    }
}

TEST(Refusal, AnswersEachStartRequestInItsOwnWords) {
    auto exec = refusal("exec_start", "r1", "permission_denied", "source is not trusted");
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->value(), protocol::Value::parse(R"({"type":"exec_rejected","request_id":"r1",
        "reason":"permission_denied","message":"source is not trusted"})"));
    auto file = refusal("file_offer", "", "permission_denied", "source is not trusted");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->value(), protocol::Value::parse(R"({"type":"file_error","request_id":"",
        "code":"permission_denied","message":"source is not trusted"})"));
    auto sync = refusal("sync_start", "r3", "permission_denied", "source is not trusted");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->getString("type"), "sync_error");
    EXPECT_EQ(sync->getString("code"), "permission_denied");
    EXPECT_FALSE(refusal("file_cancel", "r4", "permission_denied", "x"));
}

}  // namespace
}  // namespace corv::controllerendpoint
