// Checks on the values a sync peer sends, and the error codes of a sync.

#include <algorithm>

#include "dirsync/dirsync.hpp"
#include "file/file.hpp"
#include "platform/dir.hpp"

namespace corv::dirsync {

namespace {

constexpr int64_t kMaxTimeoutMs = 3'600'000;
constexpr std::chrono::milliseconds kDefaultTimeout{300'000};

}  // namespace

bool validRelative(std::string_view rel) {
    if (rel.empty() || rel.size() > kMaxRelativeBytes) return false;
    if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
        return false;
    if (rel.front() == '/' || rel.back() == '/') return false;
    for (;;) {
        const auto slash = rel.find('/');
        const auto seg = rel.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        rel.remove_prefix(slash + 1);
    }
}

std::optional<int64_t> integer(const protocol::Value* v) {
    return protocol::integer(v);
}

Result<std::vector<Entry>> parseEntries(const protocol::Value* entries) {
    std::vector<Entry> out;
    if (entries == nullptr || entries->is_null()) return out;
    if (!entries->is_array()) return fail("entries must be an array");
    out.reserve(entries->size());
    for (const auto& v : *entries) {
        if (!v.is_object()) return fail("entry must be an object");
        Entry e;
        const auto* path = protocol::field(v, "path");
        e.Path = path != nullptr && path->is_string() ? path->get<std::string>() : "";
        if (!validRelative(e.Path)) return fail("invalid entry path");
        const auto* type = protocol::field(v, "type");
        e.Type = type != nullptr && type->is_string() ? type->get<std::string>() : "";
        if (e.Type != "file" && e.Type != "dir") return fail("entry type must be file or dir");
        if (const auto* sha = protocol::field(v, "sha256"); sha != nullptr && sha->is_string())
            e.SHA256 = sha->get<std::string>();
        if (auto mode = integer(protocol::field(v, "mode")); mode && *mode >= 0 && *mode <= 07777)
            e.Mode = static_cast<uint32_t>(*mode);
        if (e.Type == "file") {
            auto size = integer(protocol::field(v, "size"));
            if (!size || *size < 0) return fail("file entry needs a non-negative size");
            auto mtime = integer(protocol::field(v, "mtime_ms"));
            if (!mtime || *mtime < 0) return fail("file entry needs a non-negative mtime_ms");
            e.Size = *size;
            e.MtimeMS = *mtime;
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::chrono::milliseconds> timeoutOf(const protocol::Value* v) {
    if (v == nullptr || v->is_null()) return kDefaultTimeout;
    auto ms = integer(v);
    if (!ms || *ms < 1 || *ms > kMaxTimeoutMs) return fail("timeout_ms out of range");
    return std::chrono::milliseconds(*ms);
}

Result<std::vector<std::string>> stringList(const protocol::Value* v) {
    std::vector<std::string> out;
    if (v == nullptr || v->is_null()) return out;
    if (!v->is_array()) return fail("exclude must be an array");
    if (v->size() > kMaxPatterns) return fail("too many exclude patterns");
    for (const auto& s : *v) {
        if (!s.is_string()) return fail("exclude entries must be strings");
        out.push_back(s.get<std::string>());
    }
    return out;
}

std::string_view walkCode(const Error& e) {
    if (e.is(file::kUnsafePath) || e.is(platform::kOutsideDirectory)) return "path_outside_root";
    if (e.is(kTooManyEntries)) return "too_many_entries";
    if (e.is(kNotExist) || e.is(platform::kPathNotFound)) return "not_a_directory";
    if (e.is(platform::kPermissionDenied)) return "permission_denied";
    return "io_error";
}

bool isNotEmpty(const Error& e) {
    return e.is(platform::kNotEmpty) || e.is(platform::kAlreadyExists);
}

}  // namespace corv::dirsync
