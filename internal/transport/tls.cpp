#include "transport/tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <vector>

#include "crypto/crypto.hpp"
#include "platform/files.hpp"

namespace corv::transport {

namespace {

Error gnutlsError(std::string_view what, int rc) {
    return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Far above any real bundle of CA certificates; a larger file is a mistake
// that should not be read into memory.
constexpr size_t kMaxCAFile = 16 << 20;

// Every certificate of a PEM text that parses; other blocks and malformed
// certificates are skipped.
std::vector<gnutls_x509_crt_t> parsePEMCertificates(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<gnutls_x509_crt_t> out;
    size_t pos = 0;
    for (;;) {
        size_t b = pem.find(kBegin, pos);
        if (b == std::string_view::npos) break;
        size_t e = pem.find(kEnd, b + kBegin.size());
        if (e == std::string_view::npos) break;
        size_t stop = e + kEnd.size();
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data() + b)),
                         static_cast<unsigned>(stop - b)};
        gnutls_x509_crt_t crt;
        if (gnutls_x509_crt_init(&crt) == 0) {
            if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM) == 0) {
                out.push_back(crt);
            } else {
                gnutls_x509_crt_deinit(crt);
            }
        }
        pos = stop;
    }
    return out;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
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

std::string certificateFingerprint(std::span<const uint8_t> der) {
    return crypto::hexEncode(crypto::sha256(der));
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

    std::vector<gnutls_x509_crt_t> caCerts;
    if (!caFile.empty()) {
        auto pem = platform::readFile(caFile, kMaxCAFile);
        if (!pem) return fail(pem.error());
        caCerts = parsePEMCertificates(*pem);
        if (caCerts.empty()) return fail(kNoCACertificates);
    }
    auto freeCerts = [&] {
        for (auto crt : caCerts)
            gnutls_x509_crt_deinit(crt);
        caCerts.clear();
    };

    if (!fingerprint.empty()) {
        std::string fp;
        for (char c : fingerprint) {
            if (c == ':') continue;
            fp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        bool ok = fp.size() == 64;
        for (char c : fp)
            ok = ok && isHex(c);
        freeCerts();
        if (!ok) return fail(kBadFingerprint);
        cfg.mode = TrustMode::Fingerprint;
        cfg.fingerprint = fp;
        return cfg;
    }
    if (insecure) {
        freeCerts();
        cfg.mode = TrustMode::Insecure;
        return cfg;
    }

    cfg.mode = TrustMode::Chain;
    gnutls_x509_trust_list_t list;
    if (int rc = gnutls_x509_trust_list_init(&list, 0); rc != 0) {
        freeCerts();
        return fail(gnutlsError("trust list", rc));
    }
    cfg.roots = std::shared_ptr<void>(list, [](void* p) {
        gnutls_x509_trust_list_deinit(static_cast<gnutls_x509_trust_list_t>(p), 1);
    });
    // Without a usable system store the CA file alone is trusted.
    (void)gnutls_x509_trust_list_add_system_trust(list, 0, 0);
    if (!caCerts.empty()) {
        // The list owns the certificates from here on.
        int rc = gnutls_x509_trust_list_add_cas(list, caCerts.data(),
                                                static_cast<unsigned>(caCerts.size()), 0);
        caCerts.clear();
        if (rc < 0) return fail(gnutlsError("trust list", rc));
    }
    return cfg;
}

Status TLSConfig::verify(std::span<const std::span<const uint8_t>> chain) const {
    if (mode == TrustMode::Insecure) return {};
    if (chain.empty()) return fail(kNoServerCertificate);
    if (mode == TrustMode::Fingerprint) {
        if (certificateFingerprint(chain[0]) != fingerprint) return fail(kFingerprintMismatch);
        return {};
    }

    std::vector<gnutls_x509_crt_t> crts;
    auto release = [&] {
        for (auto c : crts)
            gnutls_x509_crt_deinit(c);
    };
    for (auto der : chain) {
        gnutls_x509_crt_t crt;
        if (int rc = gnutls_x509_crt_init(&crt); rc != 0) {
            release();
            return fail(gnutlsError("x509", rc));
        }
        gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        if (int rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER); rc != 0) {
            gnutls_x509_crt_deinit(crt);
            release();
            return fail(Error(kCertificateInvalid, std::string("x509: ") + gnutls_strerror(rc)));
        }
        crts.push_back(crt);
    }
    gnutls_typed_vdata_st data[2] = {};
    data[0].type = GNUTLS_DT_DNS_HOSTNAME;
    data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str()));
    data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned status = 0;
    int rc = gnutls_x509_trust_list_verify_crt2(static_cast<gnutls_x509_trust_list_t>(roots.get()),
                                                crts.data(), static_cast<unsigned>(crts.size()),
                                                data, 2, 0, &status, nullptr);
    release();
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

TlsHooks TLSConfig::hooks() const {
    struct Credentials {
        gnutls_certificate_credentials_t cred = nullptr;
        ~Credentials() {
            if (cred != nullptr) gnutls_certificate_free_credentials(cred);
        }
    };
    auto creds = std::make_shared<Credentials>();
    auto self = std::make_shared<TLSConfig>(*this);

    TlsHooks h;
    h.makeSession = [creds, self](ngtcp2_crypto_conn_ref* ref) -> Result<gnutls_session_t> {
        if (creds->cred == nullptr) {
            if (int rc = gnutls_certificate_allocate_credentials(&creds->cred); rc != 0) {
                return fail(gnutlsError("TLS credentials", rc));
            }
        }
        gnutls_session_t s;
        if (int rc = gnutls_init(&s, GNUTLS_CLIENT); rc != 0) return fail(gnutlsError("TLS", rc));
        auto bad = [&](std::string_view what, int rc) {
            gnutls_deinit(s);
            return fail(gnutlsError(what, rc));
        };
        if (int rc = gnutls_priority_set_direct(s, kTLSPriority, nullptr); rc != 0) {
            return bad("TLS priorities", rc);
        }
        if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
            gnutls_deinit(s);
            return fail("TLS: cannot configure the QUIC session");
        }
        gnutls_session_set_ptr(s, ref);
        if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->cred); rc != 0) {
            return bad("TLS credentials", rc);
        }
        gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN.data())),
                             static_cast<unsigned>(kALPN.size())};
        if (int rc = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY); rc != 0) {
            return bad("TLS ALPN", rc);
        }
        if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, self->serverName.data(),
                                            self->serverName.size());
            rc != 0) {
            return bad("TLS server name", rc);
        }
        return s;
    };
    if (mode != TrustMode::Insecure) {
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
        gnutls_datum_t proto{};
        if (gnutls_alpn_get_selected_protocol(s, &proto) != 0 ||
            std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kALPN) {
            return fail("the server did not agree to the protocol " + std::string(kALPN));
        }
        return {};
    };
    return h;
}

}  // namespace corv::transport
