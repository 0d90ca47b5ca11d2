#include "certs.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "crypto/x509.hpp"

namespace corv::testpeer {

namespace {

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

}  // namespace

Result<Certificates> makeCertificates(const std::vector<std::string>& hosts, bool selfSigned) {
    using std::chrono::hours;
    auto now = std::chrono::system_clock::now();
    // An hour of slack for clocks that are a little behind.
    auto notBefore = now - hours(1);
    auto notAfter = now + hours(30 * 24);
    Certificates out;

    auto serverKey = crypto::PrivateKey::generate(crypto::KeyAlgorithm::EcdsaP256);
    if (!serverKey) return fail(serverKey.error());
    crypto::CertificateSpec spec;
    spec.commonName = hosts.empty() ? "corvane test peer" : hosts.front();
    spec.keyUsage = crypto::kDigitalSignature | (selfSigned ? unsigned{crypto::kCertSign} : 0u);
    spec.extendedKeyUsage = {crypto::ExtendedKeyUsage::ServerAuth};
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    for (const auto& h : hosts) {
        if (auto ip = parseIPv4(h)) {
            spec.ipAddresses.emplace_back(ip->begin(), ip->end());
        } else if (h == "::1") {
            std::vector<uint8_t> v6(16);
            v6[15] = 1;
            spec.ipAddresses.push_back(std::move(v6));
        } else {
            spec.dnsNames.push_back(h);
        }
    }

    Result<crypto::Certificate> server = fail("unset");
    if (selfSigned) {
        server = crypto::createCertificate(spec, *serverKey, nullptr, *serverKey);
    } else {
        auto caKey = crypto::PrivateKey::generate(crypto::KeyAlgorithm::EcdsaP256);
        if (!caKey) return fail(caKey.error());
        crypto::CertificateSpec caSpec;
        caSpec.commonName = "corvane test peer CA";
        caSpec.ca = true;
        caSpec.keyUsage = crypto::kCertSign | crypto::kCRLSign | crypto::kDigitalSignature;
        caSpec.notBefore = notBefore;
        caSpec.notAfter = notAfter;
        auto ca = crypto::createCertificate(caSpec, *caKey, nullptr, *caKey);
        if (!ca) return fail(Error::annotate("ca", ca.error()));
        out.caPEM = ca->pem();
        server = crypto::createCertificate(spec, *serverKey, &*ca, *caKey);
    }
    if (!server) return fail(Error::annotate("server certificate", server.error()));

    out.certPEM = server->pem();
    out.certDER = server->der();
    out.fingerprint = server->fingerprint();
    auto key = serverKey->pkcs8PEM();
    if (!key) return fail(key.error());
    out.keyPEM = std::move(*key);
    return out;
}

}  // namespace corv::testpeer
