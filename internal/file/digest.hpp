#pragma once
// The SHA-256 of a whole source, for the digest a transfer announces before
// its stream: a pushed file's offer, a pulled file's accept. One
// implementation for the file service and the test peer.
//
// The source is read and hashed on the calling thread, one buffer after the
// other. Handing the buffers to a second thread to hash was measured slower
// and dearer in CPU (bench/file_bench): the bytes then cross from one core's
// cache to the other's, which costs about what the overlap saves. Nothing is
// memory-mapped, so a file truncated meanwhile is a short read, never a
// fault. Blocks until the source ended or failed, or the token ended.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::file {

// Up to buf.size() bytes of the source; 0 at its end.
using ReadFunc = std::function<Result<size_t>(std::span<uint8_t> buf)>;

inline constexpr size_t kDigestBuffer = 1 << 20;

// The lower-case hex SHA-256 of everything `read` yields until it returns 0.
// `size` is the size the caller expects: a source smaller than the buffer
// gets a buffer of its own size (for a tree of small files a megabyte would
// cost more to clear than to hash), yet a source that grew meanwhile is still
// read to its end. The source's errors come back as they were; the token's
// error once it ended.
Result<std::string> Sha256Of(const ReadFunc& read, int64_t size, const async::Token& token);

}  // namespace corv::file
