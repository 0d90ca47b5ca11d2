#pragma once
// How the client's TLS session is set up and how the Relay's certificate is
// trusted: a pinned SHA-256 fingerprint, no check at all, or a chain to the
// system's roots (plus an optional CA file) for the server's host name.

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "transport/quic.hpp"

namespace corv::transport {

inline constexpr std::string_view kALPN = "corvane-ctrl";
inline constexpr std::string_view kServerNamePrefix = "ctrl-";

inline const Kind kBadPairCode{"controller needs a six-digit pairing code"};
inline const Kind kNoCACertificates{"CA file contains no certificates"};
inline const Kind kBadFingerprint{"fingerprint must be SHA-256 hex"};
inline const Kind kFingerprintMismatch{"server certificate fingerprint mismatch"};
inline const Kind kNoServerCertificate{"server sent no certificate"};
// A chain or name check of the server's certificate failed; the text is the
// verifier's.
inline const Kind kCertificateInvalid{"server certificate verification failed"};

// The cipher suites both sides offer, AES-GCM first: it is an order of
// magnitude faster than ChaCha20 where the processor has AES instructions.
inline constexpr const char* kTLSPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

// Splits "host:port" and "[v6]:port" the usual way.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// The lower-case hex SHA-256 of a certificate's DER bytes.
std::string certificateFingerprint(std::span<const uint8_t> der);

enum class TrustMode { Fingerprint, Insecure, Chain };

struct TLSConfig {
    std::string host;  // the host part of the server address, checked in Chain mode
    std::string port;
    std::string serverName;
    TrustMode mode = TrustMode::Chain;
    std::string fingerprint;  // normalised: 64 lower-case hex digits
    // Trusted roots for Chain mode (a gnutls_x509_trust_list_t).
    std::shared_ptr<void> roots;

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

}  // namespace corv::transport
