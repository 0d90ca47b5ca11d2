#pragma once
// Line framing of control messages: one compact JSON object per line, with a
// hard size limit in both directions so that a peer can neither make us
// buffer without bound nor pass two messages off as one.

#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::protocol {

// The largest message: this many bytes of JSON, plus the line feed.
inline constexpr std::size_t kMaxMessageSize = 524288;
// Objects may nest this deep; real messages use a handful of levels, and the
// bound keeps every recursive walk over a decoded value shallow.
inline constexpr std::size_t kMaxDepth = 1000;

inline const Kind kMessageTooLarge{"control message exceeds 512 KiB"};
inline const Kind kEmptyMessage{"empty control message"};
// The text of these two goes on with the parser's message.
inline const Kind kInvalidJSON{"invalid JSON"};
inline const Kind kInvalidTrailingJSON{"invalid trailing JSON"};
inline const Kind kMultipleValues{"control message contains multiple JSON values"};
inline const Kind kNotAnObject{"control message must be an object"};
inline const Kind kInvalidType{"invalid message type"};

// JSON text with "<", ">" and "&" written as \u escapes.
std::string escapeHTML(std::string json);
// A JSON parser's message without its "[json.exception.x.n] " tag.
std::string parserMessage(const std::exception& e);

// Writes one whole line; called once per message.
using WriteFn = std::function<Status(std::string_view line)>;

// Fills the buffer with at least one byte and returns how many, or fails.
// The end of the stream is the error kEOF (a return of 0 counts as it too).
using ReadFn = std::function<Result<std::size_t>(std::span<char> buffer)>;

// The compact JSON text of `value` and a line feed: keys in byte order and
// "<", ">", "&" escaped. Fails with kMessageTooLarge when the JSON is over
// the limit.
Result<std::string> encodeLine(const Value& value);

// Encodes `value` and hands the line to `write` in a single call; on any
// error nothing is written.
Status Encode(const WriteFn& write, const Value& value);
inline Status Encode(const WriteFn& write, const Message& message) {
    return Encode(write, message.value());
}

// Reads control messages from a byte stream. Keeps no error state: after a
// malformed or oversized line the next Decode reads the line that follows.
class Decoder {
  public:
    explicit Decoder(ReadFn read, std::size_t bufferSize = 64 * 1024);

    // The next message. At the end of the stream between messages, the read
    // function's end-of-stream error unchanged; within a line,
    // kUnexpectedEOF.
    Result<Message> Decode();

  private:
    // The next line including its line feed; valid until the next call.
    Result<std::string_view> readLine();

    ReadFn read_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Holds a line that spans several reads.
    std::string line_;
};

// Parses the text of one line (without its line feed) as a control message.
Result<Message> parseMessage(std::string_view text);
// Parses the text of one line as a JSON object of any shape, "type" or not:
// the request lines of the local tools carry none.
Result<Value> parseObject(std::string_view text);

}  // namespace corv::protocol
