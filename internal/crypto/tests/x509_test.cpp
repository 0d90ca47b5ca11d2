// Keys, certificates, PEM and the trust checks, with real GnuTLS objects:
// what is created must verify for what it was made for, and nothing else.

#include "crypto/x509.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/trust.hpp"

namespace corv::crypto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Times in certificates have whole seconds.
Clock::time_point seconds(Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

struct Issued {
    PrivateKey key;
    Certificate cert;
};

Issued makeCA(const std::string& name, KeyAlgorithm algorithm = KeyAlgorithm::Ed25519) {
    auto key = PrivateKey::generate(algorithm);
    EXPECT_TRUE(key) << key.error().text();
    CertificateSpec spec;
    spec.commonName = name;
    spec.ca = true;
    spec.keyUsage = kDigitalSignature | kCertSign;
    spec.notBefore = Clock::now() - 60s;
    spec.notAfter = Clock::now() + 5 * 365 * 24h;
    auto cert = createCertificate(spec, *key, nullptr, *key);
    EXPECT_TRUE(cert) << cert.error().text();
    return {*key, *cert};
}

Issued makeLeaf(const Issued& ca, CertificateSpec spec) {
    auto key = PrivateKey::generate(KeyAlgorithm::Ed25519);
    EXPECT_TRUE(key) << key.error().text();
    auto cert = createCertificate(spec, *key, &ca.cert, ca.key);
    EXPECT_TRUE(cert) << cert.error().text();
    return {*key, *cert};
}

CertificateSpec serverSpec(const std::string& name) {
    CertificateSpec spec;
    spec.commonName = name;
    spec.dnsNames = {name};
    spec.ipAddresses = {{127, 0, 0, 1}};
    spec.keyUsage = kDigitalSignature;
    spec.extendedKeyUsage = {ExtendedKeyUsage::ServerAuth};
    spec.notBefore = Clock::now() - 60s;
    spec.notAfter = Clock::now() + 365 * 24h;
    return spec;
}

Status verifyOne(const Roots& roots, const Certificate& leaf, std::string_view host,
                 Purpose purpose) {
    std::span<const uint8_t> der = leaf.der();
    return roots.verify(Chain(&der, 1), host, purpose);
}

TEST(Certificates, CreatedAsSpecifiedAndReadBack) {
    auto ca = makeCA("Corvane resource CA");
    auto spec = serverSpec("controller-resource.internal");
    auto leaf = makeLeaf(ca, spec);

    auto caInfo = ca.cert.info();
    ASSERT_TRUE(caInfo) << caInfo.error().text();
    EXPECT_EQ(caInfo->commonName, "Corvane resource CA");
    EXPECT_EQ(caInfo->issuerCommonName, "Corvane resource CA");
    EXPECT_TRUE(caInfo->ca);
    EXPECT_EQ(caInfo->keyUsage, unsigned{kDigitalSignature | kCertSign});
    EXPECT_TRUE(caInfo->extendedKeyUsage.empty());

    auto info = leaf.cert.info();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->commonName, "controller-resource.internal");
    EXPECT_EQ(info->issuerCommonName, "Corvane resource CA");
    EXPECT_FALSE(info->ca);
    EXPECT_EQ(info->dnsNames, std::vector<std::string>{"controller-resource.internal"});
    EXPECT_EQ(info->ipAddresses, (std::vector<std::vector<uint8_t>>{{127, 0, 0, 1}}));
    EXPECT_EQ(info->keyUsage, unsigned{kDigitalSignature});
    EXPECT_EQ(info->extendedKeyUsage, std::vector{ExtendedKeyUsage::ServerAuth});
    EXPECT_EQ(info->notBefore, seconds(spec.notBefore));
    EXPECT_EQ(info->notAfter, seconds(spec.notAfter));
    // A positive integer of 128 random bits: at most one leading zero byte.
    ASSERT_FALSE(info->serial.empty());
    EXPECT_LE(info->serial.size(), 17u);
    EXPECT_EQ(info->serial[0] & 0x80, 0);
    EXPECT_NE(info->serial, caInfo->serial);

    EXPECT_EQ(leaf.cert.fingerprint(), hexEncode(sha256(leaf.cert.der())));
}

TEST(Certificates, VerifyOnlyForTheirNamePurposeAndIssuer) {
    auto ca = makeCA("Corvane resource CA");
    auto foreign = makeCA("Corvane resource CA");  // same name, other key
    auto server = makeLeaf(ca, serverSpec("controller-resource.internal"));
    CertificateSpec clientSpec;
    clientSpec.commonName = "0123456789abcdef0123456789abcdef";
    clientSpec.keyUsage = kDigitalSignature;
    clientSpec.extendedKeyUsage = {ExtendedKeyUsage::ClientAuth};
    clientSpec.notBefore = Clock::now() - 60s;
    clientSpec.notAfter = Clock::now() + 24h;
    auto client = makeLeaf(ca, clientSpec);
    auto expiredSpec = serverSpec("controller-resource.internal");
    expiredSpec.notBefore = Clock::now() - 48h;
    expiredSpec.notAfter = Clock::now() - 24h;
    auto expired = makeLeaf(ca, expiredSpec);

    auto roots = Roots::make(std::span(&ca.cert, 1), false);
    ASSERT_TRUE(roots) << roots.error().text();
    auto foreignRoots = Roots::make(std::span(&foreign.cert, 1), false);
    ASSERT_TRUE(foreignRoots);

    struct Case {
        const char* what;
        const Roots* roots;
        const Certificate* leaf;
        std::string host;
        Purpose purpose;
        bool ok;
    } cases[] = {
        {"server for its name", &*roots, &server.cert, "controller-resource.internal",
         Purpose::Server, true},
        {"server for its address", &*roots, &server.cert, "127.0.0.1", Purpose::Server, true},
        {"server for another name", &*roots, &server.cert, "relay.example", Purpose::Server, false},
        {"server as a client", &*roots, &server.cert, "", Purpose::Client, false},
        {"client", &*roots, &client.cert, "", Purpose::Client, true},
        {"client as a server", &*roots, &client.cert, "", Purpose::Server, false},
        {"foreign CA", &*foreignRoots, &server.cert, "controller-resource.internal",
         Purpose::Server, false},
        {"expired", &*roots, &expired.cert, "controller-resource.internal", Purpose::Server, false},
    };
    for (const auto& c : cases) {
        auto st = verifyOne(*c.roots, *c.leaf, c.host, c.purpose);
        if (c.ok) {
            EXPECT_TRUE(st) << c.what << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st) << c.what;
            EXPECT_TRUE(st.error().is(kCertificateInvalid)) << c.what;
        }
    }
}

TEST(Certificates, IssuedByAnECDSAAuthorityToo) {
    auto ca = makeCA("test CA", KeyAlgorithm::EcdsaP256);
    auto leaf = makeLeaf(ca, serverSpec("relay.example"));
    auto roots = Roots::make(std::span(&ca.cert, 1), false);
    ASSERT_TRUE(roots);
    auto st = verifyOne(*roots, leaf.cert, "relay.example", Purpose::Server);
    EXPECT_TRUE(st) << st.error().text();
}

TEST(PrivateKeys, PKCS8RoundTripsAndSigns) {
    for (auto algorithm : {KeyAlgorithm::Ed25519, KeyAlgorithm::EcdsaP256}) {
        auto key = PrivateKey::generate(algorithm);
        ASSERT_TRUE(key) << key.error().text();
        auto der = key->pkcs8();
        ASSERT_TRUE(der) << der.error().text();
        auto pem = key->pkcs8PEM();
        ASSERT_TRUE(pem);
        EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;

        auto fromDER = PrivateKey::fromPKCS8(*der);
        ASSERT_TRUE(fromDER) << fromDER.error().text();
        EXPECT_EQ(fromDER->algorithm(), algorithm);
        EXPECT_EQ(*fromDER->pkcs8(), *der);
        auto fromPEM = PrivateKey::fromPEM(*pem);
        ASSERT_TRUE(fromPEM) << fromPEM.error().text();
        EXPECT_EQ(*fromPEM->pkcs8(), *der);

        // A key read back signs certificates that verify under the original's.
        CertificateSpec caSpec;
        caSpec.commonName = "reloaded CA";
        caSpec.ca = true;
        caSpec.keyUsage = kCertSign;
        caSpec.notBefore = Clock::now() - 60s;
        caSpec.notAfter = Clock::now() + 24h;
        auto caCert = createCertificate(caSpec, *key, nullptr, *key);
        ASSERT_TRUE(caCert);
        auto leafKey = PrivateKey::generate(KeyAlgorithm::Ed25519);
        auto leaf = createCertificate(serverSpec("a.example"), *leafKey, &*caCert, *fromDER);
        ASSERT_TRUE(leaf) << leaf.error().text();
        auto roots = Roots::make(std::span(&*caCert, 1), false);
        ASSERT_TRUE(roots);
        EXPECT_TRUE(verifyOne(*roots, *leaf, "a.example", Purpose::Server));
    }
    std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_FALSE(PrivateKey::fromPKCS8(junk));
    EXPECT_FALSE(
        PrivateKey::fromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(PEM, CertificatesAmongOtherBlocks) {
    auto a = makeCA("a");
    auto b = makeCA("b");
    auto keyPEM = a.key.pkcs8PEM();
    ASSERT_TRUE(keyPEM);
    std::string broken = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::string text = "comment\n" + a.cert.pem() + *keyPEM + broken + b.cert.pem();

    auto certs = parsePEMCertificates(text);
    ASSERT_TRUE(certs) << certs.error().text();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ((*certs)[0].der(), a.cert.der());
    EXPECT_EQ((*certs)[1].der(), b.cert.der());

    for (const std::string& none : {std::string(), std::string("plain text\n"), *keyPEM, broken}) {
        auto got = parsePEMCertificates(none);
        ASSERT_FALSE(got) << none;
        EXPECT_TRUE(got.error().is(kNoPEMBlock));
    }

    auto der = pemDecode("PRIVATE KEY", text);
    ASSERT_TRUE(der) << der.error().text();
    EXPECT_EQ(*der, *a.key.pkcs8());
    auto missing = pemDecode("EC PRIVATE KEY", text);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNoPEMBlock));
}

TEST(ServerTrust, EachModeChecksWhatItShould) {
    auto ca = makeCA("relay CA");
    auto leaf = makeLeaf(ca, serverSpec("relay.example"));
    auto other = makeLeaf(ca, serverSpec("relay.example"));
    std::span<const uint8_t> der = leaf.cert.der();
    Chain chain(&der, 1);

    std::string fp = leaf.cert.fingerprint();
    std::string upperWithColons;
    for (size_t i = 0; i < fp.size(); i += 2) {
        if (i > 0) upperWithColons += ':';
        upperWithColons += static_cast<char>(std::toupper(fp[i]));
        upperWithColons += static_cast<char>(std::toupper(fp[i + 1]));
    }
    auto pinned = ServerTrust::pinned(upperWithColons);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->fingerprint(), fp);
    EXPECT_TRUE(pinned->verify(chain, "anything"));
    auto wrong = ServerTrust::pinned(other.cert.fingerprint());
    ASSERT_TRUE(wrong);
    auto st = wrong->verify(chain, "relay.example");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kFingerprintMismatch));
    EXPECT_EQ(st.error().text(), "server certificate fingerprint mismatch");
    st = pinned->verify({}, "relay.example");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "server sent no certificate");
    for (const std::string& bad : {std::string("abcd"), fp.substr(1), "zz" + fp.substr(2)}) {
        auto refused = ServerTrust::pinned(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text(), "fingerprint must be SHA-256 hex");
    }

    EXPECT_TRUE(ServerTrust::insecure().verify(chain, "nowhere"));

    auto roots = Roots::make(std::span(&ca.cert, 1), true);
    ASSERT_TRUE(roots);
    auto trusted = ServerTrust::chain(*roots);
    EXPECT_TRUE(trusted.verify(chain, "relay.example"));
    EXPECT_FALSE(trusted.verify(chain, "elsewhere.example"));
    st = trusted.verify({}, "relay.example");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kNoServerCertificate));
    // The system's roots alone do not know a private CA.
    auto system = Roots::make({}, true);
    ASSERT_TRUE(system);
    st = ServerTrust::chain(*system).verify(chain, "relay.example");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kCertificateInvalid));
}

}  // namespace
}  // namespace corv::crypto
