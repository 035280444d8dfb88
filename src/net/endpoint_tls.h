// The TLS state of an endpoint, shared by its plain and its TLS code.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "endpoint.h"

namespace postwick::net {

// OpenSSL over a BIO of our own that reads from the block the socket gave and writes to
// `output`, which the socket then takes whole. Asio's ssl::stream hands the kernel one
// 16 KiB record per system call; here a read takes as much as a plaintext read does and a
// write sends every record that is ready. Nothing is held for an idle connection but the
// SSL object (its record buffers are released when empty).
struct Endpoint::Tls {
    explicit Tls(SSL* ssl) : ssl(ssl) {}
    ~Tls() { SSL_free(ssl); }
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    SSL* ssl;                    // owns the BIO
    std::string_view input;      // ciphertext offered to OpenSSL now
    bool inputEnded = false;     // the peer has closed its direction
    std::string leftover;        // ciphertext received and not taken yet
    std::string output;          // ciphertext for the socket
    std::size_t outputHead = 0;  // bytes of output already written
    bool ready = false;          // the handshake is done
    bool readArmed = false;
    TlsHandler handshakeDone;

    std::size_t outputPending() const { return output.size() - outputHead; }
};

}  // namespace postwick::net
