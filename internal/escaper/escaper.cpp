#include "escaper/escaper.hpp"

#include <set>

namespace corv::escaper {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr int64_t kTilde = '~';
constexpr int64_t kDot = '.';
constexpr int64_t kMaxField = 2147483647;

}  // namespace

KeyToken KeyToken::plain(unsigned char b) {
    KeyToken t;
    t.value = b;
    t.significant = true;
    t.escapable = true;
    return t;
}

void KeyToken::appendTo(std::string& out) const {
    if (!wire.empty()) {
        out += wire;
    } else {
        out += static_cast<char>(static_cast<unsigned char>(value));
    }
}

bool modifierKey(int64_t vk) {
    switch (vk) {
        case 0x10:  // Shift
        case 0x11:  // Control
        case 0x12:  // Alt (Menu)
        case 0x14:  // Caps Lock
        case 0x5B:  // left Windows
        case 0x5C:  // right Windows
        case 0x90:  // Num Lock
        case 0x91:  // Scroll Lock
            return true;
        default:
            return vk >= 0xA0 && vk <= 0xA5;  // left and right Shift, Control, Alt
    }
}

std::pair<KeyToken, KeyStatus> win32KeyToken(std::string_view packet) {
    auto no = std::pair{KeyToken{}, KeyStatus::NotKeyEvent};
    if (packet.empty() || packet.size() > kMaxKeyEventSize ||
        static_cast<unsigned char>(packet[0]) != kEsc)
        return no;
    if (packet.size() == 1) return {KeyToken{}, KeyStatus::Incomplete};
    if (packet[1] != '[') return no;

    bool ended = false;
    for (size_t i = 2; i < packet.size(); ++i) {
        char c = packet[i];
        if (c == '_' && i + 1 == packet.size()) {
            ended = true;
            break;
        }
        if ((c < '0' || c > '9') && c != ';') return no;
    }
    if (!ended) return {KeyToken{}, KeyStatus::Incomplete};

    int64_t fields[6];
    size_t count = 0;
    std::string_view body = packet.substr(2, packet.size() - 3);
    for (;;) {
        size_t semi = body.find(';');
        std::string_view text = body.substr(0, semi);
        if (count == 6) return no;
        int64_t v = 0;
        for (char c : text) {
            v = v * 10 + (c - '0');
            if (v > kMaxField) return no;
        }
        fields[count++] = v;
        if (semi == std::string_view::npos) break;
        body.remove_prefix(semi + 1);
    }
    if (count != 6) return no;
    const int64_t vk = fields[0], uc = fields[2], kd = fields[3], rc = fields[5];
    if (vk > 255 || uc > 65535 || kd > 1) return no;

    KeyToken t;
    t.wire = std::string(packet);
    t.value = uc;
    t.vk = vk;
    t.down = kd == 1;
    t.record = true;
    t.escapable = rc <= 1;
    t.significant = t.down && (uc != 0 || !modifierKey(vk));
    return {std::move(t), KeyStatus::Complete};
}

FeedResult Escaper::feed(std::string_view bytes) {
    FeedResult r;
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (packet_.empty() && b != kEsc) {
            if (key(r.output, KeyToken::plain(b))) {
                r.escape = true;
                return r;
            }
            continue;
        }
        packet_ += ch;
        auto [token, status] = win32KeyToken(packet_);
        if (status == KeyStatus::Incomplete) continue;
        std::string packet = std::move(packet_);
        packet_.clear();
        if (status == KeyStatus::Complete) {
            if (key(r.output, token)) {
                r.escape = true;
                return r;
            }
            continue;
        }
        // Not a key event after all: the bytes are ordinary input.
        for (char p : packet) {
            if (key(r.output, KeyToken::plain(static_cast<unsigned char>(p)))) {
                r.escape = true;
                return r;
            }
        }
    }
    return r;
}

std::string Escaper::flushPacket() {
    std::string output;
    std::string packet = std::move(packet_);
    packet_.clear();
    // Such a packet holds only ESC, "[", digits and ";", none of which can
    // complete the escape.
    for (char p : packet)
        (void)key(output, KeyToken::plain(static_cast<unsigned char>(p)));
    return output;
}

int64_t Escaper::hold(KeyToken t) {
    heldBytes_ += t.wire.size() < 2 ? 1 : static_cast<int64_t>(t.wire.size());
    held_.push_back(std::move(t));
    return heldBytes_;
}

void Escaper::flushHeld(std::string& output) {
    for (const auto& t : held_)
        t.appendTo(output);
    held_.clear();
    heldBytes_ = 0;
    pending_ = false;
    atLineStart_ = false;
}

bool Escaper::key(std::string& output, const KeyToken& t) {
    if (!t.significant) {
        if (pending_) {
            if (hold(t) > kMaxHeldBytes) flushHeld(output);
            return false;
        }
        t.appendTo(output);
        return false;
    }

    if (pending_) {
        if (t.escapable && t.value == kDot) {
            // Release on the remote side every key pressed before the "~"
            // and let go while the escape was typed; drop the rest.
            std::set<int64_t> pressed;
            for (const auto& h : held_) {
                if (!h.record) continue;
                if (h.down) {
                    pressed.insert(h.vk);
                } else if (!pressed.contains(h.vk) && h.value != kTilde) {
                    h.appendTo(output);
                }
            }
            held_.clear();
            heldBytes_ = 0;
            pending_ = false;
            return true;
        }
        if (t.escapable && t.value == kTilde) {
            // "~~": one "~" goes through, the first one's key events do not.
            for (const auto& h : held_) {
                if (h.record && h.value != kTilde) h.appendTo(output);
            }
            t.appendTo(output);
            held_.clear();
            heldBytes_ = 0;
            pending_ = false;
            atLineStart_ = false;
            return false;
        }
        flushHeld(output);
    }

    if (t.escapable && t.value == kTilde && atLineStart_) {
        pending_ = true;
        if (hold(t) > kMaxHeldBytes) flushHeld(output);
        return false;
    }
    t.appendTo(output);
    atLineStart_ = t.value == '\r' || t.value == '\n';
    return false;
}

}  // namespace corv::escaper
