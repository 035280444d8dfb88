// What a TLS client asks of the server's certificate: that it verifies and names `host`,
// a host name (also sent, for the server to pick its certificate) or an address.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace postwick::net {

void expectServer(SSL* ssl, const std::string& host);

}  // namespace postwick::net
