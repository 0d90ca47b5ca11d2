#pragma once
// Console frames: one JSON object per line inside the TLS session. Reading
// is strict, since the frames steer who may type into which terminal: a line
// is refused for bad UTF-8 or escapes, a key given twice at any depth, a key
// or a value type the frame does not know, a malformed counter or base64
// text that is not in its one canonical form.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "protocol/message.hpp"
#include "resourcesideband/credential.hpp"

namespace corv::resourcesideband {

// The JSON text of a frame line is at most this long, its line feed aside.
inline constexpr size_t kMaxFrame = 65535;

inline const Kind kFrameLimit{"frame_limit"};
inline const Kind kInvalidJSON{"invalid_json"};
inline const Kind kDuplicateKey{"duplicate_key"};
inline const Kind kInvalidOp{"invalid_op"};
inline const Kind kInvalidCounter{"invalid_counter"};
inline const Kind kInvalidBase64{"invalid_base64"};
// A key or a value type that a frame does not have; the text names it.
inline const Kind kFrameDecode{"frame decode"};
// A line longer than the reader's buffer, its line feed never seen.
inline const Kind kBufferFull{"frame reader: buffer full"};

// Every key but "op" is left out when empty. Counters ("generation",
// "deadline", "seq", "cursor", "epoch") are unsigned 64-bit decimal text.
struct Frame {
    std::string Op, ID, Action, Error, Capability, Agent, Group, Resource, Target;
    std::string Generation, Deadline, Incarnation, CWD, Seq, Cursor, Epoch;
    std::string Owner, ResizeOwner, Data, State;
    int64_t Cols = 0, Rows = 0, Code = 0;
    std::vector<Frame> Sessions;
    std::optional<resourcesideband::Credential> Credential;

    friend bool operator==(const Frame&, const Frame&) = default;
};

// The canonical counter text's value: digits only, no sign, no leading zero
// but in "0", at most 2^64 - 1.
std::optional<uint64_t> parseCounter(std::string_view text);

// The compact JSON of a frame, keys in the frame's order, without a line
// feed. With `escapeHTML`, "<", ">" and "&" are written as \u escapes.
std::string encodeFrame(const Frame& frame, bool escapeHTML = false);

// The checks of one line without its line feed, in order: UTF-8 and JSON
// with well-formed escapes, duplicate keys, the frame's keys and types, a
// non-empty op, counters, canonical base64.
Result<Frame> parseFrame(std::string_view line);

// Decodes a JSON object into a frame: keys outside the frame are refused,
// as are values of the wrong type. No other check.
Result<Frame> frameFromJSON(const protocol::Value& v);

// The first JSON value of `text` as a frame (what follows it is not read):
// keys outside the frame and values of the wrong type are refused, nothing
// else is checked. For frames a user writes.
Result<Frame> decodeFirstFrame(std::string_view text);

// Reads frame lines through a buffer of kMaxFrame + 2 bytes.
class FrameReader {
  public:
    // `read` fills up to the span's size and returns how many bytes; the end
    // of the stream is an error (kEOF).
    using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;
    explicit FrameReader(ReadFn read);
    Result<Frame> next();

  private:
    ReadFn read_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
};

// Encodes one frame line; over the limit, kFrameLimit and nothing written.
Result<std::string> frameLine(const Frame& frame);

}  // namespace corv::resourcesideband
