#include "crypto/trust.hpp"

#include "crypto/gnutls.hpp"

namespace corv::crypto {

struct Roots::Impl {
    TrustList list;
};

Result<Roots> Roots::make(std::span<const Certificate> extra, bool system) {
    auto list = newTrustList();
    if (!list) return fail(list.error());
    // Without a usable system store the given roots alone are trusted.
    if (system) (void)gnutls_x509_trust_list_add_system_trust(list->get(), 0, 0);
    for (const auto& cert : extra) {
        auto crt = importDER(cert.der());
        if (!crt) return fail(crt.error());
        gnutls_x509_crt_t raw = crt->get();
        if (int rc = gnutls_x509_trust_list_add_cas(list->get(), &raw, 1, 0); rc < 0)
            return fail(gnutlsError("trust list", rc));
        crt->release();  // the list owns it now
    }
    auto impl = std::make_shared<Impl>();
    impl->list = std::move(*list);
    return Roots(std::move(impl));
}

Status Roots::verify(Chain chain, std::string_view host, Purpose purpose) const {
    if (chain.empty()) return fail(kNoServerCertificate);
    std::vector<X509Certificate> owned;
    std::vector<gnutls_x509_crt_t> crts;
    for (auto der : chain) {
        auto crt = importDER(der);
        if (!crt) return fail(Error(kCertificateInvalid, crt.error().text()));
        crts.push_back(crt->get());
        owned.push_back(std::move(*crt));
    }
    std::string name(host);
    gnutls_typed_vdata_st data[2] = {};
    unsigned n = 0;
    if (!name.empty()) {
        data[n].type = GNUTLS_DT_DNS_HOSTNAME;
        data[n].data = reinterpret_cast<unsigned char*>(name.data());
        ++n;
    }
    data[n].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[n].data = reinterpret_cast<unsigned char*>(const_cast<char*>(
        purpose == Purpose::Server ? GNUTLS_KP_TLS_WWW_SERVER : GNUTLS_KP_TLS_WWW_CLIENT));
    ++n;
    unsigned status = 0;
    int rc = gnutls_x509_trust_list_verify_crt2(impl_->list.get(), crts.data(),
                                                static_cast<unsigned>(crts.size()), data, n, 0,
                                                &status, nullptr);
    if (rc < 0) return fail(Error(kCertificateInvalid, gnutls_strerror(rc)));
    if (status != 0) {
        gnutls_datum_t out{};
        std::string text = "certificate verification failed";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            text.assign(reinterpret_cast<const char*>(out.data), out.size);
            gnutls_free(out.data);
        }
        return fail(Error(kCertificateInvalid, std::move(text)));
    }
    return {};
}

namespace {

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

Result<ServerTrust> ServerTrust::pinned(std::string_view fingerprint) {
    std::string fp;
    for (char c : fingerprint) {
        if (c == ':') continue;
        fp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    bool ok = fp.size() == 64;
    for (char c : fp)
        ok = ok && isLowerHex(c);
    if (!ok) return fail(kBadFingerprint);
    ServerTrust t;
    t.mode_ = TrustMode::Fingerprint;
    t.fingerprint_ = std::move(fp);
    return t;
}

ServerTrust ServerTrust::insecure() {
    return ServerTrust();
}

ServerTrust ServerTrust::chain(Roots roots) {
    ServerTrust t;
    t.mode_ = TrustMode::Chain;
    t.roots_ = std::make_shared<const Roots>(std::move(roots));
    return t;
}

Status ServerTrust::verify(Chain chain, std::string_view host) const {
    switch (mode_) {
        case TrustMode::Insecure:
            return {};
        case TrustMode::Fingerprint:
            if (chain.empty()) return fail(kNoServerCertificate);
            if (certificateFingerprint(chain[0]) != fingerprint_) return fail(kFingerprintMismatch);
            return {};
        case TrustMode::Chain:
            return roots_->verify(chain, host, Purpose::Server);
    }
    return fail(kCertificateInvalid);
}

}  // namespace corv::crypto
