#pragma once
// The Agent's side of file transfer on a client's tools connection, reached
// through the test peer's Relay. It offers the client a push (the Agent's
// bytes into a path on the client's machine) or a pull (a file of the
// client's machine to the Agent), sends a pushed file's bytes on a data
// stream that starts with the 48-byte header once the client accepted, takes
// a pulled file's stream, and returns every answer the client gave:
// "file_accept", "file_complete", "file_error" (refusals included).
//
// push and pull block until the transfer ended or their token ended; the
// Relay hands in the client's answers (handle) and data streams (incoming)
// on its own tasks, which never wait for a push or pull.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"
#include "protocol/cvds.hpp"
#include "protocol/message.hpp"
#include "transport/client.hpp"

namespace corv::testpeer {

// How the file side reaches the client's tools controller (the newest
// paired controller that announced "file.v1"): the Relay implements it.
class ToolsLink {
  public:
    virtual ~ToolsLink() = default;
    virtual Status sendToTools(const protocol::Value& message) = 0;
    virtual Result<transport::StreamPtr> openToolsStream(const async::Token& token) = 0;
};

// The 48-byte header that opens the data stream of file `id` (a canonical
// UUID) of `length` bytes going in `direction`.
Result<protocol::CVDSBytes> fileHeader(const std::string& id, uint8_t direction, uint64_t length);
// The header of a file the Agent pushes.
inline Result<protocol::CVDSBytes> pushHeader(const std::string& id, uint64_t length) {
    return fileHeader(id, protocol::kCVDSDirectionPush, length);
}

struct PushOptions {
    std::string sourceID;  // "source_id"; empty: the Files' own
    bool overwrite = false;
    std::optional<int64_t> mode;     // "mode", left out when absent
    std::optional<int64_t> mtimeMs;  // "mtime_ms", left out when absent
    std::string requestID;           // empty: a fresh UUID
};

// What became of one transfer.
struct FileOutcome {
    std::string requestID;
    std::vector<protocol::Message> replies;  // the client's answers, in order
    std::string code;                        // "file_error" code; empty on success
    std::string message;                     // "file_error" message
    std::string bytes;                       // a pull's received bytes
    bool ok() const { return code.empty(); }
};

class Files {
  public:
    // `sourceID` is what offers carry as "source_id" unless told otherwise.
    explicit Files(std::string sourceID);
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;

    // One link at a time; nullptr detaches and waits for the sends on it.
    void attach(ToolsLink* link);

    // The file messages that answer the Agent's offers.
    static bool wants(std::string_view type);
    // An answer from the client; never blocks.
    void handle(const protocol::Message& m);
    // A data stream the client opened; `prefix` holds its first bytes. A
    // stream for no transfer of ours is refused.
    void incoming(transport::StreamPtr stream, std::span<const uint8_t> prefix);

    // Offers `content` for `path` on the client's machine, sends it once
    // accepted, and waits for "file_complete" or "file_error".
    Result<FileOutcome> push(const std::string& path, const std::string& content,
                             const PushOptions& options, const async::Token& token);
    // Asks for the client's file at `path` and waits for its bytes (checked
    // against the accepted size and digest) or a "file_error". On success
    // the Agent answers "file_complete", as a receiving side does.
    Result<FileOutcome> pull(const std::string& path, const std::string& sourceID,
                             const async::Token& token);

  private:
    // One answer or the bytes of one stream, for the transfer waiting on it.
    struct event {
        std::optional<protocol::Message> reply;
        std::optional<std::string> bytes;
        std::string streamError;
    };
    using Queue = async::Channel<event>;

    std::shared_ptr<Queue> open(const std::string& id);
    void close(const std::string& id);
    std::shared_ptr<Queue> queueFor(const std::string& id);
    Status send(const protocol::Value& message);
    Status sendStream(const std::string& id, const std::string& content, const async::Token& token);

    std::string sourceID_;
    std::shared_mutex linkMu_;
    ToolsLink* link_ = nullptr;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Queue>> waiting_;
};

}  // namespace corv::testpeer
