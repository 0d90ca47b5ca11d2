#include "transport/tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <vector>

#include "crypto/gnutls.hpp"
#include "crypto/x509.hpp"
#include "platform/files.hpp"

namespace corv::transport {

namespace {

// Far above any real bundle of CA certificates; a larger file is a mistake
// that should not be read into memory.
constexpr size_t kMaxCAFile = 16 << 20;

// ngtcp2's GnuTLS glue: QUIC carries the handshake, and `ref` leads the
// glue's callbacks back to the connection.
Status bindQuic(gnutls_session_t session, ngtcp2_crypto_conn_ref* ref, bool server) {
    int rc = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rc != 0) return fail("TLS: cannot configure the QUIC session");
    gnutls_session_set_ptr(session, ref);
    return {};
}

// The server name must have the Controller form; which code it names is
// answered at pairing, as a real Relay does.
int checkServerName(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                    const gnutls_datum_t*) {
    if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_POST || !incoming) return 0;
    char name[256] = {};
    size_t len = sizeof name - 1;
    unsigned type = 0;
    if (gnutls_server_name_get(session, name, &len, &type, 0) != 0 || type != GNUTLS_NAME_DNS) {
        return GNUTLS_E_UNRECOGNIZED_NAME;
    }
    std::string_view sni(name, strnlen(name, len));
    if (!sni.starts_with(kServerNamePrefix)) return GNUTLS_E_UNRECOGNIZED_NAME;
    return 0;
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
    auto err = [&](std::string_view why) {
        return fail("address " + std::string(address) + ": " + std::string(why));
    };
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return err("missing port in address");
    std::string_view host;
    if (!address.empty() && address.front() == '[') {
        size_t close = address.find(']');
        if (close == std::string_view::npos) return err("missing ']' in address");
        if (close + 1 == address.size()) return err("missing port in address");
        if (close + 1 != colon)
            return err(address[close + 1] == ':' ? "too many colons in address"
                                                 : "missing port in address");
        host = address.substr(1, close - 1);
        if (host.find('[') != std::string_view::npos ||
            address.substr(colon + 1).find(']') != std::string_view::npos) {
            return err("unexpected '[' in address");
        }
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return err("too many colons in address");
        if (host.find('[') != std::string_view::npos) return err("unexpected '[' in address");
        if (host.find(']') != std::string_view::npos) return err("unexpected ']' in address");
    }
    std::string_view port = address.substr(colon + 1);
    if (port.find('[') != std::string_view::npos) return err("unexpected '[' in address");
    if (port.find(']') != std::string_view::npos) return err("unexpected ']' in address");
    return std::make_pair(std::string(host), std::string(port));
}

Result<TLSConfig> tlsConfig(std::string_view server, bool insecure, const std::string& caFile,
                            std::string_view fingerprint, std::string_view code) {
    auto hp = splitHostPort(server);
    if (!hp) return fail(hp.error());
    TLSConfig cfg;
    cfg.host = hp->first;
    cfg.port = hp->second;

    bool codeOK = code.size() == 6;
    for (char c : code)
        codeOK = codeOK && c >= '0' && c <= '9';
    if (!codeOK) return fail(kBadPairCode);
    cfg.serverName = std::string(kServerNamePrefix) + std::string(code);

    // The file is read and checked in every mode, though only a chain uses it.
    std::vector<crypto::Certificate> caCerts;
    if (!caFile.empty()) {
        auto pem = platform::readFile(caFile, kMaxCAFile);
        if (!pem) return fail(pem.error());
        auto certs = crypto::parsePEMCertificates(*pem);
        if (!certs) return fail(kNoCACertificates);
        caCerts = std::move(*certs);
    }

    if (!fingerprint.empty()) {
        auto pinned = crypto::ServerTrust::pinned(fingerprint);
        if (!pinned) return fail(pinned.error());
        cfg.trust = std::move(*pinned);
        return cfg;
    }
    if (insecure) return cfg;
    auto roots = crypto::Roots::make(caCerts, true);
    if (!roots) return fail(roots.error());
    cfg.trust = crypto::ServerTrust::chain(std::move(*roots));
    return cfg;
}

Status TLSConfig::verify(std::span<const std::span<const uint8_t>> chain) const {
    return trust.verify(chain, host);
}

TlsHooks TLSConfig::hooks() const {
    // Allocated with the first session, shared by the later ones.
    auto creds = std::make_shared<crypto::CertificateCredentials>();
    auto self = std::make_shared<TLSConfig>(*this);

    TlsHooks h;
    h.makeSession = [creds, self](ngtcp2_crypto_conn_ref* ref) -> Result<gnutls_session_t> {
        if (!*creds) {
            auto made = crypto::clientCredentials();
            if (!made) return fail(made.error());
            *creds = std::move(*made);
        }
        auto s = crypto::newSession({.server = false,
                                     .priorities = kTLSPriority,
                                     .alpn = kALPN,
                                     .serverName = self->serverName,
                                     .credentials = creds->get()});
        if (!s) return fail(s.error());
        if (auto st = bindQuic(s->get(), ref, false); !st) return fail(st.error());
        return s->release();
    };
    if (trust.mode() != crypto::TrustMode::Insecure) {
        h.verifyPeer = [self](gnutls_session_t s) -> Status {
            unsigned n = 0;
            const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
            std::vector<std::span<const uint8_t>> chain;
            for (unsigned i = 0; certs != nullptr && i < n; ++i) {
                chain.emplace_back(certs[i].data, certs[i].size);
            }
            return self->verify(chain);
        };
    }
    h.onHandshake = [](gnutls_session_t s) -> Status {
        if (crypto::selectedALPN(s) != kALPN) {
            return fail("the server did not agree to the protocol " + std::string(kALPN));
        }
        return {};
    };
    return h;
}

Result<TlsHooks> relayServerHooks(const std::string& certPEM, const std::string& keyPEM) {
    auto made = crypto::serverCredentials(certPEM, keyPEM);
    if (!made) return fail(made.error());
    auto creds = std::make_shared<crypto::CertificateCredentials>(std::move(*made));

    TlsHooks h;
    h.makeSession = [creds](ngtcp2_crypto_conn_ref* ref) -> Result<gnutls_session_t> {
        auto s = crypto::newSession({.server = true,
                                     .priorities = kTLSPriority,
                                     .alpn = kALPN,
                                     .serverName = {},
                                     .credentials = creds->get()});
        if (!s) return fail(s.error());
        if (auto st = bindQuic(s->get(), ref, true); !st) return fail(st.error());
        gnutls_handshake_set_hook_function(s->get(), GNUTLS_HANDSHAKE_CLIENT_HELLO,
                                           GNUTLS_HOOK_POST, checkServerName);
        return s->release();
    };
    return h;
}

}  // namespace corv::transport
