#pragma once
// The SHA-256 of a whole source, for the digest a transfer announces before
// its stream: a pushed file's offer, a pulled file's accept. Reading and
// hashing overlap: a reader thread fills a few buffers while the calling
// thread hashes the ones already read, so the pass costs about the larger of
// the two instead of their sum. Memory stays at those buffers whatever the
// size; nothing is memory-mapped, so a file truncated meanwhile is a short
// read, never a fault.
//
// Blocks the caller until the source ended, failed or the token ended.

#include <cstdint>
#include <string>

#include "async/readahead.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::file {

// Each buffer's size, and how many the reader may fill ahead of the hasher.
inline constexpr size_t kDigestBuffer = 1 << 20;
inline constexpr size_t kDigestBuffers = 2;

// The lower-case hex SHA-256 of everything `read` yields until it returns 0.
// `size` is the size the caller expects: a source smaller than one buffer is
// read and hashed on the calling thread through a buffer of its own size (a
// thread and a megabyte cost more than such a file). The source's errors
// come back as they were; the token's error once it ended.
Result<std::string> Sha256Of(const async::ReadAhead::ReadFunc& read, int64_t size,
                             const async::Token& token);

}  // namespace corv::file
