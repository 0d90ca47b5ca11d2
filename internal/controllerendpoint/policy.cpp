#include "controllerendpoint/policy.hpp"

#include <algorithm>

#include "platform/paths.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::controllerendpoint {
namespace {

// Ids travel in messages and file names; 64 bytes bound both.
bool validID(std::string_view id) {
    return !id.empty() && id.size() <= 64 && id.find('\0') == std::string_view::npos;
}

}  // namespace

Result<checkedPolicy> checkPolicy(const Policy& policy) {
    if (!validID(policy.EndpointID)) return fail("endpoint id must be 1..64 bytes");
    if (policy.MaxFile < 1 || policy.MaxFile > kMaxFileLimit) {
        return fail("max file must be 1..4294967296 bytes");
    }
    if (policy.Roots.empty()) return fail("at least one allowed root is required");

    checkedPolicy out{policy, {}};
    out.policy.Roots.clear();
    for (const auto& root : policy.Roots) {
        if (!platform::isAbsolutePath(root) || root.find('\0') != std::string::npos) {
            return fail("allowed root must be absolute: " + textfmt::quote(root));
        }
        std::string clean = platform::cleanPath(root);
        auto resolved = platform::resolveLinks(clean);
        if (!resolved) {
            return fail(Error::annotate("resolve allowed root " + textfmt::quote(root),
                                        std::move(resolved.error())));
        }
        auto dir = platform::isDirectory(*resolved);
        if (!dir || !*dir) {
            return fail("allowed root is not a directory: " + textfmt::quote(root));
        }
        out.policy.Roots.push_back(std::move(clean));
    }
    for (const auto& source : policy.TrustedSources) {
        if (!validID(source)) {
            return fail("trusted source must be 1..64 bytes: " + textfmt::quote(source));
        }
        out.trusted.insert(source);
    }
    if (out.trusted.empty()) return fail("at least one trusted source is required");
    return out;
}

int64_t earlyByteLimit(int64_t maxFile) {
    return 2 * std::min<int64_t>(maxFile, 1 << 30);
}

bool prepareExecCWD(protocol::Message& message, const std::vector<std::string>& roots) {
    const auto* cwd = message.find("cwd");
    if (!cwd) {
        if (roots.empty()) return false;
        auto first = platform::resolveLinks(roots.front());
        if (!first) return false;
        message.set("cwd", *first);
        return true;
    }
    if (!cwd->is_string()) return false;
    const auto& given = cwd->get_ref<const std::string&>();
    if (!platform::isAbsolutePath(given) || given.find('\0') != std::string::npos) return false;
    auto resolved = platform::resolveLinks(platform::cleanPath(given));
    if (!resolved) return false;
    if (auto dir = platform::isDirectory(*resolved); !dir || !*dir) return false;
    for (const auto& root : roots) {
        auto resolvedRoot = platform::resolveLinks(root);
        if (!resolvedRoot) continue;
        if (platform::isWithin(*resolvedRoot, *resolved)) {
            message.set("cwd", *resolved);
            return true;
        }
    }
    return false;
}

std::optional<protocol::Message> refusal(std::string_view type, const std::string& requestID,
                                         std::string_view code, std::string_view text) {
    std::string replyType, codeKey;
    if (type == "exec_start") {
        replyType = "exec_rejected";
        codeKey = "reason";
    } else if (type == "file_offer") {
        replyType = "file_error";
        codeKey = "code";
    } else if (type == "sync_start") {
        replyType = "sync_error";
        codeKey = "code";
    } else {
        return std::nullopt;
    }
    return protocol::Message(
        replyType,
        {{"request_id", requestID}, {codeKey, std::string(code)}, {"message", std::string(text)}});
}

}  // namespace corv::controllerendpoint
