#include "crypto/crypto.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "crypto/gnutls.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::crypto {

Digest sha256(std::span<const uint8_t> data) {
    Digest out{};
    // SHA-256 over memory cannot fail once GnuTLS is linked; a failure here
    // means a broken library, which nothing above could recover from.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out.data()) != 0)
        std::abort();
    return out;
}

struct Sha256::Impl {
    gnutls_hash_hd_t hd = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (gnutls_hash_init(&impl_->hd, GNUTLS_DIG_SHA256) != 0) std::abort();
}

Sha256::~Sha256() {
    gnutls_hash_deinit(impl_->hd, nullptr);
}

void Sha256::update(std::span<const uint8_t> data) {
    if (!data.empty()) gnutls_hash(impl_->hd, data.data(), data.size());
}

Digest Sha256::finish() {
    Digest out{};
    gnutls_hash_output(impl_->hd, out.data());  // also resets the state
    return out;
}

std::string hexEncode(std::span<const uint8_t> data) {
    std::string out(data.size() * 2 + 1, '\0');
    size_t size = out.size();
    gnutls_datum_t in{const_cast<uint8_t*>(data.data()), static_cast<unsigned>(data.size())};
    if (gnutls_hex_encode(&in, out.data(), &size) != 0) std::abort();
    out.resize(data.size() * 2);
    return out;
}

Result<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return fail("encoding/hex: invalid byte: " + textfmt::quote(std::string_view(&c, 1)));
    }
    Bytes out(text.size() / 2);
    size_t size = out.size();
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                      static_cast<unsigned>(text.size())};
    if (gnutls_hex_decode(&in, out.data(), &size) != 0)
        return fail("encoding/hex: invalid hex string");
    out.resize(size);
    return out;
}

std::string base64Encode(std::span<const uint8_t> data) {
    if (data.empty()) return {};
    gnutls_datum_t in{const_cast<uint8_t*>(data.data()), static_cast<unsigned>(data.size())};
    gnutls_datum_t out{};
    if (gnutls_base64_encode2(&in, &out) != 0) std::abort();
    std::string s(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

namespace {
// The value of each base64 character, -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> kBase64Values = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
}();

#if defined(__SSE2__) || defined(_M_X64)
// Sixteen characters to twelve bytes at a time, for as long as all sixteen
// are in the alphabet; returns how many characters it took. Each block's
// bytes are stored as eight-byte words, the last of which runs two bytes
// past them, so at least one more group must follow.
size_t decodeBlocks(const unsigned char* in, size_t chars, uint8_t*& o) {
    size_t i = 0;
    for (; i + 20 <= chars; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Signed compares: bytes from 0x80 up are negative and in no range.
        auto within = [&](char lo, char hi) {
            return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                                 _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), x));
        };
        const __m128i upper = within('A', 'Z'), lower = within('a', 'z'), digit = within('0', '9'),
                      plus = _mm_cmpeq_epi8(x, _mm_set1_epi8('+')),
                      slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(_mm_or_si128(upper, lower), digit),
                                           _mm_or_si128(plus, slash));
        if (_mm_movemask_epi8(valid) != 0xffff) break;
        __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
        shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
        shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
        shift = _mm_or_si128(shift, _mm_and_si128(plus, _mm_set1_epi8(62 - '+')));
        shift = _mm_or_si128(shift, _mm_and_si128(slash, _mm_set1_epi8(63 - '/')));
        const __m128i v = _mm_add_epi8(x, shift);
        // Six-bit values a b c d, in memory order: a<<6|b and c<<6|d in each
        // 16-bit lane, then a<<18|b<<12|c<<6|d in each 32-bit lane.
        const __m128i pairs = _mm_or_si128(
            _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00ff)), 6), _mm_srli_epi16(v, 8));
        const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        alignas(16) uint32_t q[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(q), quads);
        for (int k = 0; k < 4; k += 2) {
            const uint64_t word =
                std::byteswap((uint64_t(q[k]) << 40) | (uint64_t(q[k + 1]) << 16));
            std::memcpy(o, &word, sizeof word);
            o += 6;
        }
    }
    return i;
}
#else
size_t decodeBlocks(const unsigned char*, size_t, uint8_t*&) {
    return 0;
}
#endif

}  // namespace

Result<Bytes> base64Decode(std::string_view text) {
    if (text.empty()) return Bytes{};
    // Strict: a corrupted payload is an error, never other bytes. This runs
    // on every piece of terminal output, so it checks and decodes in one
    // pass over the text.
    if (text.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
    size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=')
        ++pad;
    const size_t chars = text.size() - pad;
    Bytes out(chars * 3 / 4);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t* o = out.data();
    size_t i = decodeBlocks(in, chars, o);
    for (; i + 4 <= chars; i += 4) {
        const int a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]],
                  c = kBase64Values[in[i + 2]], d = kBase64Values[in[i + 3]];
        if ((a | b | c | d) < 0) break;
        const uint32_t v =
            (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        *o++ = static_cast<uint8_t>(v >> 16);
        *o++ = static_cast<uint8_t>(v >> 8);
        *o++ = static_cast<uint8_t>(v);
    }
    // The tail: the last group before padding, or the group holding a bad byte.
    uint32_t v = 0;
    for (; i < chars; ++i) {
        const int x = kBase64Values[in[i]];
        if (x < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
        v = (v << 6) | uint32_t(x);
    }
    // Only the canonical encoding is accepted: the bits that padding leaves
    // over in the last character must be zero ("Zh==" is not "Zg==").
    if (pad == 1) {
        if ((v & 0x3) != 0) return fail("illegal base64 data: non-canonical encoding");
        *o++ = static_cast<uint8_t>(v >> 10);
        *o++ = static_cast<uint8_t>(v >> 2);
    } else if (pad == 2) {
        if ((v & 0xf) != 0) return fail("illegal base64 data: non-canonical encoding");
        *o++ = static_cast<uint8_t>(v >> 4);
    }
    return out;
}

Status randomFill(std::span<uint8_t> out) {
    if (out.empty()) return {};
    int rc = gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size());
    if (rc != 0) return fail(gnutlsError("random source", rc));
    return {};
}

Bytes randomBytes(size_t n) {
    Bytes b(n);
    if (!randomFill(b)) std::abort();  // no randomness means no safe identifiers at all
    return b;
}

std::string formatUUID(std::span<const uint8_t, 16> b) {
    std::string hex = hexEncode(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string newUUID() {
    std::array<uint8_t, 16> b{};
    if (!randomFill(b)) std::abort();
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return formatUUID(b);
}

Result<std::array<uint8_t, 16>> parseUUID(std::string_view s) {
    std::string hex;
    switch (s.size()) {
        case 36 + 9:
            if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:")
                return fail("invalid urn prefix: " + textfmt::quote(s.substr(0, 9)));
            s.remove_prefix(9);
            [[fallthrough]];
        case 36 + 2:
            if (s.size() == 38) {
                if (s.front() != '{' || s.back() != '}')
                    return fail("invalid prefix: braces expected");
                s = s.substr(1, 36);
            }
            [[fallthrough]];
        case 36:
            if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
                return fail("invalid UUID format");
            hex = std::string(s.substr(0, 8)) + std::string(s.substr(9, 4)) +
                  std::string(s.substr(14, 4)) + std::string(s.substr(19, 4)) +
                  std::string(s.substr(24));
            break;
        case 32:
            hex = std::string(s);
            break;
        default:
            return fail("invalid UUID length: " + std::to_string(s.size()));
    }
    auto bytes = hexDecode(hex);
    if (!bytes) return fail("invalid UUID format");
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), bytes->data(), 16);
    return out;
}

}  // namespace corv::crypto
