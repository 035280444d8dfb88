#include "platform/system_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

// The Windows headers last: wincrypt.h defines X509_NAME and others as macros that
// OpenSSL's headers, read first, have already used as names.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

namespace postwick::platform {

// OpenSSL knows no folder here: the certificates of the system's "ROOT" store are copied
// into its trust store, once, when the context is made.
void trustSystemAuthorities(SSL_CTX* context) {
    X509_STORE* trust = SSL_CTX_get_cert_store(context);
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate))) {
        const unsigned char* der = certificate->pbCertEncoded;
        X509* parsed = d2i_X509(nullptr, &der, long(certificate->cbCertEncoded));
        if (!parsed) continue;
        X509_STORE_add_cert(trust, parsed);  // a duplicate is refused, harmlessly
        X509_free(parsed);
    }
    CertCloseStore(store, 0);
}

}  // namespace postwick::platform
