#pragma once
// How the client's TLS session is set up and how the Relay's certificate is
// trusted: a pinned SHA-256 fingerprint, no check at all, or a chain to the
// system's roots (plus an optional CA file) for the server's host name.

#include <string>
#include <string_view>

#include "crypto/trust.hpp"
#include "errors/error.hpp"
#include "transport/quic.hpp"

namespace corv::transport {

inline constexpr std::string_view kALPN = "corvane-ctrl";
inline constexpr std::string_view kServerNamePrefix = "ctrl-";

inline const Kind kBadPairCode{"controller needs a six-digit pairing code"};
inline const Kind kNoCACertificates{"CA file contains no certificates"};
// The trust checks' own errors.
using crypto::kBadFingerprint;
using crypto::kCertificateInvalid;
using crypto::kFingerprintMismatch;
using crypto::kNoServerCertificate;

// The cipher suites both sides offer, AES-GCM first: it is an order of
// magnitude faster than ChaCha20 where the processor has AES instructions.
inline constexpr const char* kTLSPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

// Splits "host:port" and "[v6]:port" the usual way.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

struct TLSConfig {
    std::string host;  // the host part of the server address, checked in Chain mode
    std::string port;
    std::string serverName;
    crypto::ServerTrust trust = crypto::ServerTrust::insecure();

    // Hooks for the QUIC engine: the session with the server name, ALPN and
    // priorities, and the trust check of the mode.
    TlsHooks hooks() const;
    // The check of the mode against a presented chain (DER, leaf first).
    Status verify(std::span<const std::span<const uint8_t>> chain) const;
};

// Builds the configuration; the pairing code and the trust settings are
// checked here, before any packet is sent.
Result<TLSConfig> tlsConfig(std::string_view server, bool insecure, const std::string& caFile,
                            std::string_view fingerprint, std::string_view code);

// The Relay's side, for the test peer: sessions that present `certPEM` with
// `keyPEM`, accept the ALPN above and only server names of the Controller
// form (which code a name carries is answered at pairing).
Result<TlsHooks> relayServerHooks(const std::string& certPEM, const std::string& keyPEM);

}  // namespace corv::transport
