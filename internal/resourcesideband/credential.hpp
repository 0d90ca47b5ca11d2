#pragma once
// A device credential: what one device needs to open the console on an
// Agent: the identity triple, the CA certificate, its own client
// certificate and private key. The key never leaves the credential file and
// this process: it is in no log, error text or store.

#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "crypto/tls_stream.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::resourcesideband {

inline const Kind kInvalidIdentity{"invalid_identity"};

// The one server name and application protocol of the console.
inline constexpr std::string_view kServerName = "controller-resource.internal";
inline constexpr std::string_view kALPN = "controller-resource.v1";

struct Credential {
    std::string Agent;
    std::string Group;
    std::string Resource;
    crypto::Bytes CA;           // DER
    crypto::Bytes Certificate;  // DER
    crypto::Bytes Key;          // PKCS #8 DER
    bool Invitation = false;

    // "cr1-" and the first 56 hex digits of the certificate's fingerprint.
    std::string Seat() const;
    // The TLS client side: this certificate and key, the CA as the only
    // trusted root, the console's server name and protocol.
    Result<crypto::TlsStreamConfig> tlsConfig() const;

    friend bool operator==(const Credential&, const Credential&) = default;
};

// 1 to 64 ASCII letters, digits, ".", "_" or "-".
bool validIdentity(std::string_view value);

// JSON in the file's key order; empty "invitation" left out.
protocol::Value toJSON(const Credential& c);
// Keys outside the credential's own are ignored unless `strict`; byte
// strings must be standard base64.
Result<Credential> credentialFromJSON(const protocol::Value& v, bool strict);

// Reads a credential file and checks its identity triple.
Result<Credential> ReadCredential(const std::string& path);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string fingerprint(std::span<const uint8_t> bytes);
// 16 random bytes as 32 lower-case hex digits.
std::string randomID();

}  // namespace corv::resourcesideband
