#include "file/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "async/channel.hpp"
#include "crypto/crypto.hpp"
#include "file/secure.hpp"
#include "relay.hpp"
#include "testsupport.hpp"

namespace corv::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
using testsupport::TempDir;

constexpr int64_t kMax = 1 << 20;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha(std::string_view data) {
    return crypto::hexEncode(crypto::sha256(data));
}

// What a test saw of a pulled file's stream.
struct Pulled {
    protocol::CVDSHeader header;
    std::string bytes;
};

// The file service of a client paired with the test Relay, which plays the
// Agent: offers go to Handle, pushed bytes come as streams from the Relay,
// and the answers land in `sent`.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        top = fs::canonical(tmp.path()).string();
        root = top + "/root";
        fs::create_directories(root + "/sub");
        fs::create_directories(top + "/outside");
        auto r = testpeer::Relay::Start({});
        ASSERT_TRUE(r) << r.error().text();
        relay = std::move(*r);
        relay->setTrace(false);
        async::CancelSource bound(async::Token{}, 15s);
        auto c = testpeer::pairedClient(*relay, bound.token());
        ASSERT_TRUE(c) << c.error().text();
        client = std::move(*c);

        service = std::make_unique<Service>(
            [this](const Message& m) {
                (void)sent.trySend(m);
                return Status{};
            },
            std::vector<std::string>{root}, kMax);
        // Pulled files go out from the Relay's side of the connection, so
        // that the test reads them where the client receives streams.
        data = std::make_unique<datastream::Manager>(
            [this](const async::Token& t) { return relay->openStream(t); },
            [this](const protocol::CVDSHeader& h, datastream::ExactReader& r) {
                auto st = service->Receive(h, r);
                (void)received.trySend(crypto::formatUUID(h.RequestID));
                return st;
            },
            datastream::Options{.max = kMax, .earlyByteLimit = 2 * kMax});
        service->SetData(data.get());
        client->SetDataHandler([this](transport::StreamPtr s, std::span<const uint8_t> prefix) {
            if (pullSink) {
                readPulled(std::move(s), prefix);
            } else {
                data->Incoming(std::move(s), prefix);
            }
        });
    }
    void TearDown() override {
        if (client) client->SetDataHandler(nullptr);
        if (service) service->Close();
        data.reset();
        service.reset();
        if (client) client->Close();
    }

    void readPulled(transport::StreamPtr s, std::span<const uint8_t> prefix) {
        Pulled p;
        protocol::CVDSBytes h{};
        std::copy(prefix.begin(), prefix.end(), h.begin());
        s->setReadDeadline(transport::Clock::now() + 10s);
        if (!s->readFull(std::span(h).subspan(prefix.size()))) return;
        p.header = *protocol::ParseCVDSHeader(h);
        std::array<uint8_t, 4096> buf;
        while (auto n = s->read(buf))
            p.bytes.append(buf.begin(), buf.begin() + static_cast<long>(*n));
        (void)s->closeWrite();
        (void)pulled.trySend(std::move(p));
    }

    // The next message the service sent.
    Message next() {
        async::CancelSource bound(async::Token{}, 10s);
        auto m = sent.receive(bound.token());
        EXPECT_TRUE(m) << "no message";
        return m ? *m : Message();
    }
    // True when the service sent nothing more for a moment.
    bool quiet() {
        async::CancelSource bound(async::Token{}, 200ms);
        return !sent.receive(bound.token());
    }

    Message push(const std::string& id, const std::string& path, std::string_view content,
                 protocol::Value extra = protocol::Value::object()) {
        Message m("file_offer", {{"request_id", id},
                                 {"source_id", "agent-1"},
                                 {"direction", "push"},
                                 {"path", path},
                                 {"size", static_cast<int64_t>(content.size())},
                                 {"sha256", sha(content)}});
        for (auto& [k, v] : extra.items())
            m.set(k, v);
        return m;
    }

    // Sends the bytes of a push from the Agent's side.
    void stream(const std::string& id, std::string_view content) {
        async::CancelSource bound(async::Token{}, 10s);
        auto s = relay->openStream(bound.token());
        ASSERT_TRUE(s) << s.error().text();
        protocol::CVDSHeader h;
        h.Kind = protocol::kCVDSKindFile;
        h.Direction = protocol::kCVDSDirectionPush;
        h.Flags = protocol::kCVDSFlags;
        h.RequestID = *crypto::parseUUID(id);
        h.Length = content.size();
        (*s)->setWriteDeadline(transport::Clock::now() + 10s);
        ASSERT_TRUE((*s)->write(*h.MarshalBinary()));
        ASSERT_TRUE((*s)->write(content));
        ASSERT_TRUE((*s)->closeWrite());
    }

    // Names in `dir` other than the ones the test made: temporary files.
    std::vector<std::string> leftovers(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            auto name = e.path().filename().string();
            if (name.find(".corvcp-") != std::string::npos) out.push_back(name);
        }
        return out;
    }

    TempDir tmp;
    std::string top, root;
    std::unique_ptr<testpeer::Relay> relay;
    std::unique_ptr<transport::Client> client;
    std::unique_ptr<Service> service;
    std::unique_ptr<datastream::Manager> data;
    async::Channel<Message> sent{64};
    async::Channel<Pulled> pulled{8};
    async::Channel<std::string> received{64};  // the ids whose Receive has ended
    bool pullSink = false;
};

void expectError(const Message& m, const std::string& id, const std::string& code,
                 const std::optional<std::string>& message, const char* what) {
    EXPECT_EQ(m.getString("type"), "file_error") << what;
    EXPECT_EQ(m.getString("request_id"), id) << what;
    EXPECT_EQ(m.getString("code"), code) << what;
    EXPECT_EQ(m.has("message") ? std::optional(m.getString("message")) : std::nullopt, message)
        << what;
}

TEST_F(ServiceTest, PushLandsWithItsModeAndTimeAfterItsDigestMatched) {
    struct Case {
        const char* name;
        std::string content;
        protocol::Value extra;
        mode_t mode;
        int64_t mtimeMs;
    } cases[] = {
        {"with mode and time",
         std::string(150000, 'x') + "end",
         {{"mode", 0640}, {"mtime_ms", 1700000000123}},
         0640,
         1700000000123},
        {"empty, without either", "", protocol::Value::object(), 0, 0},
        {"set-user-id dropped", "run me", {{"mode", 04755}}, 0755, 0},
        {"set-group-id and sticky dropped", "x", {{"mode", 07755}}, 0755, 0},
    };
    for (const auto& c : cases) {
        const std::string id = crypto::newUUID();
        const std::string path = root + "/sub/" + c.name;
        ASSERT_TRUE(service->Handle(push(id, path, c.content, c.extra)));
        auto accept = next();
        ASSERT_EQ(accept.getString("type"), "file_accept") << c.name;
        EXPECT_EQ(accept.getString("request_id"), id);
        EXPECT_EQ(accept.getInt("offset"), 0);
        EXPECT_FALSE(fs::exists(path)) << c.name << ": nothing at the final path before the data";
        stream(id, c.content);
        auto done = next();
        ASSERT_EQ(done.getString("type"), "file_complete") << c.name << ": " << done.value().dump();
        EXPECT_EQ(done.getInt("size"), static_cast<int64_t>(c.content.size()));
        EXPECT_EQ(done.getString("sha256"), sha(c.content));
        EXPECT_EQ(slurp(path), c.content) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, c.mtimeMs)
            << c.name;
    }
    EXPECT_TRUE(leftovers(root + "/sub").empty());
}

TEST_F(ServiceTest, RefusedPushesWriteNothing) {
    fs::create_directory_symlink(top + "/outside", root + "/escape");
    std::ofstream(top + "/outside/victim") << "keep";
    fs::create_symlink(top + "/outside/victim", root + "/sub/link");
    std::ofstream(root + "/sub/existing") << "old";
    const std::string id = crypto::newUUID();
    struct Case {
        const char* name;
        Message offer;
        std::string code;
        std::optional<std::string> message;
    } cases[] = {
        {"upper-case id", push("0F8FAD5B-D9CB-469F-A165-70867728950E", root + "/a", "x"),
         "invalid_request", std::nullopt},
        {"outside every root", push(id, top + "/outside/new", "x"), "path_outside_root",
         "unsafe file path"},
        {"climbing out by name", push(id, root + "/../outside/new", "x"), "path_outside_root",
         "unsafe file path"},
        {"through a linked directory", push(id, root + "/escape/new", "x"), "path_outside_root",
         "unsafe file path"},
        {"onto a link", push(id, root + "/sub/link", "x", {{"overwrite", true}}),
         "path_outside_root", "unsafe file path"},
        {"relative path", push(id, "sub/new", "x"), "path_outside_root", "unsafe file path"},
        {"existing file", push(id, root + "/sub/existing", "x"), "already_exists",
         "file already exists"},
        {"too large", push(id, root + "/big", std::string(kMax + 1, 'b')), "too_large",
         std::nullopt},
        {"bad digest", push(id, root + "/a", "x", {{"sha256", "xyz"}}), "invalid_request",
         "invalid sha256"},
        {"negative size", push(id, root + "/a", "x", {{"size", -1}}), "invalid_request",
         std::nullopt},
        {"size as text", push(id, root + "/a", "x", {{"size", "1"}}), "invalid_request",
         std::nullopt},
        {"unknown direction", push(id, root + "/a", "x", {{"direction", "sideways"}}),
         "invalid_request", std::nullopt},
        {"a mode beyond any number",
         push(id, root + "/a", "x", {{"mode", std::numeric_limits<double>::infinity()}}),
         "invalid_request", "mode: number out of range"},
        {"a fractional mode", push(id, root + "/a", "x", {{"mode", 420.5}}), "invalid_request",
         "mode: not an integer"},
        {"a time as text", push(id, root + "/a", "x", {{"mtime_ms", "1700000000000"}}),
         "invalid_request", "mtime_ms: not a number"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(service->Handle(c.offer)) << c.name;
        expectError(next(), c.offer.getString("request_id"), c.code, c.message, c.name);
    }
    EXPECT_EQ(slurp(top + "/outside/victim"), "keep");
    EXPECT_EQ(slurp(root + "/sub/existing"), "old");
    EXPECT_FALSE(fs::exists(top + "/outside/new"));
    EXPECT_FALSE(fs::exists(root + "/a"));
    EXPECT_TRUE(leftovers(root).empty());
    EXPECT_TRUE(leftovers(root + "/sub").empty());
    EXPECT_TRUE(leftovers(top + "/outside").empty());
}

TEST_F(ServiceTest, OverwriteReplacesAndAWrongDigestLeavesNothing) {
    const std::string path = root + "/sub/f";
    std::ofstream(path) << "old";
    std::string id = crypto::newUUID();
    ASSERT_TRUE(service->Handle(push(id, path, "new content", {{"overwrite", true}})));
    ASSERT_EQ(next().getString("type"), "file_accept");
    stream(id, "new content");
    ASSERT_EQ(next().getString("type"), "file_complete");
    EXPECT_EQ(slurp(path), "new content");

    // The offer names one digest, the bytes have another.
    id = crypto::newUUID();
    ASSERT_TRUE(service->Handle(
        push(id, root + "/sub/g", "right", {{"sha256", sha("wrong")}, {"size", 5}})));
    ASSERT_EQ(next().getString("type"), "file_accept");
    stream(id, "right");
    expectError(next(), id, "sha256_mismatch", std::nullopt, "digest");
    EXPECT_FALSE(fs::exists(root + "/sub/g"));
    EXPECT_TRUE(leftovers(root + "/sub").empty());
}

TEST_F(ServiceTest, TwoPushesToOneTargetAtOnce) {
    const std::string first = crypto::newUUID(), second = crypto::newUUID();
    ASSERT_TRUE(service->Handle(push(first, root + "/same", "one")));
    ASSERT_EQ(next().getString("type"), "file_accept");
    ASSERT_TRUE(service->Handle(push(second, root + "/same", "two")));
    expectError(next(), second, "already_exists", "concurrent target", "second push");
    stream(first, "one");
    ASSERT_EQ(next().getString("type"), "file_complete");
    EXPECT_EQ(slurp(root + "/same"), "one");
}

// A cancel that lands after a push's last byte but before its commit wins:
// nothing reaches the final path, the temporary file goes, nothing is
// answered, and no other push may take the path until that receive ends.
TEST_F(ServiceTest, ACancelBeforeTheCommitWinsAndHoldsThePathUntilTheReceiveEnds) {
    std::ofstream(root + "/old") << "old";
    struct Case {
        const char* name;
        std::string path;
        protocol::Value extra;
        std::optional<std::string> left;  // what the final path holds afterwards
    } cases[] = {
        {"over an existing file", root + "/old", {{"overwrite", true}}, "old"},
        {"to a new file", root + "/new", protocol::Value::object(), std::nullopt},
    };
    async::CancelSource bound(async::Token{}, 20s);
    for (const auto& c : cases) {
        const std::string id = crypto::newUUID(), second = crypto::newUUID();
        std::optional<Message> secondAnswer;
        service->SetCommitHook([&](const std::string& at) {
            if (at != id) return;
            EXPECT_TRUE(service->Handle(Message("file_cancel", {{"request_id", id}})));
            EXPECT_TRUE(service->Handle(push(second, c.path, "other", c.extra)));
            secondAnswer = next();
        });
        ASSERT_TRUE(service->Handle(push(id, c.path, "new bytes", c.extra)));
        ASSERT_EQ(next().getString("type"), "file_accept") << c.name;
        stream(id, "new bytes");
        EXPECT_EQ(received.receive(bound.token()).value_or("none"), id) << c.name;
        service->SetCommitHook(nullptr);

        ASSERT_TRUE(secondAnswer) << c.name;
        expectError(*secondAnswer, second, "already_exists", "concurrent target", c.name);
        const auto answered = sent.tryReceive();
        EXPECT_FALSE(answered) << c.name << ": the cancelled push was answered "
                               << answered->value().dump();
        EXPECT_EQ(fs::exists(c.path) ? std::optional(slurp(c.path)) : std::nullopt, c.left)
            << c.name;
        EXPECT_TRUE(leftovers(root).empty()) << c.name;

        // Once that receive has ended, the path is free again.
        const std::string third = crypto::newUUID();
        ASSERT_TRUE(service->Handle(push(third, c.path, "third", {{"overwrite", true}})));
        ASSERT_EQ(next().getString("type"), "file_accept") << c.name;
        stream(third, "third");
        ASSERT_EQ(next().getString("type"), "file_complete") << c.name;
        EXPECT_EQ(received.receive(bound.token()).value_or("none"), third) << c.name;
        EXPECT_EQ(slurp(c.path), "third") << c.name;
    }
}

TEST_F(ServiceTest, PullSendsTheFileWithItsDigestAndRefusesWhatItMustNot) {
    pullSink = true;
    const std::string content(300000, 'p');
    std::ofstream(root + "/sub/data") << content;
    ::chmod((root + "/sub/data").c_str(), 0604);
    const std::string id = crypto::newUUID();
    Message offer("file_offer", {{"request_id", id},
                                 {"source_id", "agent-1"},
                                 {"direction", "pull"},
                                 {"path", root + "/sub/data"}});
    ASSERT_TRUE(service->Handle(offer));
    auto accept = next();
    ASSERT_EQ(accept.getString("type"), "file_accept");
    EXPECT_EQ(accept.getInt("size"), static_cast<int64_t>(content.size()));
    EXPECT_EQ(accept.getString("sha256"), sha(content));
    EXPECT_EQ(accept.getInt("mode"), 0604);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/sub/data").c_str(), &st), 0);
    EXPECT_EQ(accept.getInt("mtime_ms"),
              int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    async::CancelSource bound(async::Token{}, 15s);
    auto got = pulled.receive(bound.token());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.Direction, protocol::kCVDSDirectionPull);
    EXPECT_EQ(crypto::formatUUID(got->header.RequestID), id);
    EXPECT_EQ(got->bytes, content);
    EXPECT_TRUE(quiet()) << "nothing is sent after a successful pull";

    fs::create_symlink(root + "/sub/data", root + "/link");
    std::ofstream(root + "/big") << std::string(kMax + 1, 'b');
    struct Case {
        const char* name;
        std::string path;
        std::string code;
        std::optional<std::string> message;
    } cases[] = {
        {"a directory", root + "/sub", "path_outside_root", "unsafe file path"},
        {"a missing file", root + "/none", "path_outside_root", "unsafe file path"},
        {"a link", root + "/link", "path_outside_root", "unsafe file path"},
        {"climbing out", root + "/sub/../../outside", "path_outside_root", "unsafe file path"},
        {"too large", root + "/big", "too_large", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string pid = crypto::newUUID();
        ASSERT_TRUE(service->Handle(Message("file_offer", {{"request_id", pid},
                                                           {"source_id", "agent-1"},
                                                           {"direction", "pull"},
                                                           {"path", c.path}})));
        expectError(next(), pid, c.code, c.message, c.name);
    }
}

TEST_F(ServiceTest, OfferWorkersAreBoundedAndACancelWaitsForItsOffer) {
    // Directory work holds every offer at the barrier until it is released.
    auto pendingWork = std::make_shared<async::Event>();
    service->SetDirectoryBarrier([pendingWork] { return pendingWork; });
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(crypto::newUUID());
        ASSERT_TRUE(service->Handle(push(ids.back(), root + "/f" + std::to_string(i), "x")));
    }
    const std::string ninth = crypto::newUUID();
    ASSERT_TRUE(service->Handle(push(ninth, root + "/f9", "x")));
    expectError(next(), ninth, "busy", "file offer workers are busy", "ninth offer");
    EXPECT_TRUE(quiet()) << "the eight wait at the barrier";

    // A cancel of the first arrives while its offer waits: it runs after it.
    ASSERT_TRUE(service->Handle(Message("file_cancel", {{"request_id", ids[0]}})));
    pendingWork->set();
    std::set<std::string> accepted;
    for (int i = 0; i < 8; ++i) {
        auto m = next();
        EXPECT_EQ(m.getString("type"), "file_accept");
        accepted.insert(m.getString("request_id"));
    }
    EXPECT_EQ(accepted.size(), 8u);
    // The same offer again is chained after the cancel: it finds the first
    // one's target free again only if the cancel ran after that offer.
    ASSERT_TRUE(service->Handle(push(ids[0], root + "/f0", "x")));
    EXPECT_EQ(next().getString("type"), "file_accept");
    EXPECT_EQ(leftovers(root).size(), 8u);
    service->Close();
    EXPECT_TRUE(leftovers(root).empty()) << "closing removes every temporary file";
}

}  // namespace
}  // namespace corv::file

namespace corv::file {
namespace {

// The digest covers the whole file whatever size the caller saw: the file may
// have grown or shrunk since, and the buffer is sized from that figure.
TEST(HashFile, DigestsTheWholeFileWhateverSizeTheCallerSaw) {
    TempDir dir;
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7) ^ (i >> 11));
    std::ofstream(dir.str() + "/f", std::ios::binary) << content;
    auto root = platform::Dir::open(dir.str());
    ASSERT_TRUE(root) << root.error().text();
    const auto n = static_cast<int64_t>(content.size());
    for (int64_t seen :
         {int64_t{0}, int64_t{1}, int64_t{4096}, n - 1, n, n + 1, int64_t{1} << 40}) {
        auto f = root->openFile("f");
        ASSERT_TRUE(f) << f.error().text();
        auto got = detail::hashFile(*f, seen, async::Token());
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, sha(content)) << "size seen " << seen;
        // Left at its start: the next read gets the first bytes.
        std::vector<uint8_t> first(4);
        ASSERT_EQ(f->read(first).value_or(0), 4u);
        EXPECT_EQ(std::string(first.begin(), first.end()), content.substr(0, 4));
    }
}

}  // namespace
}  // namespace corv::file
