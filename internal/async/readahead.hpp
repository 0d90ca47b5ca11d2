#pragma once
// ReadAhead: a source read on a thread of its own, ahead of its one
// consumer, through a fixed set of buffers. While the consumer works on one
// chunk (hashing it, sending it) the next ones are being read, so the two
// costs overlap on two cores instead of adding up on one. Memory is the
// buffers and nothing more: the reader waits for a buffer to come back
// before it reads again.
//
// The consumer's calls block until a chunk is read or the token ends; the
// destructor cancels the reader and joins it (a read in progress finishes
// first, so the wait is bounded by one read).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "async/channel.hpp"
#include "async/taskset.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::async {

class ReadAhead {
  public:
    // Up to buf.size() bytes; 0 at the end of the source. Called on the
    // reader's thread only, one call at a time.
    using ReadFunc = std::function<Result<size_t>(std::span<uint8_t> buf)>;

    // Starts reading at once; `buffers` (at least 1) of `bufferSize` bytes.
    ReadAhead(ReadFunc read, const Token& token, size_t bufferSize, size_t buffers);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk, in the source's order; it stays valid until the next
    // call. Empty at the end of the source (and at every call after it); the
    // source's read error as it was; the token's error once the token ended.
    Result<std::span<const uint8_t>> next();

  private:
    struct chunk {
        std::vector<uint8_t> buf;
        size_t n = 0;
        std::optional<Error> err;
    };

    void readAll(const Token& token);

    ReadFunc read_;
    // The empty buffers wait in free_, the filled ones in full_; each has
    // room for every buffer, so handing one back never waits.
    Channel<chunk> free_, full_;
    std::optional<chunk> held_;  // the consumer's current chunk
    bool ended_ = false;         // the end or an error was handed out
    std::optional<Error> failed_;
    TaskSet tasks_;  // last: its destructor joins the reader before the rest goes
};

}  // namespace corv::async
