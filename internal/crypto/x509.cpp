#include "crypto/x509.hpp"

#include <array>
#include <cstdlib>
#include <ctime>

#include "crypto/gnutls.hpp"

namespace corv::crypto {

struct PrivateKey::Impl {
    X509PrivateKey x509;
    AbstractPrivateKey signer;  // the same key, for signing
    KeyAlgorithm algorithm = KeyAlgorithm::Ed25519;
};

namespace {

// Takes what GnuTLS allocated for `out` into a string and frees it.
std::string takeDatum(gnutls_datum_t& out) {
    std::string s(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    out = {};
    return s;
}

Bytes takeBytes(gnutls_datum_t& out) {
    Bytes b(out.data, out.data + out.size);
    gnutls_free(out.data);
    out = {};
    return b;
}

Result<std::shared_ptr<PrivateKey::Impl>> wrapKey(X509PrivateKey key) {
    auto impl = std::make_shared<PrivateKey::Impl>();
    switch (gnutls_x509_privkey_get_pk_algorithm2(key.get(), nullptr)) {
        case GNUTLS_PK_EDDSA_ED25519:
            impl->algorithm = KeyAlgorithm::Ed25519;
            break;
        case GNUTLS_PK_ECDSA:
            impl->algorithm = KeyAlgorithm::EcdsaP256;
            break;
        default:
            return fail("key: unsupported algorithm");
    }
    gnutls_privkey_t signer = nullptr;
    if (int rc = gnutls_privkey_init(&signer); rc != 0) return fail(gnutlsError("key", rc));
    impl->signer = AbstractPrivateKey(signer);
    // The abstract key borrows the x509 key, which the Impl keeps.
    if (int rc = gnutls_privkey_import_x509(signer, key.get(), 0); rc != 0)
        return fail(gnutlsError("key", rc));
    impl->x509 = std::move(key);
    return impl;
}

// A key made or read by `fill` (a GnuTLS call on an empty key).
template <class Fill>
Result<std::shared_ptr<PrivateKey::Impl>> makeKey(std::string_view what, Fill fill) {
    auto key = newX509PrivateKey();
    if (!key) return fail(key.error());
    if (int rc = fill(key->get()); rc != 0) return fail(gnutlsError(what, rc));
    return wrapKey(std::move(*key));
}

// 128 random bits as a positive DER integer: no leading zero byte unless the
// next byte would make the number negative.
Bytes randomSerial() {
    Bytes serial = randomBytes(16);
    size_t zeros = 0;
    while (zeros + 1 < serial.size() && serial[zeros] == 0)
        ++zeros;
    serial.erase(serial.begin(), serial.begin() + static_cast<ptrdiff_t>(zeros));
    if (serial[0] & 0x80) serial.insert(serial.begin(), 0);
    return serial;
}

const char* purposeOID(ExtendedKeyUsage u) {
    return u == ExtendedKeyUsage::ServerAuth ? GNUTLS_KP_TLS_WWW_SERVER : GNUTLS_KP_TLS_WWW_CLIENT;
}

constexpr std::array<std::pair<KeyUsage, unsigned>, 4> kUsageBits = {{
    {kDigitalSignature, GNUTLS_KEY_DIGITAL_SIGNATURE},
    {kKeyEncipherment, GNUTLS_KEY_KEY_ENCIPHERMENT},
    {kCertSign, GNUTLS_KEY_KEY_CERT_SIGN},
    {kCRLSign, GNUTLS_KEY_CRL_SIGN},
}};

Status fillSpec(gnutls_x509_crt_t crt, const CertificateSpec& spec, const PrivateKey& subject) {
    Bytes serial = randomSerial();
    int rc = gnutls_x509_crt_set_version(crt, 3);
    if (rc == 0) rc = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
    if (rc == 0) {
        rc = gnutls_x509_crt_set_activation_time(
            crt, std::chrono::system_clock::to_time_t(spec.notBefore));
    }
    if (rc == 0) {
        rc = gnutls_x509_crt_set_expiration_time(
            crt, std::chrono::system_clock::to_time_t(spec.notAfter));
    }
    if (rc == 0) {
        rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0,
                                           spec.commonName.data(),
                                           static_cast<unsigned>(spec.commonName.size()));
    }
    if (rc == 0) rc = gnutls_x509_crt_set_key(crt, subject.impl().x509.get());
    if (rc == 0) {
        std::array<uint8_t, 64> id{};
        size_t idLen = id.size();
        rc = gnutls_x509_crt_get_key_id(crt, 0, id.data(), &idLen);
        if (rc == 0) rc = gnutls_x509_crt_set_subject_key_id(crt, id.data(), idLen);
    }
    if (rc == 0) rc = gnutls_x509_crt_set_basic_constraints(crt, spec.ca ? 1 : 0, -1);
    if (rc == 0 && spec.keyUsage != 0) {
        unsigned usage = 0;
        for (auto [ours, theirs] : kUsageBits)
            usage |= (spec.keyUsage & ours) ? theirs : 0u;
        rc = gnutls_x509_crt_set_key_usage(crt, usage);
    }
    for (auto u : spec.extendedKeyUsage) {
        if (rc == 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt, purposeOID(u), 0);
    }
    for (const auto& name : spec.dnsNames) {
        if (rc == 0) {
            rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                      static_cast<unsigned>(name.size()),
                                                      GNUTLS_FSAN_APPEND);
        }
    }
    for (const auto& ip : spec.ipAddresses) {
        if (rc == 0 && ip.size() != 4 && ip.size() != 16)
            return fail("certificate: an IP address has 4 or 16 bytes");
        if (rc == 0) {
            rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(),
                                                      static_cast<unsigned>(ip.size()),
                                                      GNUTLS_FSAN_APPEND);
        }
    }
    if (rc != 0) return fail(gnutlsError("certificate", rc));
    return {};
}

// A field read with GnuTLS's two-call size protocol.
template <class Get>
Result<std::string> readField(Get get) {
    size_t size = 0;
    int rc = get(nullptr, &size);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return std::string();
    if (rc != GNUTLS_E_SHORT_MEMORY_BUFFER && rc < 0) return fail(gnutlsError("x509", rc));
    std::string out(size, '\0');
    rc = get(out.data(), &size);
    if (rc < 0) return fail(gnutlsError("x509", rc));
    out.resize(size);
    // Text fields come with their terminating NUL counted on some paths.
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

}  // namespace

Result<PrivateKey> PrivateKey::generate(KeyAlgorithm algorithm) {
    auto impl = makeKey("key generation", [algorithm](gnutls_x509_privkey_t key) {
        return algorithm == KeyAlgorithm::Ed25519
                   ? gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0)
                   : gnutls_x509_privkey_generate(
                         key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    });
    if (!impl) return fail(impl.error());
    return PrivateKey(std::move(*impl));
}

Result<PrivateKey> PrivateKey::fromPKCS8(std::span<const uint8_t> der) {
    auto impl = makeKey("PKCS #8 key", [d = datum(der)](gnutls_x509_privkey_t key) {
        return gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
    });
    if (!impl) return fail(impl.error());
    return PrivateKey(std::move(*impl));
}

Result<PrivateKey> PrivateKey::fromPEM(std::string_view pem) {
    auto impl = makeKey("private key", [d = datum(pem)](gnutls_x509_privkey_t key) {
        return gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN);
    });
    if (!impl) return fail(impl.error());
    return PrivateKey(std::move(*impl));
}

KeyAlgorithm PrivateKey::algorithm() const {
    return impl_->algorithm;
}

Result<Bytes> PrivateKey::pkcs8() const {
    gnutls_datum_t out{};
    if (int rc = gnutls_x509_privkey_export2_pkcs8(impl_->x509.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                   GNUTLS_PKCS_PLAIN, &out);
        rc != 0) {
        return fail(gnutlsError("key export", rc));
    }
    return takeBytes(out);
}

Result<std::string> PrivateKey::pkcs8PEM() const {
    auto der = pkcs8();
    if (!der) return fail(der.error());
    return pemEncode("PRIVATE KEY", *der);
}

Result<Certificate> Certificate::fromDER(std::span<const uint8_t> der) {
    if (auto crt = importDER(der); !crt) return fail(crt.error());
    return Certificate(Bytes(der.begin(), der.end()));
}

std::string Certificate::pem() const {
    return pemEncode("CERTIFICATE", der_);
}

std::string Certificate::fingerprint() const {
    return certificateFingerprint(der_);
}

Result<CertificateInfo> Certificate::info() const {
    auto crt = importDER(der_);
    if (!crt) return fail(crt.error());
    gnutls_x509_crt_t c = crt->get();
    CertificateInfo info;

    auto cn = readField([c](char* buf, size_t* size) {
        return gnutls_x509_crt_get_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, size);
    });
    if (!cn) return fail(cn.error());
    info.commonName = std::move(*cn);
    auto issuer = readField([c](char* buf, size_t* size) {
        return gnutls_x509_crt_get_issuer_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf,
                                                    size);
    });
    if (!issuer) return fail(issuer.error());
    info.issuerCommonName = std::move(*issuer);

    for (unsigned i = 0;; ++i) {
        std::array<char, 512> buf{};
        size_t size = buf.size();
        int type = gnutls_x509_crt_get_subject_alt_name(c, i, buf.data(), &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (type < 0) return fail(gnutlsError("x509", type));
        if (type == GNUTLS_SAN_DNSNAME) info.dnsNames.emplace_back(buf.data(), size);
        if (type == GNUTLS_SAN_IPADDRESS)
            info.ipAddresses.emplace_back(buf.data(), buf.data() + size);
    }

    unsigned critical = 0, ca = 0;
    int pathLen = 0;
    int rc = gnutls_x509_crt_get_basic_constraints(c, &critical, &ca, &pathLen);
    if (rc < 0 && rc != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return fail(gnutlsError("x509", rc));
    info.ca = rc >= 0 && ca != 0;

    unsigned usage = 0;
    rc = gnutls_x509_crt_get_key_usage(c, &usage, &critical);
    if (rc < 0 && rc != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return fail(gnutlsError("x509", rc));
    for (auto [ours, theirs] : kUsageBits)
        info.keyUsage |= (usage & theirs) ? unsigned{ours} : 0u;

    for (unsigned i = 0;; ++i) {
        auto oid = readField([c, i](char* buf, size_t* size) {
            return gnutls_x509_crt_get_key_purpose_oid(c, i, buf, size, nullptr);
        });
        if (!oid) return fail(oid.error());
        if (oid->empty()) break;
        if (*oid == GNUTLS_KP_TLS_WWW_SERVER)
            info.extendedKeyUsage.push_back(ExtendedKeyUsage::ServerAuth);
        if (*oid == GNUTLS_KP_TLS_WWW_CLIENT)
            info.extendedKeyUsage.push_back(ExtendedKeyUsage::ClientAuth);
    }

    info.notBefore = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_activation_time(c));
    info.notAfter = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(c));

    std::array<uint8_t, 64> serial{};
    size_t serialLen = serial.size();
    if (rc = gnutls_x509_crt_get_serial(c, serial.data(), &serialLen); rc < 0)
        return fail(gnutlsError("x509", rc));
    info.serial.assign(serial.begin(), serial.begin() + static_cast<ptrdiff_t>(serialLen));
    return info;
}

Result<Certificate> createCertificate(const CertificateSpec& spec, const PrivateKey& subject,
                                      const Certificate* issuer, const PrivateKey& issuerKey) {
    auto crt = newX509Certificate();
    if (!crt) return fail(crt.error());
    if (auto st = fillSpec(crt->get(), spec, subject); !st) return fail(st.error());

    X509Certificate issuerCrt;
    if (issuer != nullptr) {
        auto parsed = importDER(issuer->der());
        if (!parsed) return fail(parsed.error());
        issuerCrt = std::move(*parsed);
        // Lets verifiers find the issuer among several with the same name.
        std::array<uint8_t, 64> id{};
        size_t idLen = id.size();
        if (gnutls_x509_crt_get_subject_key_id(issuerCrt.get(), id.data(), &idLen, nullptr) == 0) {
            if (int rc = gnutls_x509_crt_set_authority_key_id(crt->get(), id.data(), idLen);
                rc != 0) {
                return fail(gnutlsError("certificate", rc));
            }
        }
    }
    // GnuTLS picks the digest the key's algorithm calls for (none for Ed25519).
    if (int rc = gnutls_x509_crt_privkey_sign(crt->get(), issuer ? issuerCrt.get() : crt->get(),
                                              issuerKey.impl().signer.get(), GNUTLS_DIG_UNKNOWN, 0);
        rc != 0) {
        return fail(gnutlsError("certificate signing", rc));
    }
    gnutls_datum_t der{};
    if (int rc = gnutls_x509_crt_export2(crt->get(), GNUTLS_X509_FMT_DER, &der); rc != 0)
        return fail(gnutlsError("certificate export", rc));
    return Certificate::fromDER(takeBytes(der));
}

Result<std::vector<Certificate>> parsePEMCertificates(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<Certificate> out;
    size_t pos = 0;
    for (;;) {
        size_t b = pem.find(kBegin, pos);
        if (b == std::string_view::npos) break;
        size_t e = pem.find(kEnd, b + kBegin.size());
        if (e == std::string_view::npos) break;
        size_t stop = e + kEnd.size();
        if (auto der = pemDecode("CERTIFICATE", pem.substr(b, stop - b))) {
            if (auto crt = Certificate::fromDER(*der)) out.push_back(std::move(*crt));
        }
        pos = stop;
    }
    if (out.empty()) return fail(kNoPEMBlock);
    return out;
}

std::string pemEncode(std::string_view label, std::span<const uint8_t> der) {
    std::string header(label);
    gnutls_datum_t in = datum(der);
    gnutls_datum_t out{};
    // Fails only when memory does: nothing above could do better.
    if (gnutls_pem_base64_encode2(header.c_str(), &in, &out) != 0) std::abort();
    return takeDatum(out);
}

Result<Bytes> pemDecode(std::string_view label, std::string_view pem) {
    std::string header(label);
    gnutls_datum_t in = datum(pem);
    gnutls_datum_t out{};
    int rc = gnutls_pem_base64_decode2(header.c_str(), &in, &out);
    if (rc == GNUTLS_E_BASE64_UNEXPECTED_HEADER_ERROR || rc == GNUTLS_E_PARSING_ERROR)
        return fail(Error(kNoPEMBlock, "no PEM block " + header + " found"));
    if (rc != 0) return fail(gnutlsError("PEM " + header, rc));
    return takeBytes(out);
}

}  // namespace corv::crypto
