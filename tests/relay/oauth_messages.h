// The Base64 initial responses of the OAuth2 mechanisms, as mail programs send them.
#pragma once

#include <string>

#include "accounts/base64.h"

namespace postwick::testing {

// XOAUTH2: "user=" name ^A "auth=Bearer " token ^A ^A.
inline std::string xoauth2(const std::string& user, const std::string& token) {
    return accounts::Base64Encode("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

// OAUTHBEARER (RFC 7628): a GS2 header naming `gs2Authzid` ("a=name", or nothing), then
// the key-value pairs.
inline std::string oauthBearer(const std::string& gs2Authzid, const std::string& token) {
    return accounts::Base64Encode("n," + gs2Authzid + ",\x01host=mail.example\x01port=143\x01" +
                                  "auth=Bearer " + token + "\x01\x01");
}

// A server's error challenge: Base64 of its JSON reason.
inline const std::string errorChallenge =
    accounts::Base64Encode(R"({"status":"invalid_token","scope":"mail","schemes":"bearer"})");

}  // namespace postwick::testing
