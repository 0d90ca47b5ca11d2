#include "crypto/tls_stream.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/gnutls.hpp"
#include "crypto/trust.hpp"

namespace corv::crypto {

// TLS 1.3 only; certificates may be Ed25519.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+SIGN-EDDSA-ED25519";

struct TlsStream::Impl {
    TlsStreamConfig config;
    TlsCarrier carrier;
    CertificateCredentials credentials;
    Session session;
    Roots roots;
    Bytes peer;
    // Why the carrier or the certificate check failed, per direction; GnuTLS
    // only reports that one did.
    std::mutex mu;
    std::optional<Error> readError, writeError, verifyError;

    Impl(TlsStreamConfig c, TlsCarrier k, Roots r)
        : config(std::move(c)), carrier(std::move(k)), roots(std::move(r)) {}

    Error failure(std::string_view what, int rc, const std::optional<Error>& cause) {
        std::lock_guard lock(mu);
        if (verifyError) return *verifyError;
        if (cause) return *cause;
        return gnutlsError(what, rc);
    }
};

namespace {

TlsStream::Impl& implOf(gnutls_transport_ptr_t p) {
    return *static_cast<TlsStream::Impl*>(p);
}

ssize_t pull(gnutls_transport_ptr_t p, void* buf, size_t size) {
    auto& impl = implOf(p);
    auto n = impl.carrier.read({static_cast<uint8_t*>(buf), size});
    if (n) return static_cast<ssize_t>(*n);
    {
        std::lock_guard lock(impl.mu);
        impl.readError = n.error();
    }
    gnutls_transport_set_errno(impl.session.get(), EIO);
    return -1;
}

ssize_t push(gnutls_transport_ptr_t p, const void* buf, size_t size) {
    auto& impl = implOf(p);
    auto st = impl.carrier.write({static_cast<const uint8_t*>(buf), size});
    if (st) return static_cast<ssize_t>(size);
    {
        std::lock_guard lock(impl.mu);
        impl.writeError = st.error();
    }
    gnutls_transport_set_errno(impl.session.get(), EIO);
    return -1;
}

// The carrier's reads block until data, a deadline or the end, so there is
// never a reason to wait before one.
int pullTimeout(gnutls_transport_ptr_t, unsigned) {
    return 1;
}

// Checks the peer's chain against the one trusted CA during the handshake,
// so that a refused peer hears of it as a TLS alert.
int verifyPeer(gnutls_session_t session) {
    auto& impl = *static_cast<TlsStream::Impl*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    Status st;
    if (certs == nullptr || count == 0) {
        st = fail(kNoServerCertificate);
    } else {
        std::vector<std::span<const uint8_t>> chain;
        for (unsigned i = 0; i < count; ++i)
            chain.emplace_back(certs[i].data, certs[i].size);
        st = impl.config.server ? impl.roots.verify(chain, "", Purpose::Client)
                                : impl.roots.verify(chain, impl.config.serverName, Purpose::Server);
        if (st) impl.peer.assign(certs[0].data, certs[0].data + certs[0].size);
    }
    if (st) return 0;
    std::lock_guard lock(impl.mu);
    impl.verifyError = st.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
}

// Whether the PEM certificate holds the public half of the PEM key.
Status keyMatches(std::string_view certPEM, std::string_view keyPEM) {
    auto crt = newX509Certificate();
    auto key = newX509PrivateKey();
    if (!crt) return fail(crt.error());
    if (!key) return fail(key.error());
    gnutls_datum_t c = datum(certPEM), k = datum(keyPEM);
    if (int rc = gnutls_x509_crt_import(crt->get(), &c, GNUTLS_X509_FMT_PEM); rc < 0)
        return fail(gnutlsError("tls certificate", rc));
    if (int rc = gnutls_x509_privkey_import(key->get(), &k, GNUTLS_X509_FMT_PEM); rc < 0)
        return fail(gnutlsError("tls key", rc));
    unsigned char a[64], b[64];
    size_t al = sizeof a, bl = sizeof b;
    if (gnutls_x509_crt_get_key_id(crt->get(), 0, a, &al) < 0 ||
        gnutls_x509_privkey_get_key_id(key->get(), 0, b, &bl) < 0 || al != bl ||
        std::memcmp(a, b, al) != 0) {
        return fail(gnutlsError("tls certificate", GNUTLS_E_CERTIFICATE_KEY_MISMATCH));
    }
    return {};
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::make(TlsStreamConfig config, TlsCarrier carrier) {
    auto roots = Roots::make(std::span(&config.trustedCA, 1), /*system=*/false);
    if (!roots) return fail(roots.error());
    if (auto st = keyMatches(config.certificatePEM, config.keyPEM); !st) return fail(st.error());
    auto impl = std::make_unique<Impl>(std::move(config), std::move(carrier), std::move(*roots));
    auto cred = serverCredentials(impl->config.certificatePEM, impl->config.keyPEM);
    if (!cred) return fail(cred.error());
    impl->credentials = std::move(*cred);
    gnutls_certificate_set_verify_function(impl->credentials.get(), verifyPeer);

    const bool server = impl->config.server;
    gnutls_session_t raw = nullptr;
    if (int rc = gnutls_init(&raw, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
        rc != 0) {
        return fail(gnutlsError("tls", rc));
    }
    impl->session = Session(raw);
    if (int rc = gnutls_priority_set_direct(raw, kPriorities, nullptr); rc != 0)
        return fail(gnutlsError("tls priorities", rc));
    if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, impl->credentials.get());
        rc != 0) {
        return fail(gnutlsError("tls credentials", rc));
    }
    gnutls_datum_t proto = datum(impl->config.alpn);
    if (int rc = gnutls_alpn_set_protocols(raw, &proto, 1, GNUTLS_ALPN_MANDATORY); rc != 0)
        return fail(gnutlsError("tls alpn", rc));
    if (server) {
        gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
    } else if (!impl->config.serverName.empty()) {
        const auto& name = impl->config.serverName;
        if (int rc = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, name.data(), name.size());
            rc != 0) {
            return fail(gnutlsError("tls server name", rc));
        }
    }
    gnutls_session_set_ptr(raw, impl.get());
    gnutls_transport_set_ptr(raw, impl.get());
    gnutls_transport_set_pull_function(raw, pull);
    gnutls_transport_set_push_function(raw, push);
    gnutls_transport_set_pull_timeout_function(raw, pullTimeout);
    gnutls_handshake_set_timeout(raw, GNUTLS_INDEFINITE_TIMEOUT);
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Status TlsStream::handshake() {
    int rc = 0;
    do {
        rc = gnutls_handshake(impl_->session.get());
    } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
    if (rc < 0) {
        // Tells the peer why, so that it does not wait for a handshake that
        // has ended; a carrier that is gone makes this fail, which is fine.
        if (rc != GNUTLS_E_PUSH_ERROR && rc != GNUTLS_E_PULL_ERROR)
            (void)gnutls_alert_send_appropriate(impl_->session.get(), rc);
        auto cause = rc == GNUTLS_E_PUSH_ERROR ? impl_->writeError : impl_->readError;
        if (rc != GNUTLS_E_PUSH_ERROR && rc != GNUTLS_E_PULL_ERROR) cause.reset();
        return fail(impl_->failure("tls handshake", rc, cause));
    }
    if (selectedALPN(impl_->session.get()) != impl_->config.alpn)
        return fail("tls handshake: the peer agreed on no application protocol");
    if (impl_->peer.empty()) return fail(kNoServerCertificate);
    return {};
}

Result<size_t> TlsStream::read(std::span<uint8_t> buf) {
    for (;;) {
        ssize_t rc = gnutls_record_recv(impl_->session.get(), buf.data(), buf.size());
        if (rc > 0) return static_cast<size_t>(rc);
        if (rc == 0) return fail(kEOF);
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
        std::optional<Error> cause;
        if (rc == GNUTLS_E_PULL_ERROR) {
            cause = impl_->readError;
        } else if (rc == GNUTLS_E_PREMATURE_TERMINATION) {
            cause = Error(kUnexpectedEOF);
        }
        return fail(impl_->failure("tls read", static_cast<int>(rc), cause));
    }
}

Status TlsStream::write(std::span<const uint8_t> data) {
    while (!data.empty()) {
        ssize_t rc = gnutls_record_send(impl_->session.get(), data.data(), data.size());
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
        if (rc < 0) {
            std::optional<Error> cause;
            if (rc == GNUTLS_E_PUSH_ERROR) cause = impl_->writeError;
            return fail(impl_->failure("tls write", static_cast<int>(rc), cause));
        }
        data = data.subspan(static_cast<size_t>(rc));
    }
    return {};
}

const Bytes& TlsStream::peerCertificate() const {
    return impl_->peer;
}

}  // namespace corv::crypto
