#include "exec/request.hpp"

#include <optional>

#include "crypto/crypto.hpp"
#include "exec/exec.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::exec {
namespace {

constexpr size_t kMaxArgs = 256;
constexpr size_t kMaxArg = 32768;
constexpr size_t kMaxArgsTotal = 131072;
constexpr size_t kMaxCwd = 4096;
constexpr size_t kMaxEnvEntries = 128;
constexpr size_t kMaxEnvName = 128;
constexpr size_t kMaxEnvValue = 32768;
constexpr size_t kMaxEnvTotal = 131072;
constexpr size_t kMaxID = 64;

constexpr std::string_view kInvalid = "invalid_request";

bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        auto r = textfmt::decodeRune(s);
        if (!r.valid) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

// A string of min..max bytes of valid UTF-8 without a zero byte.
std::optional<std::string> text(const protocol::Value* v, size_t min, size_t max) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() < min || s.size() > max || s.find('\0') != std::string::npos || !validUTF8(s))
        return std::nullopt;
    return s;
}

bool envName(std::string_view name) {
    if (name.empty() || name.size() > kMaxEnvName) return false;
    auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// A working directory as a request may name it: absolute by this system's
// rules (on Win32 a drive or a share; "/x" hangs on the current drive), and
// a directory here.
bool cwdOK(const std::string& cwd) {
    if (cwd.empty() || cwd.size() > kMaxCwd || cwd.find('\0') != std::string::npos ||
        !validUTF8(cwd))
        return false;
    if (!platform::isAbsolutePath(cwd)) return false;
    auto dir = platform::isDirectory(cwd);
    return dir && *dir;
}

std::optional<std::vector<std::string>> argvOf(const protocol::Message& m) {
    std::vector<std::string> argv;
    if (const auto* shell = m.find("shell")) {
        if (!shell->is_object()) return std::nullopt;
        auto program = text(protocol::field(*shell, "program"), 1, kMaxArg);
        auto command = text(protocol::field(*shell, "command"), 1, kMaxArg);
        if (!program || !command) return std::nullopt;
        argv = {*program, "-c", *command};
    } else {
        const auto* list = m.find("argv");
        if (!list->is_array()) return std::nullopt;
        if (list->empty() || list->size() > kMaxArgs) return std::nullopt;
        for (const auto& a : *list) {
            auto s = text(&a, 0, kMaxArg);
            if (!s) return std::nullopt;
            argv.push_back(std::move(*s));
        }
    }
    size_t total = 0;
    for (const auto& a : argv)
        total += a.size();
    if (argv.front().empty() || total > kMaxArgsTotal) return std::nullopt;
    return argv;
}

// The base environment with the request's entries over it; a later entry
// of the same name replaces the earlier one in its place.
std::optional<std::vector<std::string>> envOf(const protocol::Message& m) {
    std::vector<std::string> env = baseEnv();
    const auto* given = m.find("env");
    if (given == nullptr) return env;
    if (!given->is_object() || given->size() > kMaxEnvEntries) return std::nullopt;
    size_t total = 0;
    for (const auto& [name, value] : given->items()) {
        auto v = text(&value, 0, kMaxEnvValue);
        if (!envName(name) || !v) return std::nullopt;
        total += name.size() + v->size();
        if (total > kMaxEnvTotal) return std::nullopt;
        std::string entry = name + "=" + *v;
        bool replaced = false;
        for (auto& e : env) {
            if (platform::sameEnvName(std::string_view(e).substr(0, e.find('=')), name)) {
                e = entry;
                replaced = true;
            }
        }
        if (!replaced) env.push_back(std::move(entry));
    }
    return env;
}

}  // namespace

std::expected<command, std::string_view> checkStart(const protocol::Message& m, bool allow,
                                                    const std::string& endpointID) {
    if (!allow) return std::unexpected("permission_denied");
    const auto* idValue = m.find("request_id");
    if (idValue == nullptr || !idValue->is_string()) return std::unexpected(kInvalid);
    const auto& id = idValue->get_ref<const std::string&>();
    auto parsed = crypto::parseUUID(id);
    if (!parsed || crypto::formatUUID(*parsed) != id) return std::unexpected(kInvalid);
    auto target = text(m.find("target_id"), 1, kMaxID);
    if (!target || !text(m.find("source_id"), 1, kMaxID)) return std::unexpected(kInvalid);
    if (!endpointID.empty() && *target != endpointID) return std::unexpected(kInvalid);
    if (m.has("argv") == m.has("shell")) return std::unexpected(kInvalid);

    command c;
    auto argv = argvOf(m);
    if (!argv) return std::unexpected(kInvalid);
    c.argv = std::move(*argv);
    if (const auto* cwd = m.find("cwd")) {
        if (!cwd->is_string() || !cwdOK(cwd->get<std::string>()))
            return std::unexpected("invalid_cwd");
        c.cwd = cwd->get<std::string>();
    }
    auto env = envOf(m);
    if (!env) return std::unexpected(kInvalid);
    c.env = std::move(*env);
    c.timeoutMs = kDefaultTimeoutMs;
    if (m.has("timeout_ms")) {
        auto t = m.getInteger("timeout_ms");
        if (!t || *t < 1 || *t > kMaxTimeoutMs) return std::unexpected(kInvalid);
        c.timeoutMs = *t;
    }
    if (const auto* mode = m.find("stdin_mode"); mode && *mode != "closed")
        return std::unexpected("unsupported");
    if (const auto* tty = m.find("tty"); tty && *tty != false)
        return std::unexpected("unsupported");
    return c;
}

}  // namespace corv::exec
