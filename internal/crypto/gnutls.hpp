#pragma once
// The GnuTLS side of the toolkit: owning handles for the library's objects,
// its error texts, and TLS sessions set up the one way this program uses
// them. This header exposes GnuTLS types, so only crypto/ and transport/
// include it; everything else uses x509.hpp and trust.hpp.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"

namespace corv::crypto {

// "what: GnuTLS's text for rc".
Error gnutlsError(std::string_view what, int rc);

// Owns one GnuTLS object and frees it with `Free`.
template <class T, void (*Free)(T)>
class Handle {
  public:
    Handle() = default;
    explicit Handle(T h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    T get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Hands the object over to a new owner.
    T release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (h_ != nullptr) Free(std::exchange(h_, nullptr));
    }

  private:
    T h_ = nullptr;
};

namespace detail {
inline void freeTrustList(gnutls_x509_trust_list_t l) {
    gnutls_x509_trust_list_deinit(l, 1);  // with the certificates it owns
}
inline void freeCredentials(gnutls_certificate_credentials_t c) {
    gnutls_certificate_free_credentials(c);
}
}  // namespace detail

using Session = Handle<gnutls_session_t, gnutls_deinit>;
using CertificateCredentials = Handle<gnutls_certificate_credentials_t, detail::freeCredentials>;
using X509Certificate = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using X509PrivateKey = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using AbstractPrivateKey = Handle<gnutls_privkey_t, gnutls_privkey_deinit>;
using TrustList = Handle<gnutls_x509_trust_list_t, detail::freeTrustList>;

// A datum over bytes the caller keeps alive; GnuTLS only reads it.
inline gnutls_datum_t datum(std::span<const uint8_t> b) {
    return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}
inline gnutls_datum_t datum(std::string_view s) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
            static_cast<unsigned>(s.size())};
}

// Empty objects, ready to fill.
Result<X509Certificate> newX509Certificate();
Result<X509PrivateKey> newX509PrivateKey();
Result<TrustList> newTrustList();

// A DER certificate parsed.
Result<X509Certificate> importDER(std::span<const uint8_t> der);

// Credentials without a certificate of our own (a client that shows none).
Result<CertificateCredentials> clientCredentials();
// Credentials that present `certPEM` (leaf first, then any intermediates)
// with the PEM private key `keyPEM`.
Result<CertificateCredentials> serverCredentials(std::string_view certPEM, std::string_view keyPEM);

struct SessionSettings {
    bool server = false;
    // A GnuTLS priority string.
    const char* priorities = "NORMAL";
    // The one application protocol offered or accepted; the peer must agree.
    std::string_view alpn;
    // The server name a client asks for; empty sends none.
    std::string_view serverName;
    // Not owned: the credentials must outlive the session.
    gnutls_certificate_credentials_t credentials = nullptr;
};

// A session with the priorities, credentials, ALPN and server name set.
Result<Session> newSession(const SessionSettings& settings);

// The protocol the handshake chose, empty when none.
std::string_view selectedALPN(gnutls_session_t session);

}  // namespace corv::crypto
