#pragma once
// TLS 1.3 over a byte stream the caller supplies (any carrier that reads and
// writes bytes, not a socket), with certificates on both ends: each side
// shows its certificate and checks the other's against one trusted CA. No
// session is resumed: tickets are neither issued nor accepted.
//
// One reader and one writer may use a stream at the same time (GnuTLS allows
// a receiving and a sending thread on one session once the handshake is
// done). Reads and writes block as long as the carrier's functions do, so the
// carrier's deadlines and closing are what bound and cancel them.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "crypto/x509.hpp"
#include "errors/error.hpp"

namespace corv::crypto {

// The carrier: `read` fills up to the buffer's size and returns how many
// bytes (0 at the end of the stream); `write` sends all the bytes.
struct TlsCarrier {
    std::function<Result<size_t>(std::span<uint8_t>)> read;
    std::function<Status(std::span<const uint8_t>)> write;
};

struct TlsStreamConfig {
    bool server = false;
    // This end's certificate and its PKCS #8 key, both PEM.
    std::string certificatePEM;
    std::string keyPEM;
    // The one CA the peer's certificate must chain to.
    Certificate trustedCA;
    // A client asks for this name and checks the server's certificate for it.
    std::string serverName;
    // The one application protocol; the peer must agree on it.
    std::string alpn;
};

class TlsStream {
  public:
    static Result<std::unique_ptr<TlsStream>> make(TlsStreamConfig config, TlsCarrier carrier);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Runs the handshake, the peer's certificate check included. A carrier
    // error is returned as the carrier gave it.
    Status handshake();
    // Up to buf.size() bytes of application data; kEOF at the end.
    Result<size_t> read(std::span<uint8_t> buf);
    Status write(std::span<const uint8_t> data);
    // The peer's certificate (DER), after the handshake.
    const Bytes& peerCertificate() const;

    struct Impl;

  private:
    explicit TlsStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corv::crypto
