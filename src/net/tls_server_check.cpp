#include "tls_server_check.h"

#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>

namespace postwick::net {

void expectServer(SSL* ssl, const std::string& host) {
    std::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

}  // namespace postwick::net
