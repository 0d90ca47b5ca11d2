#include "datastream/datastream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>

#include "async/event.hpp"
#include "crypto/crypto.hpp"
#include "relay.hpp"

namespace corv::datastream {
namespace {

using namespace std::chrono_literals;
using protocol::CVDSHeader;

constexpr uint64_t kMax = 1 << 20;

CVDSHeader header(const std::string& id, uint64_t length,
                  uint8_t direction = protocol::kCVDSDirectionPush) {
    CVDSHeader h;
    h.Kind = protocol::kCVDSKindFile;
    h.Direction = direction;
    h.Flags = protocol::kCVDSFlags;
    h.RequestID = *crypto::parseUUID(id);
    h.Length = length;
    return h;
}

std::vector<uint8_t> body(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return out;
}

// What a receiver saw of one stream.
struct Received {
    CVDSHeader header;
    std::vector<uint8_t> bytes;
    std::optional<Error> readError;  // the error that ended its reading, if not the end
};

// A Relay and a paired client whose incoming data streams go to a Manager;
// the Relay side writes the streams, as an Agent would.
class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = testpeer::Relay::Start({});
        ASSERT_TRUE(r) << r.error().text();
        relay = std::move(*r);
        relay->setTrace(false);
        async::CancelSource bound(async::Token{}, 15s);
        auto c = testpeer::pairedClient(*relay, bound.token());
        ASSERT_TRUE(c) << c.error().text();
        client = std::move(*c);
        makeManager({});
    }
    void TearDown() override {
        if (client) client->SetDataHandler(nullptr);
        manager.reset();
        if (client) client->Close();
    }

    void makeManager(Options o) {
        if (o.max == 0) o.max = kMax;
        if (o.earlyByteLimit == 0) o.earlyByteLimit = 2 * kMax;
        if (o.earlyTimeout == 5s) o.earlyTimeout = 10s;
        manager = std::make_unique<Manager>(
            [this](const async::Token& t) { return client->OpenStream(t); },
            [this](const CVDSHeader& h, ExactReader& r) { return receive(h, r); }, o);
        client->SetDataHandler([this](transport::StreamPtr s, std::span<const uint8_t> prefix) {
            manager->Incoming(std::move(s), prefix);
        });
    }

    // The default receiver: reads everything, reports it, and fails when
    // told to.
    Status receive(const CVDSHeader& h, ExactReader& r) {
        started.set();
        Received got{h, {}, {}};
        std::vector<uint8_t> buf(7000);
        for (;;) {
            auto n = r.Read(buf);
            if (!n) {
                if (!n.error().is(kEOF)) got.readError = n.error();
                break;
            }
            got.bytes.insert(got.bytes.end(), buf.begin(), buf.begin() + *n);
        }
        received.set_value(std::move(got));
        if (receiverFails) return fail("disk full");
        return {};
    }

    // Opens a stream from the Relay and writes a header and `data`; ends it
    // when `end` is set.
    transport::StreamPtr send(const CVDSHeader& h, std::span<const uint8_t> data, bool end = true) {
        async::CancelSource bound(async::Token{}, 10s);
        auto s = relay->openStream(bound.token());
        EXPECT_TRUE(s) << s.error().text();
        if (!s) return nullptr;
        (*s)->setWriteDeadline(transport::Clock::now() + 10s);
        auto bytes = h.MarshalBinary();
        EXPECT_TRUE(bytes);
        EXPECT_TRUE((*s)->write(*bytes));
        if (!data.empty()) {
            EXPECT_TRUE((*s)->write(data));
        }
        if (end) {
            EXPECT_TRUE((*s)->closeWrite());
        }
        return *s;
    }

    // How the client ended a stream: its reset code, or nullopt for a
    // normal end.
    std::optional<uint64_t> outcome(const transport::StreamPtr& s) {
        async::CancelSource bound(async::Token{}, 15s);
        auto r = s->waitPeerReset(bound.token());
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::optional<uint64_t>(999);
    }

    Received got() {
        auto f = received.get_future();
        EXPECT_EQ(f.wait_for(15s), std::future_status::ready);
        return f.get();
    }

    std::unique_ptr<testpeer::Relay> relay;
    std::unique_ptr<transport::Client> client;
    std::unique_ptr<Manager> manager;
    std::promise<Received> received;
    async::Event started;
    std::atomic<bool> receiverFails = false;
};

const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(ManagerTest, AnnouncedStreamDeliversExactlyItsBytes) {
    const auto data = body(200000);
    ASSERT_TRUE(manager->Expect(kID, data.size(), protocol::kCVDSDirectionPush));
    auto s = send(header(kID, data.size()), data);
    auto r = got();
    EXPECT_EQ(r.header, header(kID, data.size()));
    EXPECT_FALSE(r.readError);
    EXPECT_EQ(r.bytes, data);
    EXPECT_EQ(outcome(s), std::nullopt);
}

TEST_F(ManagerTest, EarlyStreamWaitsForItsAnnouncement) {
    const auto data = body(5000);
    auto s = send(header(kID, data.size()), data);
    async::CancelSource bound(async::Token{}, 10s);
    ASSERT_TRUE(manager->waitEarly(1, bound.token()));
    EXPECT_EQ(manager->pendingBytes(), data.size());
    ASSERT_TRUE(manager->Expect(kID, data.size(), protocol::kCVDSDirectionPush));
    EXPECT_EQ(got().bytes, data);
    EXPECT_EQ(outcome(s), std::nullopt);
    EXPECT_EQ(manager->pendingBytes(), 0u);
}

TEST_F(ManagerTest, EarlyStreamWithOtherValuesIsRefused) {
    struct Case {
        const char* name;
        uint64_t length;
        uint8_t direction;
    } cases[] = {
        {"another length", 11, protocol::kCVDSDirectionPush},
        {"another direction", 10, protocol::kCVDSDirectionPull},
    };
    for (const auto& c : cases) {
        auto s = send(header(kID, 10), body(10));
        async::CancelSource bound(async::Token{}, 10s);
        ASSERT_TRUE(manager->waitEarly(1, bound.token())) << c.name;
        auto e = manager->Expect(kID, c.length, c.direction);
        ASSERT_FALSE(e) << c.name;
        EXPECT_TRUE(e.error().is(kAssociationMismatch)) << c.name;
        EXPECT_EQ(outcome(s), kRejectCode) << c.name;
        EXPECT_EQ(manager->pendingBytes(), 0u) << c.name;
    }
}

TEST_F(ManagerTest, UnannouncedStreamIsRefusedAfterTheEarlyTimeout) {
    makeManager({.earlyTimeout = 300ms});
    auto s = send(header(kID, 10), body(10));
    EXPECT_EQ(outcome(s), kRejectCode);
    EXPECT_EQ(manager->pendingBytes(), 0u);
    // The id is free again: an announcement afterwards waits normally.
    EXPECT_TRUE(manager->Expect(kID, 10, protocol::kCVDSDirectionPush));
}

TEST_F(ManagerTest, WaitingIsBoundedInCountAndBytes) {
    makeManager({.earlyByteLimit = 100});
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i)
        ids.push_back(crypto::newUUID());

    // Eight early streams of 10 bytes wait; a ninth is refused at once.
    std::vector<transport::StreamPtr> early;
    for (int i = 0; i < 8; ++i)
        early.push_back(send(header(ids[i], 10), body(10)));
    async::CancelSource bound(async::Token{}, 10s);
    ASSERT_TRUE(manager->waitEarly(8, bound.token()));
    EXPECT_EQ(outcome(send(header(ids[8], 10), body(10))), kRejectCode);
    EXPECT_EQ(manager->pendingBytes(), 80u);

    // Let one go; a stream of 21 bytes would pass the byte bound of 100.
    manager->Cancel(ids[0]);
    EXPECT_EQ(outcome(early[0]), kRejectCode);
    EXPECT_EQ(manager->pendingBytes(), 70u);
    EXPECT_EQ(outcome(send(header(ids[8], 31), body(31))), kRejectCode);
    EXPECT_EQ(manager->pendingBytes(), 70u);

    // Announcements: a duplicate, then a ninth.
    manager->Close();
    for (auto& s : early)
        EXPECT_EQ(outcome(s), kRejectCode);
    makeManager({});
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(manager->Expect(ids[i], 1, protocol::kCVDSDirectionPush));
    auto dup = manager->Expect(ids[0], 1, protocol::kCVDSDirectionPush);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "duplicate_stream");
    auto ninth = manager->Expect(ids[8], 1, protocol::kCVDSDirectionPush);
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().text(), "too many expected streams");
}

TEST_F(ManagerTest, StreamsThatCannotBeMatchedAreRefusedWithoutTheReceiver) {
    struct Case {
        const char* name;
        std::function<transport::StreamPtr()> send;
    } cases[] = {
        {"length above the largest file",
         [&] {
             EXPECT_TRUE(manager->Expect(kID, kMax + 1, protocol::kCVDSDirectionPush));
             return send(header(kID, kMax + 1), {});
         }},
        {"announced with another length",
         [&] {
             EXPECT_TRUE(manager->Expect(kOther, 5, protocol::kCVDSDirectionPush));
             return send(header(kOther, 6), body(6));
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.send()), kRejectCode) << c.name;
    }
    // The receiver never ran.
    EXPECT_EQ(received.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(ManagerTest, StreamMustEndExactlyAtItsLength) {
    // One byte more: the receiver gets the announced bytes, then the stream
    // is refused.
    auto longer = body(101);
    ASSERT_TRUE(manager->Expect(kID, 100, protocol::kCVDSDirectionPush));
    auto s = send(header(kID, 100), longer);
    auto r = got();
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(longer.begin(), longer.begin() + 100));
    EXPECT_FALSE(r.readError);
    EXPECT_EQ(outcome(s), kRejectCode);

    // One byte less: the receiver's read says so.
    received = {};
    ASSERT_TRUE(manager->Expect(kOther, 100, protocol::kCVDSDirectionPush));
    s = send(header(kOther, 100), body(99));
    r = got();
    ASSERT_TRUE(r.readError);
    EXPECT_EQ(r.readError->text(), "truncated_stream");
    EXPECT_EQ(r.bytes.size(), 99u);
    EXPECT_EQ(outcome(s), kRejectCode);
}

TEST_F(ManagerTest, SilenceEndsTheTransfer) {
    makeManager({.idle = 300ms});
    ASSERT_TRUE(manager->Expect(kID, 100, protocol::kCVDSDirectionPush));
    auto s = send(header(kID, 100), body(40), false);
    auto r = got();
    ASSERT_TRUE(r.readError);
    EXPECT_EQ(r.readError->text(), "stream_timeout");
    EXPECT_EQ(r.bytes.size(), 40u);
    EXPECT_EQ(outcome(s), kRejectCode);
}

TEST_F(ManagerTest, ReceiverFailureDrainsTheStreamAndEndsItNormally) {
    receiverFails = true;
    ASSERT_TRUE(manager->Expect(kID, 300000, protocol::kCVDSDirectionPush));
    auto s = send(header(kID, 300000), body(300000));
    EXPECT_EQ(got().bytes.size(), 300000u);
    EXPECT_EQ(outcome(s), std::nullopt);
}

TEST_F(ManagerTest, CancelDuringReceptionStopsTheReceiver) {
    ASSERT_TRUE(manager->Expect(kID, 100, protocol::kCVDSDirectionPush));
    auto s = send(header(kID, 100), body(10), false);
    ASSERT_TRUE(started.waitUntil(async::Clock::now() + 10s));
    manager->Cancel(kID);
    auto r = got();
    ASSERT_TRUE(r.readError);
    EXPECT_FALSE(r.readError->is(kStreamTimeout));
    EXPECT_EQ(outcome(s), kRejectCode);
}

// A file in memory whose size can change between measuring and sending.
class MemoryFile : public SourceFile {
  public:
    explicit MemoryFile(std::vector<uint8_t> data) : data_(std::move(data)) {}
    Status rewind() override {
        pos_ = 0;
        return {};
    }
    Result<size_t> read(std::span<uint8_t> buf) override {
        size_t n = std::min(buf.size(), data_.size() - pos_);
        std::copy_n(data_.begin() + static_cast<long>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

  private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

TEST_F(ManagerTest, SendOpenFileSendsTheFileAndItsDigest) {
    // The sending manager writes from the Relay's side, toward the client's
    // manager, which announced the transfer.
    Manager sender([this](const async::Token& t) { return relay->openStream(t); }, nullptr,
                   {.max = kMax, .earlyByteLimit = kMax});
    async::CancelSource bound(async::Token{}, 15s);
    // Larger than one read-ahead buffer, and small files that go out in one
    // write with their header and end.
    for (size_t size : {300000, 1000, 0}) {
        const auto data = body(size);
        const auto id = crypto::newUUID();
        received = {};
        ASSERT_TRUE(manager->Expect(id, data.size(), protocol::kCVDSDirectionPull));
        MemoryFile file(data);
        auto digest = sender.SendOpenFile(bound.token(), file,
                                          header(id, 0, protocol::kCVDSDirectionPull), data.size());
        ASSERT_TRUE(digest) << size << ": " << digest.error().text();
        EXPECT_EQ(*digest, crypto::hexEncode(crypto::sha256(data))) << size;
        auto r = got();
        EXPECT_EQ(r.bytes, data) << size;
        EXPECT_EQ(r.header.Direction, protocol::kCVDSDirectionPull) << size;
    }

    // A file that grew or shrank after it was measured, by a byte or by
    // more than the sender reads at once.
    struct Case {
        size_t length, size;
        const char* want;
    } cases[] = {{1000, 1001, "source_changed"},       {1000, 999, "truncated_stream"},
                 {300000, 300001, "source_changed"},   {300000, 1 << 20, "source_changed"},
                 {300000, 299999, "truncated_stream"}, {300000, 0, "truncated_stream"}};
    for (const auto& c : cases) {
        MemoryFile changed(body(c.size));
        auto id = crypto::newUUID();
        auto sent = sender.SendOpenFile(bound.token(), changed, header(id, 0), c.length);
        ASSERT_FALSE(sent) << c.length << " announced, " << c.size << " there";
        EXPECT_EQ(sent.error().text(), c.want) << c.length << " announced, " << c.size << " there";
    }
}

TEST_F(ManagerTest, CancellingASendEndsItWhileThePeerReadsNothing) {
    Manager sender([this](const async::Token& t) { return relay->openStream(t); }, nullptr,
                   {.max = kMax, .earlyByteLimit = kMax});
    // The client takes the stream and never reads it, so the sender soon
    // waits for flow-control credit.
    async::Event arrived;
    transport::StreamPtr held;
    std::mutex heldMu;
    client->SetDataHandler([&](transport::StreamPtr s, std::span<const uint8_t>) {
        std::lock_guard lock(heldMu);
        held = std::move(s);
        arrived.set();
    });
    MemoryFile file(body(64 << 20));
    async::CancelSource cancel;
    auto sending = std::async(std::launch::async, [&] {
        return sender.SendOpenFile(cancel.token(), file, header(kID, 0), 64 << 20);
    });
    ASSERT_TRUE(arrived.waitUntil(async::Clock::now() + 10s));
    cancel.cancel();
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "the send ignored its token";
    auto result = sending.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(async::kCanceled)) << result.error().text();
}

}  // namespace
}  // namespace corv::datastream
