// The certificate authorities that the system itself trusts, for checking servers.
#pragma once

#include <openssl/types.h>

namespace postwick::platform {

// Added to the context's trust store; quietly fewer when the system's cannot be read.
void trustSystemAuthorities(SSL_CTX* context);

}  // namespace postwick::platform
