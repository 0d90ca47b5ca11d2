#include "resourcesideband/credential.hpp"

#include <algorithm>

#include "crypto/x509.hpp"
#include "platform/files.hpp"

namespace corv::resourcesideband {

namespace {

// Credential files are small; anything larger is not one.
constexpr size_t kMaxCredentialFile = 1 << 20;

Result<crypto::Bytes> bytesField(const protocol::Value& v, std::string_view key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return crypto::Bytes{};
    if (!it->is_string()) return fail("\"" + std::string(key) + "\" must be base64 text");
    auto bytes = crypto::base64Decode(it->get<std::string>());
    if (!bytes) return fail("\"" + std::string(key) + "\": " + bytes.error().text());
    return bytes;
}

Result<std::string> textField(const protocol::Value& v, std::string_view key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail("\"" + std::string(key) + "\" must be a string");
    return it->get<std::string>();
}

}  // namespace

bool validIdentity(std::string_view value) {
    return !value.empty() && value.size() <= 64 &&
           std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
           });
}

std::string fingerprint(std::span<const uint8_t> bytes) {
    return crypto::hexEncode(crypto::sha256(bytes));
}

std::string randomID() {
    return crypto::hexEncode(crypto::randomBytes(16));
}

std::string Credential::Seat() const {
    return "cr1-" + fingerprint(Certificate).substr(0, 56);
}

Result<crypto::TlsStreamConfig> Credential::tlsConfig() const {
    auto own = crypto::Certificate::fromDER(Certificate);
    if (!own) return fail(own.error());
    auto key = crypto::PrivateKey::fromPKCS8(Key);
    if (!key) return fail(key.error());
    auto keyPEM = key->pkcs8PEM();
    if (!keyPEM) return fail(keyPEM.error());
    auto ca = crypto::Certificate::fromDER(CA);
    if (!ca) return fail(ca.error());
    return crypto::TlsStreamConfig{
        .server = false,
        .certificatePEM = own->pem(),
        .keyPEM = std::move(*keyPEM),
        .trustedCA = std::move(*ca),
        .serverName = std::string(kServerName),
        .alpn = std::string(kALPN),
    };
}

protocol::Value toJSON(const Credential& c) {
    protocol::Value v = protocol::Value::object();
    v["agent"] = c.Agent;
    v["group"] = c.Group;
    v["resource"] = c.Resource;
    v["ca"] = crypto::base64Encode(c.CA);
    v["certificate"] = crypto::base64Encode(c.Certificate);
    v["key"] = crypto::base64Encode(c.Key);
    if (c.Invitation) v["invitation"] = true;
    return v;
}

Result<Credential> credentialFromJSON(const protocol::Value& v, bool strict) {
    if (!v.is_object()) return fail("credential: not a JSON object");
    static constexpr std::string_view kKeys[] = {"agent",       "group", "resource",  "ca",
                                                 "certificate", "key",   "invitation"};
    if (strict) {
        for (const auto& [key, value] : v.items()) {
            if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
                return fail("unknown field \"" + key + "\"");
        }
    }
    Credential c;
    for (auto [key, field] : {std::pair{"agent", &c.Agent}, std::pair{"group", &c.Group},
                              std::pair{"resource", &c.Resource}}) {
        auto text = textField(v, key);
        if (!text) return fail(text.error());
        *field = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"ca", &c.CA}, std::pair{"certificate", &c.Certificate},
                              std::pair{"key", &c.Key}}) {
        auto bytes = bytesField(v, key);
        if (!bytes) return fail(bytes.error());
        *field = std::move(*bytes);
    }
    if (auto it = v.find("invitation"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("\"invitation\" must be a boolean");
        c.Invitation = it->get<bool>();
    }
    return c;
}

Result<Credential> ReadCredential(const std::string& path) {
    auto text = platform::readFile(path, kMaxCredentialFile);
    if (!text) return fail(text.error());
    auto v = protocol::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail("read credential " + path + ": invalid JSON");
    auto c = credentialFromJSON(v, /*strict=*/false);
    if (!c) return fail(Error::annotate("read credential " + path, c.error()));
    if (!validIdentity(c->Agent) || !validIdentity(c->Group) || !validIdentity(c->Resource))
        return fail(kInvalidIdentity);
    return c;
}

}  // namespace corv::resourcesideband
