#include "textfmt/textfmt.hpp"

namespace corv::textfmt {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
// dropped, into the end of buf; returns the new start and the integer part.
size_t putFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    rest = v;
    return w;
}

size_t putInt(char* buf, size_t w, uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    char buf[32];
    size_t w = sizeof buf;
    int64_t signedNs = d.count();
    bool neg = signedNs < 0;
    uint64_t u = neg ? 0 - static_cast<uint64_t>(signedNs) : static_cast<uint64_t>(signedNs);

    if (u < 1'000'000'000) {
        // Under a second: one unit, with a fraction.
        int prec = 0;
        w--;
        buf[w] = 's';
        w--;
        if (u == 0) return "0s";
        if (u < 1'000) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1'000'000) {
            prec = 3;
            // "µ" is two bytes; the loop below writes from the end.
            w--;
            buf[w] = '\xC2';
            buf[w + 1] = '\xB5';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        uint64_t rest = 0;
        w = putFraction(buf, w, u, prec, rest);
        w = putInt(buf, w, rest);
    } else {
        buf[--w] = 's';
        uint64_t rest = 0;
        w = putFraction(buf, w, u, 9, rest);
        w = putInt(buf, w, rest % 60);
        u = rest / 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = putInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = putInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

}  // namespace corv::textfmt
