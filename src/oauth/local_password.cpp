#include "local_password.h"

#include <sodium.h>

#include <stdexcept>

namespace postwick::oauth {

void startSodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

std::string hashLocalPassword(std::string_view password) {
    startSodium();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("not enough memory to hash the local password");
    return hash;
}

bool localPasswordMatches(std::string_view password, const std::string& hash) {
    startSodium();
    if (!hash.starts_with("$argon2id$")) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace postwick::oauth
