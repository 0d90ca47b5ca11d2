#include "crypto/gnutls.hpp"

namespace corv::crypto {

Error gnutlsError(std::string_view what, int rc) {
    return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

Result<X509Certificate> newX509Certificate() {
    gnutls_x509_crt_t crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&crt); rc != 0) return fail(gnutlsError("x509", rc));
    return X509Certificate(crt);
}

Result<X509PrivateKey> newX509PrivateKey() {
    gnutls_x509_privkey_t key = nullptr;
    if (int rc = gnutls_x509_privkey_init(&key); rc != 0) return fail(gnutlsError("key", rc));
    return X509PrivateKey(key);
}

Result<TrustList> newTrustList() {
    gnutls_x509_trust_list_t list = nullptr;
    if (int rc = gnutls_x509_trust_list_init(&list, 0); rc != 0)
        return fail(gnutlsError("trust list", rc));
    return TrustList(list);
}

Result<X509Certificate> importDER(std::span<const uint8_t> der) {
    auto crt = newX509Certificate();
    if (!crt) return crt;
    gnutls_datum_t d = datum(der);
    if (int rc = gnutls_x509_crt_import(crt->get(), &d, GNUTLS_X509_FMT_DER); rc != 0)
        return fail(gnutlsError("x509", rc));
    return crt;
}

Result<CertificateCredentials> clientCredentials() {
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&cred); rc != 0)
        return fail(gnutlsError("TLS credentials", rc));
    return CertificateCredentials(cred);
}

Result<CertificateCredentials> serverCredentials(std::string_view certPEM,
                                                 std::string_view keyPEM) {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&raw); rc != 0)
        return fail(gnutlsError("credentials", rc));
    CertificateCredentials cred(raw);
    gnutls_datum_t cert = datum(certPEM);
    gnutls_datum_t key = datum(keyPEM);
    if (int rc = gnutls_certificate_set_x509_key_mem(cred.get(), &cert, &key, GNUTLS_X509_FMT_PEM);
        rc < 0) {
        return fail(gnutlsError("server certificate", rc));
    }
    return cred;
}

Result<Session> newSession(const SessionSettings& settings) {
    gnutls_session_t raw = nullptr;
    if (int rc = gnutls_init(&raw, settings.server ? GNUTLS_SERVER : GNUTLS_CLIENT); rc != 0)
        return fail(gnutlsError("TLS", rc));
    Session s(raw);
    if (int rc = gnutls_priority_set_direct(raw, settings.priorities, nullptr); rc != 0)
        return fail(gnutlsError("TLS priorities", rc));
    if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, settings.credentials);
        rc != 0) {
        return fail(gnutlsError("TLS credentials", rc));
    }
    if (!settings.alpn.empty()) {
        gnutls_datum_t proto = datum(settings.alpn);
        if (int rc = gnutls_alpn_set_protocols(raw, &proto, 1, GNUTLS_ALPN_MANDATORY); rc != 0)
            return fail(gnutlsError("TLS ALPN", rc));
    }
    if (!settings.serverName.empty()) {
        if (int rc = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, settings.serverName.data(),
                                            settings.serverName.size());
            rc != 0) {
            return fail(gnutlsError("TLS server name", rc));
        }
    }
    return s;
}

std::string_view selectedALPN(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
    return {reinterpret_cast<const char*>(proto.data), proto.size};
}

}  // namespace corv::crypto
