// Where an account's consent is given and its tokens are got: the ready entries for the
// large providers, and any other from its issuer's published metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postwick::oauth {

struct Provider {
    std::string name;  // "microsoft", "google", "issuer"
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string deviceEndpoint;  // empty: no device grant
    std::string scope;
    // Some providers offer the device grant but not for the mail scopes.
    bool deviceGrantForMail = false;
};

// "microsoft" (Microsoft 365 and Outlook.com) or "google"; nullopt for any other name.
std::optional<Provider> builtInProvider(std::string_view name);

// The entry that an issuer's metadata document (JSON) describes; the scope is the
// account's own. Throws std::runtime_error naming what is missing.
Provider providerFromMetadata(std::string_view issuer, std::string_view metadataJson,
                              const std::string& scope);

// The two places an issuer may publish its metadata, in the order to try them.
std::string openIdMetadataUrl(std::string_view issuer);
std::string oauthMetadataUrl(std::string_view issuer);

}  // namespace postwick::oauth
