#pragma once
// Keys, X.509 certificates and PEM, for callers that should not see GnuTLS:
// key generation (Ed25519, ECDSA P-256), PKCS #8 import and export, and the
// creation of CA, server and client certificates with their names, key
// usages and validity.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "errors/error.hpp"

namespace corv::crypto {

// No block of the expected kind in a PEM text.
inline const Kind kNoPEMBlock{"no PEM data found"};

enum class KeyAlgorithm { Ed25519, EcdsaP256 };

// A private key in memory. Copies share the key.
class PrivateKey {
  public:
    static Result<PrivateKey> generate(KeyAlgorithm algorithm);
    // An unencrypted PKCS #8 key, DER.
    static Result<PrivateKey> fromPKCS8(std::span<const uint8_t> der);
    // A PEM key: "PRIVATE KEY" (PKCS #8) or the older per-algorithm forms.
    static Result<PrivateKey> fromPEM(std::string_view pem);

    KeyAlgorithm algorithm() const;
    // Unencrypted PKCS #8, DER and PEM ("PRIVATE KEY").
    Result<Bytes> pkcs8() const;
    Result<std::string> pkcs8PEM() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    explicit PrivateKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Key usage bits of a certificate.
enum KeyUsage : unsigned {
    kDigitalSignature = 1u << 0,
    kKeyEncipherment = 1u << 1,
    kCertSign = 1u << 2,
    kCRLSign = 1u << 3,
};

enum class ExtendedKeyUsage { ServerAuth, ClientAuth };

// What a new certificate says. Basic constraints are always written (CA or
// not); the serial number is 128 random bits.
struct CertificateSpec {
    std::string commonName;
    std::vector<std::string> dnsNames;
    // Raw addresses: 4 bytes for IPv4, 16 for IPv6.
    std::vector<std::vector<uint8_t>> ipAddresses;
    bool ca = false;
    unsigned keyUsage = 0;  // KeyUsage bits
    std::vector<ExtendedKeyUsage> extendedKeyUsage;
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
};

// What a certificate says, read back from it.
struct CertificateInfo {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::vector<uint8_t>> ipAddresses;
    bool ca = false;
    unsigned keyUsage = 0;
    std::vector<ExtendedKeyUsage> extendedKeyUsage;
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
    Bytes serial;  // big-endian, as encoded
    std::string issuerCommonName;
};

// One parsed X.509 certificate, kept as its DER bytes.
class Certificate {
  public:
    static Result<Certificate> fromDER(std::span<const uint8_t> der);

    const Bytes& der() const { return der_; }
    std::string pem() const;
    // Lower-case hex SHA-256 of the DER bytes.
    std::string fingerprint() const;
    Result<CertificateInfo> info() const;

  private:
    explicit Certificate(Bytes der) : der_(std::move(der)) {}
    Bytes der_;
};

// Makes a certificate for `subject`'s public key, signed by `issuer` with
// `issuerKey`; self-signed when `issuer` is null (then `issuerKey` should be
// `subject`).
Result<Certificate> createCertificate(const CertificateSpec& spec, const PrivateKey& subject,
                                      const Certificate* issuer, const PrivateKey& issuerKey);

// Every certificate of a PEM text that parses, in order; other blocks and
// malformed certificates are passed over. A text without any is an error of
// kind kNoPEMBlock.
Result<std::vector<Certificate>> parsePEMCertificates(std::string_view pem);

// The PEM armour of DER bytes under `label` ("CERTIFICATE", "PRIVATE KEY").
std::string pemEncode(std::string_view label, std::span<const uint8_t> der);
// The DER bytes of the first block labelled `label`; kNoPEMBlock when none.
Result<Bytes> pemDecode(std::string_view label, std::string_view pem);

// The lower-case hex SHA-256 of a certificate's DER bytes.
inline std::string certificateFingerprint(std::span<const uint8_t> der) {
    return hexEncode(sha256(der));
}

}  // namespace corv::crypto
