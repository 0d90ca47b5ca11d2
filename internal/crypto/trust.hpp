#pragma once
// How a TLS client trusts the server's certificate: a pinned SHA-256
// fingerprint, no check at all, or a chain to trusted roots (the system's,
// and any given) that names the host.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/x509.hpp"
#include "errors/error.hpp"

namespace corv::crypto {

inline const Kind kBadFingerprint{"fingerprint must be SHA-256 hex"};
inline const Kind kFingerprintMismatch{"server certificate fingerprint mismatch"};
inline const Kind kNoServerCertificate{"server sent no certificate"};
// A chain or name check failed; the text is the verifier's.
inline const Kind kCertificateInvalid{"server certificate verification failed"};

// A presented chain: DER certificates, the peer's own first.
using Chain = std::span<const std::span<const uint8_t>>;

enum class Purpose { Server, Client };

// Trusted root certificates. Copies share the set.
class Roots {
  public:
    // `extra`, and the system's roots when `system` is set (none when the
    // system has no usable store).
    static Result<Roots> make(std::span<const Certificate> extra, bool system);

    // The first certificate of `chain`, for `purpose`, by a chain to these
    // roots with the rest of `chain` as intermediates, and for `host` (a DNS
    // name or an IP address) unless it is empty. kCertificateInvalid with
    // the verifier's text when it fails.
    Status verify(Chain chain, std::string_view host, Purpose purpose) const;

  private:
    struct Impl;
    explicit Roots(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

enum class TrustMode { Fingerprint, Insecure, Chain };

class ServerTrust {
  public:
    // The fingerprint may have colons and either case; it must then be 64
    // hex digits, else kBadFingerprint.
    static Result<ServerTrust> pinned(std::string_view fingerprint);
    static ServerTrust insecure();
    static ServerTrust chain(Roots roots);

    TrustMode mode() const { return mode_; }
    // Normalised: 64 lower-case hex digits; empty outside Fingerprint mode.
    const std::string& fingerprint() const { return fingerprint_; }

    // The check of the mode against the server's chain for `host`.
    Status verify(Chain chain, std::string_view host) const;

  private:
    ServerTrust() = default;
    TrustMode mode_ = TrustMode::Insecure;
    std::string fingerprint_;
    std::shared_ptr<const Roots> roots_;
};

}  // namespace corv::crypto
