#pragma once
// Certificates for the test peer, made at start with GnuTLS: a throw-away
// certificate authority and a server certificate it signed (or a
// self-signed one) for the given host names and IP addresses.

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace corv::testpeer {

struct Certificates {
    std::string caPEM;    // empty for a self-signed server certificate
    std::string certPEM;  // the server certificate
    std::string keyPEM;   // its private key
    std::vector<uint8_t> certDER;
    std::string fingerprint;  // lower-case hex SHA-256 of certDER
};

// `hosts` become the certificate's names: IPv4 literals as IP addresses,
// everything else as DNS names.
Result<Certificates> makeCertificates(const std::vector<std::string>& hosts, bool selfSigned);

}  // namespace corv::testpeer
