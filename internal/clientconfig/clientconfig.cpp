#include "clientconfig/clientconfig.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "platform/files.hpp"
#include "platform/pathrules.hpp"
#include "platform/platform.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::clientconfig {

namespace {

// Fills up to `n` bytes; 0 means the end of the input.
using ReadFn = std::function<Result<size_t>(char* dst, size_t n)>;

// Splits input into lines like a line scanner with a bounded buffer: a line
// whose bytes and line feed do not fit in kMaxLine fails the whole read, so
// a huge or endless file cannot grow memory without bound.
class LineScanner {
  public:
    explicit LineScanner(ReadFn read) : read_(std::move(read)) {}

    // The next line without its line end, nullopt at the end of the input.
    Result<std::optional<std::string>> next() {
        for (;;) {
            size_t nl = buf_.find('\n', start_);
            if (nl != std::string::npos) {
                std::string line = buf_.substr(start_, nl - start_);
                start_ = nl + 1;
                return dropCR(std::move(line));
            }
            if (eof_) {
                if (start_ >= buf_.size()) return std::optional<std::string>();
                std::string line = buf_.substr(start_);
                start_ = buf_.size();
                return dropCR(std::move(line));
            }
            buf_.erase(0, start_);
            start_ = 0;
            if (buf_.size() >= kMaxLine) return fail(kTokenTooLong);
            size_t have = buf_.size();
            size_t want = kMaxLine - have;
            buf_.resize(kMaxLine);
            auto got = read_(buf_.data() + have, want);
            if (!got) return fail(got.error());
            buf_.resize(have + *got);
            if (*got == 0) eof_ = true;
        }
    }

  private:
    static std::optional<std::string> dropCR(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    ReadFn read_;
    std::string buf_;
    size_t start_ = 0;
    bool eof_ = false;
};

// Lower case as far as it matters for matching keys and words: ASCII letters,
// and the Kelvin sign, the one other code point whose lower case is ASCII.
std::string asciiLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.substr(i, 3) == "\xe2\x84\xaa") {
            out += 'k';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<bool> parseYesNo(std::string_view value) {
    std::string v = asciiLower(value);
    if (v == "yes" || v == "on" || v == "true" || v == "1") return true;
    if (v == "no" || v == "off" || v == "false" || v == "0") return false;
    return std::nullopt;
}

// A signed decimal 64-bit integer: optional sign, digits only.
std::optional<int64_t> parseDecimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

constexpr int64_t kMaxFileLimit = int64_t{1} << 32;

std::string knownCapabilities() {
    std::string out;
    for (const auto& c : kCapabilities) {
        if (!out.empty()) out += ", ";
        out += c;
    }
    return out;
}

// Applies one key of a Host block; the error is the bare message.
Status apply(Profile& p, const std::string& key, const std::string& value) {
    const std::string k = asciiLower(key);
    auto setBool = [&](bool& field, const char* name) -> Status {
        auto b = parseYesNo(value);
        if (!b) return fail(std::string(name) + " must be yes or no, not " + textfmt::quote(value));
        field = *b;
        return {};
    };
    if (k == "server") {
        p.Server = value;
    } else if (k == "code") {
        p.Code = value;
    } else if (k == "cwd") {
        p.CWD = value;
    } else if (k == "nickname") {
        p.Nickname = value;
    } else if (k == "fingerprint") {
        p.Fingerprint = value;
    } else if (k == "ca" || k == "cafile") {
        p.CAFile = value;
    } else if (k == "toolsocket") {
        p.ToolSocket = value;
    } else if (k == "insecure") {
        return setBool(p.Insecure, "Insecure");
    } else if (k == "remotetools") {
        return setBool(p.RemoteTools, "RemoteTools");
    } else if (k == "allowexec") {
        return setBool(p.AllowExec, "AllowExec");
    } else if (k == "allowdelete") {
        return setBool(p.AllowDelete, "AllowDelete");
    } else if (k == "maxfile") {
        auto n = parseDecimal(value);
        if (!n || *n < 1 || *n > kMaxFileLimit) {
            return fail("MaxFile must be a byte count from 1 to 4294967296, not " +
                        textfmt::quote(value));
        }
        p.MaxFile = *n;
    } else if (k == "fileroot" || k == "allowedroot") {
        p.FileRoots.push_back(value);
    } else if (k == "trustedsource") {
        p.TrustedSources.push_back(value);
    } else if (k == "allow") {
        std::vector<std::string> words;
        std::string word;
        for (char c : value + ",") {
            if (c == ',' || c == ' ' || c == '\t') {
                if (!word.empty()) words.push_back(std::move(word));
                word.clear();
            } else {
                word += c;
            }
        }
        if (words.empty()) return fail("Allow needs at least one capability");
        for (const auto& w : words) {
            std::string lw = asciiLower(w);
            if (std::find(kCapabilities.begin(), kCapabilities.end(), lw) == kCapabilities.end()) {
                return fail("unknown capability " + textfmt::quote(w) + "; known ones are " +
                            knownCapabilities());
            }
            p.Allow.push_back(std::move(lw));
        }
    } else {
        return fail("unknown setting " + textfmt::quote(key));
    }
    return {};
}

Result<File> parseLines(LineScanner& scanner, const std::string& path) {
    File file{path, {}};
    int lineNo = 0;
    auto lineError = [&](const std::string& message) {
        return fail(path + ":" + std::to_string(lineNo) + ": " + message);
    };
    for (;;) {
        auto next = scanner.next();
        if (!next) return fail(next.error());
        if (!next->has_value()) break;
        ++lineNo;
        std::string_view line = textfmt::trimSpace(**next);
        if (line.empty() || line.starts_with("#")) continue;

        size_t cut = line.find_first_of(" \t=");
        std::string key(line.substr(0, cut));
        std::string_view rest =
            cut == std::string_view::npos ? std::string_view() : line.substr(cut);
        size_t start = rest.find_first_not_of(" \t=");
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
        std::string value(textfmt::trimSpace(rest));

        if (value.empty()) return lineError(textfmt::quote(key) + " has no value");
        if (asciiLower(key) == "host") {
            for (const auto& p : file.Profiles) {
                if (p.Name == value)
                    return lineError("Host " + textfmt::quote(value) + " is already defined");
            }
            Profile p;
            p.Name = value;
            file.Profiles.push_back(std::move(p));
            continue;
        }
        if (file.Profiles.empty()) return lineError(key + " comes before any Host");
        if (auto st = apply(file.Profiles.back(), key, value); !st)
            return lineError(st.error().text());
    }
    return file;
}

}  // namespace

bool Profile::Allows(std::string_view capability) const {
    return std::find(Allow.begin(), Allow.end(), capability) != Allow.end();
}

Result<std::string> DefaultPath() {
    std::string fromEnv = platform::getEnv("CORVANE_CONFIG");
    if (!fromEnv.empty()) return fromEnv;
    auto dir = platform::userConfigDir();
    if (!dir) return fail(dir.error());
    return platform::joinPath(platform::joinPath(*dir, "Corvane"), "config");
}

Result<File> Parse(std::istream& in, const std::string& path) {
    LineScanner scanner([&in, &path](char* dst, size_t n) -> Result<size_t> {
        if (in.eof()) return 0;
        in.read(dst, static_cast<std::streamsize>(n));
        if (in.bad()) return fail("read " + path + ": input/output error");
        return static_cast<size_t>(in.gcount());
    });
    return parseLines(scanner, path);
}

Result<File> Parse(std::string_view text, const std::string& path) {
    LineScanner scanner([text](char* dst, size_t n) mutable -> Result<size_t> {
        size_t k = std::min(n, text.size());
        std::copy_n(text.data(), k, dst);
        text.remove_prefix(k);
        return k;
    });
    return parseLines(scanner, path);
}

Result<File> Load(const std::string& path) {
    auto f = platform::FileReader::open(path);
    if (!f) {
        if (f.error().is(kNotExist)) return File{path, {}};
        return fail(f.error());
    }
    LineScanner scanner([&f](char* dst, size_t n) { return f->read({dst, n}); });
    return parseLines(scanner, path);
}

}  // namespace corv::clientconfig
