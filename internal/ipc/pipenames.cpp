#include "ipc/pipenames.hpp"

#include "crypto/crypto.hpp"
#include "platform/platform.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::ipc {
namespace {

// Lower-cases one code point as far as the name rules can tell: only code
// points whose Unicode lower case is an ASCII letter can survive the filter
// below, and besides A to Z those are U+0130 (to "i") and U+212A KELVIN SIGN
// (to "k"). Every other code point is replaced either way.
char32_t lowerForName(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
    if (cp == 0x0130) return 'i';
    if (cp == 0x212A) return 'k';
    return cp;
}

bool keeps(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' ||
           cp == '_';
}

}  // namespace

std::string pipeNameUser() {
    std::string user = platform::getEnv("USERNAME");
    if (user.empty()) return "current-user";
    std::string out;
    bool replaced = false;
    for (std::string_view rest = user; !rest.empty();) {
        auto r = textfmt::decodeRune(rest);
        rest.remove_prefix(r.size);
        char32_t cp = r.valid ? lowerForName(r.cp) : 0xFFFD;
        if (keeps(cp)) {
            out += static_cast<char>(cp);
        } else {
            out += '_';
            replaced = true;
        }
    }
    if (replaced) {
        auto digest = crypto::sha256(user);
        out += '-';
        out += crypto::hexEncode(std::span(digest).first(4));
    }
    return out;
}

std::string DefaultPath() {
    std::string v = platform::getEnv("CORVANE_SOCKET");
    if (!v.empty()) return v;
    return std::string(platform::kPipePrefix) + "corvane-" + pipeNameUser();
}

std::string ControllerPath() {
    std::string v = platform::getEnv("CORVANE_CONTROLLER_SOCKET");
    if (!v.empty()) return v;
    return std::string(platform::kPipePrefix) + "corvane-controller-" + pipeNameUser();
}

}  // namespace corv::ipc
