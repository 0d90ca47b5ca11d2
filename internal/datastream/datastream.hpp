#pragma once
// The one owner of data streams on the tools connection. Incoming streams
// are matched by their header's request id to transfers the file service
// announced (Expect); a stream that comes before its announcement waits a
// little, bounded in count and bytes; the matched stream goes to the
// receiver through a reader that yields exactly the announced bytes and ends
// on silence. Outgoing, SendOpenFile writes the header and a file and
// returns the digest of what it sent.
//
// Every call is safe from any thread. Incoming blocks (it runs on the
// transport's task for that stream); Expect, Cancel and Close never wait on
// a stream.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "async/channel.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"
#include "protocol/cvds.hpp"
#include "transport/client.hpp"

namespace corv::datastream {

using Clock = std::chrono::steady_clock;

// The texts the file service matches.
inline const Kind kDuplicateStream{"duplicate_stream"};
inline const Kind kAssociationMismatch{"stream association mismatch"};
inline const Kind kTooManyExpected{"too many expected streams"};
inline const Kind kTruncatedStream{"truncated_stream"};
inline const Kind kLengthMismatch{"length_mismatch"};
inline const Kind kStreamTimeout{"stream_timeout"};
inline const Kind kSourceChanged{"source_changed"};

// Announced transfers and early streams each wait at most this many at once.
inline constexpr size_t kMaxWaiting = 8;
// Both halves of a refused stream are aborted with this code.
inline constexpr uint64_t kRejectCode = transport::kCodeStreamRefused;
inline constexpr size_t kCopyBuffer = 65536;

// Reads exactly the announced bytes of one stream. Each read may wait for
// the idle time; silence past it ends the transfer with kStreamTimeout.
class ExactReader {
  public:
    ExactReader(transport::StreamPtr stream, uint64_t length, Clock::duration idle);

    // Up to buf.size() bytes, as many as the rest of the announced length
    // allows unless the stream ends or the idle time passes first; kEOF
    // after the last announced byte; kTruncatedStream when the stream ends
    // before it.
    Result<size_t> Read(std::span<uint8_t> buf);
    // Whether the stream ended exactly at its length: kTruncatedStream or
    // kLengthMismatch otherwise. Runs once; later calls repeat the answer.
    Status Verify();

  private:
    transport::StreamPtr source_;
    uint64_t remaining_;
    Clock::duration idle_;
    std::optional<Status> verified_;
};

// Takes one matched stream. An error is the receiver's own failure: the
// manager drains the stream so the sender completes normally.
using Receiver = std::function<Status(const protocol::CVDSHeader& header, ExactReader& reader)>;
// A new outgoing stream of the tools connection.
using Opener = std::function<Result<transport::StreamPtr>(const async::Token& token)>;

// The file SendOpenFile reads, from its start.
class SourceFile {
  public:
    virtual ~SourceFile() = default;
    virtual Status rewind() = 0;
    // Up to buf.size() bytes; 0 at the end of the file.
    virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

struct Options {
    uint64_t max = 0;             // largest acceptable Length
    uint64_t earlyByteLimit = 0;  // bound on the Lengths of waiting early streams
    Clock::duration earlyTimeout = std::chrono::seconds(5);
    Clock::duration idle = std::chrono::seconds(30);
    Clock::duration headerTimeout = std::chrono::seconds(5);
};

// The manager must outlive the connection's handler calls: its destructor
// refuses every stream and waits until each Incoming call has returned.
class Manager {
  public:
    Manager(Opener open, Receiver receive, Options options);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Announces the incoming transfer `id` (a canonical UUID text).
    Status Expect(const std::string& id, uint64_t length, uint8_t direction);
    // Forgets `id` everywhere and rejects its stream if one is open.
    void Cancel(const std::string& id);
    // Rejects every early and active stream; announcements stay.
    void Close();
    // The data stream handler of the tools connection.
    void Incoming(transport::StreamPtr stream, std::span<const uint8_t> prefix);

    // Sends `length` bytes of `file` in one stream after a header with the
    // given kind, direction, flags and request id; returns the lower-case hex
    // SHA-256 of the bytes sent. The stream always ends normally, short of
    // its length after a failure. A file of a read-ahead buffer or more is
    // read and hashed on a thread of its own, a few chunks ahead of the
    // stream, which is joined before the call returns; a smaller one is read
    // here and goes out with the header and the end in one write. The file is
    // never read more than one byte past `length`.
    Result<std::string> SendOpenFile(const async::Token& token, SourceFile& file,
                                     const protocol::CVDSHeader& fields, uint64_t length);

    // The Lengths of the early streams waiting now.
    uint64_t pendingBytes() const;
    // Waits until `count` early streams wait for their announcement; false
    // when the token ended first. For callers that must announce a transfer
    // only after its stream arrived.
    bool waitEarly(size_t count, const async::Token& token) const;

  private:
    struct expectation {
        uint64_t length;
        uint8_t direction;
    };
    struct pendingStream {
        protocol::CVDSHeader header;
        std::shared_ptr<async::Channel<bool>> ready;  // one slot: matched or refused
    };

    void serve(const transport::StreamPtr& stream, std::span<const uint8_t> prefix);
    bool associate(const transport::StreamPtr& stream, const protocol::CVDSHeader& header,
                   const std::string& id);
    void receive(const transport::StreamPtr& stream, const protocol::CVDSHeader& header);

    Opener open_;
    Receiver receive_;
    Options options_;
    async::CancelSource closed_;

    mutable std::mutex mu_;
    mutable std::condition_variable earlyChanged_;
    std::map<std::string, expectation> expected_;
    std::map<std::string, pendingStream> pending_;
    std::map<std::string, transport::StreamPtr> active_;
    uint64_t pendingBytes_ = 0;
    std::set<transport::StreamPtr> inflight_;  // streams in an Incoming call
    std::condition_variable idle_;             // inflight_ became empty
};

// Aborts both halves of a stream with kRejectCode.
void reject(const transport::StreamPtr& stream);

}  // namespace corv::datastream
