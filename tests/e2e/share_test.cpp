// corvane share and share init against the test peer, whose Agent serves the
// resource console with the store that share init wrote.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "peer_fixture.hpp"
#include "resourcesideband/frame.hpp"
#include "resourcesideband/store.hpp"
#include "sideband.hpp"

namespace corv::e2e {
namespace {

namespace rs = resourcesideband;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Share : public PeerTest {
  protected:
    std::string store() const { return dir_.str() + "/agent/store.json"; }
    std::string admin() const { return dir_.str() + "/device/admin.json"; }

    testsupport::ChildResult init() const {
        return corvane({"share", "init", "--store", store(), "--credential=" + admin(),
                        "--agent-id", "agent-machine-1", "--group", "team", "--resource", "alice"});
    }

    // share init, then the peer with the console's Agent side on its store.
    void startWithSideband() {
        auto made = init();
        ASSERT_EQ(made.exitCode, 0) << made.err;
        auto s = rs::ReadStore(store());
        ASSERT_TRUE(s) << s.error().text();
        sideband_ = testpeer::Sideband::Start(*s);
        testpeer::Options o;
        o.sideband = sideband_;
        startPeer(o);
        relay_->setTrace(false);
    }

    std::unique_ptr<testsupport::Tmux> share(const std::string& extra = "") {
        auto t = corvaneInTerminal("share peer --credential " + admin() + " " + extra, 220, 40);
        EXPECT_TRUE(t->waitText(R"("op":"welcome","capability":"controller-resource.v1")"))
            << t->screen();
        return t;
    }

    void TearDown() override {
        PeerTest::TearDown();
        sideband_.reset();
    }

    std::shared_ptr<testpeer::Sideband> sideband_;
};

TEST_F(Share, InitWritesAVerifiableStoreOnceAndPrivately) {
    auto r = init();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    for (const auto& path : {store(), admin()}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    auto cred = rs::ReadCredential(admin());
    ASSERT_TRUE(cred) << cred.error().text();
    auto ca = dir_.file("rca.pem", crypto::Certificate::fromDER(cred->CA)->pem());
    auto leaf = dir_.file("leaf.pem", crypto::Certificate::fromDER(cred->Certificate)->pem());
    auto verified = testsupport::runChild(
        "/usr/bin/certtool",
        {"certtool", "--verify", "--load-ca-certificate", ca, "--infile", leaf},
        {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    const std::string before = slurp(store()) + slurp(admin());
    auto again = init();
    EXPECT_EQ(again.exitCode, 255);
    EXPECT_EQ(again.err, "corvane: bootstrap destination already exists\n");
    EXPECT_EQ(slurp(store()) + slurp(admin()), before);

    auto half = corvane({"share", "init", "--store", store()});
    EXPECT_EQ(half.exitCode, 255);
    EXPECT_EQ(half.err, "corvane: share init requires --store and --credential\n");
}

TEST_F(Share, UsageAndMissingCredential) {
    for (const auto& args : {std::vector<std::string>{"share"}, {"share", "--help"}}) {
        auto r = corvane(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("corvane share [profile] --credential DEVICE"), std::string::npos);
        EXPECT_NE(r.out.find("resize_grant, input,\nresize, leave, close."), std::string::npos);
    }
    ASSERT_EQ(init().exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"share", "-h"}, "corvane: share requires --credential\n"},
        {{"share", "-credential", admin(), "peer"}, "corvane: share requires --credential\n"},
        {{"share", "peer", "--credential"}, "corvane: missing --credential value\n"},
        {{"share", "--credential=" + admin(), "--save-credential"},
         "corvane: missing --save-credential value\n"},
        {{"share", "--credential", admin(), "--server", "127.0.0.1:9", "--code", "123456", "--new"},
         "corvane: share does not accept --new; use an explicit create request\n"},
        {{"share", "--credential", dir_.str() + "/none.json"}, ""},
    };
    for (const auto& c : cases) {
        auto r = corvane(c.args);
        EXPECT_EQ(r.exitCode, 255) << c.args.back();
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_NE(r.err.find("none.json"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Share, WelcomesAnswersAndSavesAnInvitedCredential) {
    startWithSideband();
    const std::string saved = dir_.str() + "/guest/bob.json";
    auto t = share("--save-credential " + saved);
    t->type(R"({"op":"list","id":"r1"})");
    t->keys("Enter");
    EXPECT_TRUE(t->waitText(R"({"op":"result","id":"r1","action":"list"})")) << t->screen();

    t->type(R"({"op":"invite","id":"r2","resource":"bob"})");
    t->keys("Enter");
    EXPECT_TRUE(t->waitText(R"("state":"credential_saved")")) << t->screen();
    EXPECT_EQ(t->screen().find("\"credential\""), std::string::npos) << t->screen();
    auto bob = rs::ReadCredential(saved);
    ASSERT_TRUE(bob) << bob.error().text();
    EXPECT_TRUE(bob->Invitation);
    EXPECT_EQ(bob->Resource, "bob");
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(t->screen().find(crypto::base64Encode(bob->Key)), std::string::npos);

    // A result that carries an error is printed as data.
    t->type(R"({"op":"frobnicate","id":"r3"})");
    t->keys("Enter");
    EXPECT_TRUE(t->waitText(R"("id":"r3","action":"frobnicate","error":"unsupported_op")"))
        << t->screen();
    t->keys("C-d");
    EXPECT_EQ(t->waitExit(), 0) << t->screen();
}

TEST_F(Share, InputThatEndsWhileARequestWaitsStillGetsItsResult) {
    startWithSideband();
    // A pipe: its end reaches the command right after the one line.
    auto script =
        dir_.file("pipe.sh", "printf '%s\\n' '{\"op\":\"list\",\"id\":\"z\"}' | " +
                                 std::string(CORVANE_BINARY) + " share peer --credential " +
                                 admin() + "; echo exit=$?\n");
    testsupport::Tmux t("sh " + script, 220, 40, env());
    EXPECT_TRUE(t.waitText("{\"op\":\"result\",\"id\":\"z\",\"action\":\"list\"}\nexit=0"))
        << t.screen();
}

TEST_F(Share, ACredentialResultWithoutASavePathEndsTheCommand) {
    startWithSideband();
    auto t = share();
    t->type(R"({"op":"enroll","id":"e1","resource":"carol"})");
    t->keys("Enter");
    EXPECT_TRUE(t->waitText(
        "corvane: credential result needs --save-credential FILE; secret was not printed"))
        << t->screen();
    EXPECT_EQ(t->waitExit(), 255);
}

TEST_F(Share, EndsWithTheRightMessage) {
    struct Case {
        std::string name;
        std::function<void(testpeer::Sideband&, testpeer::Agent&, testsupport::Tmux&)> act;
        std::string want;
    } cases[] = {
        {"duplicate key",
         [](testpeer::Sideband& s, testpeer::Agent&, testsupport::Tmux&) {
             s.sendLine(R"({"op":"notice","id":"x","id":"y"})");
         },
         "corvane: duplicate_key"},
        {"output gap",
         [](testpeer::Sideband& s, testpeer::Agent&, testsupport::Tmux& t) {
             t.type(R"({"op":"join","id":"j1","incarnation":"inc-1"})");
             t.keys("Enter");
             ASSERT_TRUE(t.waitText(R"("action":"join","incarnation":"inc-1","cursor":"10")"))
                 << t.screen();
             rs::Frame out;
             out.Op = "output";
             out.Incarnation = "inc-1";
             out.Seq = "11";
             out.Data = "aGk=";
             s.sendFrame(out);
             ASSERT_TRUE(
                 t.waitText(R"({"op":"output","incarnation":"inc-1","seq":"11","data":"aGk="})"))
                 << t.screen();
             out.Seq = "13";
             s.sendFrame(out);
         },
         "corvane: output_gap"},
        {"revoked",
         [](testpeer::Sideband& s, testpeer::Agent&, testsupport::Tmux&) {
             rs::Frame f;
             f.Op = "revoked";
             s.sendFrame(f);
         },
         "corvane: revoked"},
        {"agent offline",
         [](testpeer::Sideband&, testpeer::Agent& a, testsupport::Tmux&) {
             a.setOffline("maintenance");
         },
         "corvane: agent_offline"},
    };
    startWithSideband();
    for (const auto& c : cases) {
        agent_->setOnline();
        auto t = share();
        c.act(*sideband_, *agent_, *t);
        EXPECT_TRUE(t->waitText(c.want)) << c.name << "\n" << t->screen();
        EXPECT_EQ(t->waitExit(), 255) << c.name;
    }
}

TEST_F(Share, ASecondRequestBeforeTheResultEndsTheCommand) {
    startWithSideband();
    auto t = share();
    t->type(R"({"op":"hold","id":"h1"})");
    t->keys("Enter");
    t->type(R"({"op":"list","id":"l1"})");
    t->keys("Enter");
    EXPECT_TRUE(t->waitText("corvane: wait for result before sending next console request"))
        << t->screen();
    EXPECT_EQ(t->waitExit(), 255);
}

}  // namespace
}  // namespace corv::e2e
