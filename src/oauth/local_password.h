// The local password that a mail program logs in to Postwick with, for an account whose
// server takes OAuth2 tokens only: kept as a salted argon2id hash, never the password.
#pragma once

#include <string>
#include <string_view>

namespace postwick::oauth {

// An encoded argon2id hash ("$argon2id$v=19$..."), its salt inside. Throws
// std::runtime_error when the memory it needs cannot be had.
std::string hashLocalPassword(std::string_view password);

// Whether password is the one hashed; false for a hash that is not one.
bool localPasswordMatches(std::string_view password, const std::string& hash);

// libsodium's own start, once; throws when it cannot start.
void startSodium();

}  // namespace postwick::oauth
