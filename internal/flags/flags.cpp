#include "flags/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <streambuf>

#include "textfmt/textfmt.hpp"

namespace corv::flags {

namespace {

// The texts Go's built-in values report for a value that does not parse.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

class NullBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class BoolValue : public Value {
  public:
    explicit BoolValue(bool& target) : target_(target) {}
    std::string String() const override { return target_ ? "true" : "false"; }
    Status Set(const std::string& text) override {
        auto v = parseBool(text);
        if (!v) {
            target_ = false;
            return fail(kParseError);
        }
        target_ = *v;
        return {};
    }
    bool IsBoolFlag() const override { return true; }
    std::string zeroString() const override { return "false"; }

  private:
    bool& target_;
};

class StringValue : public Value {
  public:
    explicit StringValue(std::string& target) : target_(target) {}
    std::string String() const override { return target_; }
    Status Set(const std::string& text) override {
        target_ = text;
        return {};
    }
    std::string typeName() const override { return "string"; }
    bool quotedDefault() const override { return true; }

  private:
    std::string& target_;
};

class Int64Value : public Value {
  public:
    explicit Int64Value(int64_t& target) : target_(target) {}
    std::string String() const override { return std::to_string(target_); }
    Status Set(const std::string& text) override {
        int64_t v = 0;
        switch (parseInt(text, 64, v)) {
            case IntError::None:
                break;
            case IntError::Syntax:
                target_ = 0;
                return fail(kParseError);
            case IntError::Range:
                target_ = v;
                return fail(kRangeError);
        }
        target_ = v;
        return {};
    }
    std::string typeName() const override { return "int"; }
    std::string zeroString() const override { return "0"; }

  private:
    int64_t& target_;
};

class FuncValue : public Value {
  public:
    explicit FuncValue(std::function<Status(const std::string&)> fn) : fn_(std::move(fn)) {}
    std::string String() const override { return ""; }
    Status Set(const std::string& text) override { return fn_(text); }

  private:
    std::function<Status(const std::string&)> fn_;
};

char lower(char c) {
    return static_cast<char>(c | ('x' - 'X'));
}

// Whether "_" appears only between digits (or after a base prefix), as Go's
// number literals allow.
bool underscoreOK(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (('0' <= c && c <= '9') || (hex && 'a' <= lower(c) && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

IntError parseUint(std::string_view s, uint64_t maxVal, uint64_t& out) {
    out = 0;
    if (s.empty()) return IntError::Syntax;
    const std::string_view s0 = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if ('0' <= c && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if ('a' <= lower(c) && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return IntError::Syntax;
        }
        if (d >= base) return IntError::Syntax;
        if (n >= cutoff) {
            out = maxVal;
            return IntError::Range;
        }
        n *= base;
        uint64_t n1 = n + d;
        if (n1 < n || n1 > maxVal) {
            out = maxVal;
            return IntError::Range;
        }
        n = n1;
    }
    if (underscores && !underscoreOK(s0)) return IntError::Syntax;
    out = n;
    return IntError::None;
}

}  // namespace

std::ostream& discard() {
    static NullBuffer buffer;
    static std::ostream stream(&buffer);
    return stream;
}

Result<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
        return false;
    return fail("strconv.ParseBool: parsing " + textfmt::quote(s) + ": invalid syntax");
}

IntError parseInt(std::string_view s, int bits, int64_t& out) {
    out = 0;
    if (s.empty()) return IntError::Syntax;
    bool neg = false;
    std::string_view digits = s;
    if (digits[0] == '+') {
        digits.remove_prefix(1);
    } else if (digits[0] == '-') {
        neg = true;
        digits.remove_prefix(1);
    }
    uint64_t un = 0;
    IntError err = parseUint(digits, std::numeric_limits<uint64_t>::max(), un);
    if (err == IntError::Syntax) return err;
    const uint64_t cutoff = uint64_t{1} << (bits - 1);
    if (err == IntError::Range) un = std::numeric_limits<uint64_t>::max();
    if (!neg && un >= cutoff) {
        out = static_cast<int64_t>(cutoff - 1);
        return IntError::Range;
    }
    if (neg && un > cutoff) {
        out = -static_cast<int64_t>(cutoff - 1) - 1;
        return IntError::Range;
    }
    out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
    return IntError::None;
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

void FlagSet::BoolVar(bool& target, std::string name, bool value, std::string usage) {
    target = value;
    Var(std::make_shared<BoolValue>(target), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string& target, std::string name, std::string value,
                        std::string usage) {
    target = std::move(value);
    Var(std::make_shared<StringValue>(target), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t& target, std::string name, int64_t value, std::string usage) {
    target = value;
    Var(std::make_shared<Int64Value>(target), std::move(name), std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Status(const std::string&)> fn) {
    Var(std::make_shared<FuncValue>(std::move(fn)), std::move(name), std::move(usage));
}

void FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
    std::string problem;
    if (name.starts_with("-")) {
        problem = "flag " + textfmt::quote(name) + " begins with -";
    } else if (name.find('=') != std::string::npos) {
        problem = "flag " + textfmt::quote(name) + " contains =";
    } else if (formal_.contains(name)) {
        problem = name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
    }
    if (!problem.empty()) {
        Output() << problem << "\n";
        Output().flush();
        std::abort();
    }
    std::string def = value->String();
    formal_.emplace(name, Flag{name, std::move(usage), std::move(value), std::move(def)});
}

std::ostream& FlagSet::Output() const {
    return output_ != nullptr ? *output_ : std::cerr;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
    auto it = formal_.find(name);
    return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(const std::string& name, const std::string& value) {
    auto it = formal_.find(name);
    if (it == formal_.end()) return fail("no such flag -" + name);
    if (auto st = it->second.value->Set(value); !st) return st;
    actual_[name] = &it->second;
    return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
    for (const auto& [name, flag] : formal_)
        fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
    for (const auto& [name, flag] : actual_)
        fn(*flag);
}

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
    const std::string& usage = flag.Usage;
    size_t open = usage.find('`');
    if (open != std::string::npos) {
        size_t close = usage.find('`', open + 1);
        if (close != std::string::npos) {
            std::string name = usage.substr(open + 1, close - open - 1);
            return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
        }
    }
    return {flag.value->typeName(), usage};
}

std::string FlagSet::defaults() const {
    std::string out;
    for (const auto& [n, flag] : formal_) {
        std::string b = "  -" + flag.Name;
        auto [name, usage] = UnquoteUsage(flag);
        if (!name.empty()) b += " " + name;
        // One-letter switches keep their usage on the same line.
        if (b.size() <= 4) {
            b += "\t";
        } else {
            b += "\n    \t";
        }
        for (char c : usage) {
            if (c == '\n') {
                b += "\n    \t";
            } else {
                b += c;
            }
        }
        if (flag.DefValue != flag.value->zeroString()) {
            if (flag.value->quotedDefault()) {
                b += " (default " + textfmt::quote(flag.DefValue) + ")";
            } else {
                b += " (default " + flag.DefValue + ")";
            }
        }
        out += b + "\n";
    }
    return out;
}

void FlagSet::PrintDefaults() const {
    Output() << defaults();
}

void FlagSet::defaultUsage() const {
    if (name_.empty()) {
        Output() << "Usage:\n";
    } else {
        Output() << "Usage of " << name_ << ":\n";
    }
    PrintDefaults();
}

void FlagSet::usage() const {
    if (Usage) {
        Usage();
    } else {
        defaultUsage();
    }
}

Error FlagSet::failf(std::string message) {
    Output() << message << "\n";
    usage();
    return Error(std::move(message));
}

Result<bool> FlagSet::parseOne() {
    if (args_.empty()) return false;
    const std::string s = args_.front();
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
        minuses++;
        if (s.size() == 2) {  // "--" ends the flags
            args_.erase(args_.begin());
            return false;
        }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        return fail(failf("bad flag syntax: " + s));
    }

    args_.erase(args_.begin());
    bool hasValue = false;
    std::string value;
    // An equals sign cannot be first.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name.resize(eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
        if (name == "help" || name == "h") {
            usage();
            return fail(kHelp);
        }
        return fail(failf("flag provided but not defined: -" + name));
    }
    Flag& flag = it->second;
    if (flag.value->IsBoolFlag()) {
        if (hasValue) {
            if (auto st = flag.value->Set(value); !st) {
                return fail(failf("invalid boolean value " + textfmt::quote(value) + " for -" +
                                  name + ": " + st.error().text()));
            }
        } else if (auto st = flag.value->Set("true"); !st) {
            return fail(failf("invalid boolean flag " + name + ": " + st.error().text()));
        }
    } else {
        if (!hasValue && !args_.empty()) {
            hasValue = true;
            value = args_.front();
            args_.erase(args_.begin());
        }
        if (!hasValue) return fail(failf("flag needs an argument: -" + name));
        if (auto st = flag.value->Set(value); !st) {
            return fail(failf("invalid value " + textfmt::quote(value) + " for flag -" + name +
                              ": " + st.error().text()));
        }
    }
    actual_[name] = &flag;
    return true;
}

Status FlagSet::Parse(const std::vector<std::string>& arguments) {
    parsed_ = true;
    args_ = arguments;
    for (;;) {
        auto seen = parseOne();
        if (seen && *seen) continue;
        if (seen) break;
        if (handling_ == ErrorHandling::ExitOnError) {
            Output().flush();
            std::fflush(nullptr);
            std::exit(seen.error().is(kHelp) ? 0 : 2);
        }
        return fail(seen.error());
    }
    return {};
}

}  // namespace corv::flags
