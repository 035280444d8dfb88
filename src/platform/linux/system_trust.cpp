#include "platform/system_trust.h"

#include <openssl/ssl.h>

namespace postwick::platform {

// OpenSSL's own folder of them, which the distribution keeps.
void trustSystemAuthorities(SSL_CTX* context) {
    SSL_CTX_set_default_verify_paths(context);
}

}  // namespace postwick::platform
