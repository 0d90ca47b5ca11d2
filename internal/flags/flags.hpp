#pragma once
// Command-line flags in the manner of Go's standard flag package, to the
// letter: users of all four programs meet these messages and this usage
// layout, and scripts may match them.
//
// Syntax: "-name", "-name=value", "-name value" (not for switches), one or two
// leading dashes alike. Parsing stops before the first argument that is not a
// flag (a lone "-" is not a flag) or after the terminator "--".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

namespace corv::flags {

// "-h" or "-help" given while the set defines no such flag.
inline const Kind kHelp{"flag: help requested"};

// The value behind one flag. The defaults below describe a value of a
// caller's own type; the built-in kinds override them.
class Value {
  public:
    virtual ~Value() = default;
    virtual std::string String() const = 0;
    virtual Status Set(const std::string& text) = 0;
    // A switch: "-name" alone means "-name=true" and the next argument is never
    // taken as its value.
    virtual bool IsBoolFlag() const { return false; }
    // The argument name shown by PrintDefaults when the usage names none.
    virtual std::string typeName() const { return IsBoolFlag() ? "" : "value"; }
    // String() of a freshly made, zero value of this type: a default equal to
    // it is not shown.
    virtual std::string zeroString() const { return ""; }
    // Whether PrintDefaults shows the default in double quotes.
    virtual bool quotedDefault() const { return false; }
};

struct Flag {
    std::string Name;
    std::string Usage;
    std::shared_ptr<Value> value;
    std::string DefValue;  // the value's text when it was defined
};

enum class ErrorHandling {
    ContinueOnError,  // Parse returns the error
    ExitOnError,      // the process ends: 0 after kHelp, 2 otherwise
};

// An output stream that discards everything (Go's io.Discard).
std::ostream& discard();

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

enum class IntError { None, Syntax, Range };
// Go's strconv.ParseInt(s, 0, bits): optional sign, prefixes 0b 0o 0x and a
// bare leading 0 for octal, "_" between digits. On a range error `out` holds
// the clamped limit, as Go leaves it.
IntError parseInt(std::string_view s, int bits, int64_t& out);

class FlagSet {
  public:
    FlagSet(std::string name, ErrorHandling handling);
    // Parsed flags point into the set's own table.
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;
    FlagSet(FlagSet&&) = default;
    FlagSet& operator=(FlagSet&&) = default;

    // Called when parsing fails; prints "Usage of NAME:" and the defaults
    // unless replaced.
    std::function<void()> Usage;

    void BoolVar(bool& target, std::string name, bool value, std::string usage);
    void StringVar(std::string& target, std::string name, std::string value, std::string usage);
    void Int64Var(int64_t& target, std::string name, int64_t value, std::string usage);
    // A flag whose every occurrence calls fn; an error from fn is a value error.
    void Func(std::string name, std::string usage, std::function<Status(const std::string&)> fn);
    // A flag of a caller's own type. Names must not begin with "-", contain "="
    // or repeat; breaking that is a programming error and aborts.
    void Var(std::shared_ptr<Value> value, std::string name, std::string usage);

    // Parses the arguments (without the program name). On error the message
    // and the usage have been written to Output().
    Status Parse(const std::vector<std::string>& arguments);
    bool Parsed() const { return parsed_; }

    const std::vector<std::string>& Args() const { return args_; }
    size_t NArg() const { return args_.size(); }
    std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
    // Number of flags given on the command line.
    size_t NFlag() const { return actual_.size(); }

    const Flag* Lookup(const std::string& name) const;
    // Sets a flag as if given on the command line; unknown name: "no such flag -NAME".
    Status Set(const std::string& name, const std::string& value);
    // All flags, or only those given, in ascending name order.
    void VisitAll(const std::function<void(const Flag&)>& fn) const;
    void Visit(const std::function<void(const Flag&)>& fn) const;

    const std::string& Name() const { return name_; }
    ErrorHandling errorHandling() const { return handling_; }
    // Where messages and usage go; nullptr means standard error.
    void SetOutput(std::ostream* out) { output_ = out; }
    std::ostream& Output() const;

    // "  -name type" and the usage beneath, one entry per flag by name.
    void PrintDefaults() const;
    std::string defaults() const;
    void defaultUsage() const;

  private:
    Result<bool> parseOne();
    Error failf(std::string message);
    void usage() const;

    std::string name_;
    ErrorHandling handling_;
    bool parsed_ = false;
    std::map<std::string, Flag> formal_;
    std::map<std::string, const Flag*> actual_;
    std::vector<std::string> args_;
    std::ostream* output_ = nullptr;
};

// The back-quoted name in a flag's usage and the usage without the quotes:
// "a `name` to show" gives {"name", "a name to show"}. Without back quotes the
// name is the value's typeName().
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace corv::flags
