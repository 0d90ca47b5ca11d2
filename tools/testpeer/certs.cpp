#include "certs.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>

#include "crypto/crypto.hpp"

namespace corv::testpeer {

namespace {

Error gnutlsError(std::string_view what, int rc) {
    return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
    std::array<uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || v > 255 || p == s.data()) return std::nullopt;
        out[i] = static_cast<uint8_t>(v);
        s.remove_prefix(static_cast<size_t>(p - s.data()));
        if (i < 3) {
            if (s.empty() || s.front() != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return out;
}

struct Key {
    gnutls_x509_privkey_t x509 = nullptr;
    gnutls_privkey_t abstract = nullptr;
    ~Key() {
        if (abstract) gnutls_privkey_deinit(abstract);
        if (x509) gnutls_x509_privkey_deinit(x509);
    }
};

Status makeKey(Key& k) {
    if (int rc = gnutls_x509_privkey_init(&k.x509); rc != 0) return fail(gnutlsError("key", rc));
    if (int rc = gnutls_x509_privkey_generate(k.x509, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        rc != 0) {
        return fail(gnutlsError("key generation", rc));
    }
    if (int rc = gnutls_privkey_init(&k.abstract); rc != 0) return fail(gnutlsError("key", rc));
    if (int rc = gnutls_privkey_import_x509(k.abstract, k.x509, 0); rc != 0) {
        return fail(gnutlsError("key", rc));
    }
    return {};
}

struct Crt {
    gnutls_x509_crt_t crt = nullptr;
    ~Crt() {
        if (crt) gnutls_x509_crt_deinit(crt);
    }
};

Status fillCommon(gnutls_x509_crt_t crt, const Key& key, std::string_view commonName) {
    std::array<uint8_t, 16> serial{};
    gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    time_t now = std::time(nullptr);
    int rc = gnutls_x509_crt_set_version(crt, 3);
    if (rc == 0) rc = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
    if (rc == 0) rc = gnutls_x509_crt_set_activation_time(crt, now - 3600);
    if (rc == 0) rc = gnutls_x509_crt_set_expiration_time(crt, now + 30 * 24 * 3600);
    if (rc == 0) {
        rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                           static_cast<unsigned>(commonName.size()));
    }
    if (rc == 0) rc = gnutls_x509_crt_set_key(crt, key.x509);
    if (rc == 0) {
        std::array<uint8_t, 64> id{};
        size_t idLen = id.size();
        rc = gnutls_x509_crt_get_key_id(crt, 0, id.data(), &idLen);
        if (rc == 0) rc = gnutls_x509_crt_set_subject_key_id(crt, id.data(), idLen);
    }
    if (rc != 0) return fail(gnutlsError("certificate", rc));
    return {};
}

Result<std::string> exportPEM(gnutls_x509_crt_t crt) {
    gnutls_datum_t out{};
    if (int rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out); rc != 0) {
        return fail(gnutlsError("certificate export", rc));
    }
    std::string s(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

}  // namespace

Result<Certificates> makeCertificates(const std::vector<std::string>& hosts, bool selfSigned) {
    Certificates out;
    Key caKey, serverKey;
    Crt ca, server;

    if (!selfSigned) {
        if (auto st = makeKey(caKey); !st) return fail(st.error());
        if (int rc = gnutls_x509_crt_init(&ca.crt); rc != 0) return fail(gnutlsError("ca", rc));
        if (auto st = fillCommon(ca.crt, caKey, "corvane test peer CA"); !st)
            return fail(st.error());
        int rc = gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1);
        if (rc == 0) {
            rc = gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN |
                                                           GNUTLS_KEY_CRL_SIGN |
                                                           GNUTLS_KEY_DIGITAL_SIGNATURE);
        }
        if (rc == 0)
            rc = gnutls_x509_crt_privkey_sign(ca.crt, ca.crt, caKey.abstract, GNUTLS_DIG_SHA256, 0);
        if (rc != 0) return fail(gnutlsError("ca", rc));
        auto pem = exportPEM(ca.crt);
        if (!pem) return fail(pem.error());
        out.caPEM = *pem;
    }

    if (auto st = makeKey(serverKey); !st) return fail(st.error());
    if (int rc = gnutls_x509_crt_init(&server.crt); rc != 0) return fail(gnutlsError("cert", rc));
    std::string cn = hosts.empty() ? "corvane test peer" : hosts.front();
    if (auto st = fillCommon(server.crt, serverKey, cn); !st) return fail(st.error());
    int rc = gnutls_x509_crt_set_basic_constraints(server.crt, 0, -1);
    if (rc == 0) {
        rc = gnutls_x509_crt_set_key_usage(
            server.crt, GNUTLS_KEY_DIGITAL_SIGNATURE | (selfSigned ? GNUTLS_KEY_KEY_CERT_SIGN : 0));
    }
    if (rc == 0) rc = gnutls_x509_crt_set_key_purpose_oid(server.crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    for (const auto& h : hosts) {
        if (rc != 0) break;
        if (auto ip = parseIPv4(h)) {
            rc = gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_IPADDRESS, ip->data(),
                                                      4, GNUTLS_FSAN_APPEND);
        } else if (h == "::1") {
            std::array<uint8_t, 16> v6{};
            v6[15] = 1;
            rc = gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_IPADDRESS, v6.data(),
                                                      16, GNUTLS_FSAN_APPEND);
        } else {
            rc = gnutls_x509_crt_set_subject_alt_name(server.crt, GNUTLS_SAN_DNSNAME, h.data(),
                                                      static_cast<unsigned>(h.size()),
                                                      GNUTLS_FSAN_APPEND);
        }
    }
    if (rc == 0) {
        if (selfSigned) {
            rc = gnutls_x509_crt_privkey_sign(server.crt, server.crt, serverKey.abstract,
                                              GNUTLS_DIG_SHA256, 0);
        } else {
            rc = gnutls_x509_crt_privkey_sign(server.crt, ca.crt, caKey.abstract, GNUTLS_DIG_SHA256,
                                              0);
        }
    }
    if (rc != 0) return fail(gnutlsError("server certificate", rc));

    auto pem = exportPEM(server.crt);
    if (!pem) return fail(pem.error());
    out.certPEM = *pem;
    gnutls_datum_t der{};
    if (int rc2 = gnutls_x509_crt_export2(server.crt, GNUTLS_X509_FMT_DER, &der); rc2 != 0) {
        return fail(gnutlsError("certificate export", rc2));
    }
    out.certDER.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
    out.fingerprint = crypto::hexEncode(crypto::sha256(out.certDER));

    gnutls_datum_t key{};
    if (int rc2 = gnutls_x509_privkey_export2(serverKey.x509, GNUTLS_X509_FMT_PEM, &key);
        rc2 != 0) {
        return fail(gnutlsError("key export", rc2));
    }
    out.keyPEM.assign(reinterpret_cast<const char*>(key.data), key.size);
    gnutls_free(key.data);
    return out;
}

}  // namespace corv::testpeer
