#pragma once
// The keystroke escaper between the raw console and the remote terminal. It
// forwards every key unchanged except one escape: "~" typed at the start of
// a line followed by "." ends the session, and "~~" at the start of a line
// sends a single "~". Input may mix plain bytes (characters and VT escape
// sequences) with the key event sequences of win32-input-mode,
//   ESC [ Vk ; Sc ; Uc ; Kd ; Cs ; Rc _
// which are forwarded byte for byte and parsed only for their character,
// their up/down state and their virtual key, so that the escape works in
// that mode too and leaves no key pressed on the remote side.
//
// A sequence that starts with ESC and is still unfinished at the end of a
// read is kept until more input comes; the caller releases it with
// flushPacket() once kPacketDelay has passed without input (a lone ESC key).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::escaper {

// How long an unfinished ESC sequence may wait for the rest of it.
inline constexpr std::chrono::milliseconds kPacketDelay{10};

// Held input beyond this many bytes is released as typed.
inline constexpr int64_t kMaxHeldBytes = 4096;

// The longest key event sequence.
inline constexpr size_t kMaxKeyEventSize = 128;

// One unit of input: a plain byte or one key event sequence.
struct KeyToken {
    std::string wire;          // the bytes to forward; empty for a plain byte
    int64_t value = 0;         // the byte itself, or the event's Unicode field
    bool significant = false;  // a character, or a non-modifier key going down
    bool escapable = false;    // may be part of the escape (not auto-repeated)
    bool record = false;       // from a key event sequence
    bool down = false;         // key event: pressed
    int64_t vk = 0;            // key event: virtual key code

    static KeyToken plain(unsigned char b);
    // Appends the bytes this token stands for.
    void appendTo(std::string& out) const;
};

enum class KeyStatus { Complete, Incomplete, NotKeyEvent };

// Classifies a packet that starts with ESC as a complete key event sequence
// (with its token), the beginning of one, or something else.
std::pair<KeyToken, KeyStatus> win32KeyToken(std::string_view packet);

// Keys that only modify others (Shift, Control, Alt, Windows, the locks).
bool modifierKey(int64_t vk);

struct FeedResult {
    std::string output;   // to forward now
    bool escape = false;  // the escape was typed; the rest of the input is dropped
};

class Escaper {
  public:
    // A fresh escaper at the start of a line.
    Escaper() = default;

    FeedResult feed(std::string_view bytes);
    // Forwards an unfinished sequence as plain bytes.
    std::string flushPacket();
    // Whether an unfinished sequence waits for more input (the caller's
    // packet timer runs while this is true).
    bool hasPacket() const { return !packet_.empty(); }

  private:
    bool key(std::string& output, const KeyToken& t);
    int64_t hold(KeyToken t);
    void flushHeld(std::string& output);

    bool atLineStart_ = true;
    bool pending_ = false;
    std::vector<KeyToken> held_;
    int64_t heldBytes_ = 0;
    std::string packet_;
};

inline Escaper newEscaper() {
    return Escaper();
}

}  // namespace corv::escaper
