#include "provider.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace postwick::oauth {

namespace {

std::string withoutTrailingSlash(std::string_view issuer) {
    while (issuer.ends_with('/')) issuer.remove_suffix(1);
    return std::string(issuer);
}

}  // namespace

std::optional<Provider> builtInProvider(std::string_view name) {
    if (name == "microsoft") {
        // The "common" tenant takes work, school and personal accounts alike.
        const std::string base = "https://login.microsoftonline.com/common/oauth2/v2.0/";
        return Provider{"microsoft",
                        base + "authorize",
                        base + "token",
                        base + "devicecode",
                        "offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
                        "https://outlook.office.com/POP.AccessAsUser.All "
                        "https://outlook.office.com/SMTP.Send",
                        true};
    }
    if (name == "google") {
        // Its device grant takes only a few scopes, the mail scope not among them.
        return Provider{"google",
                        "https://accounts.google.com/o/oauth2/v2/auth",
                        "https://oauth2.googleapis.com/token",
                        "https://oauth2.googleapis.com/device/code",
                        "https://mail.google.com/",
                        false};
    }
    return std::nullopt;
}

Provider providerFromMetadata(std::string_view issuer, std::string_view metadataJson,
                              const std::string& scope) {
    const auto metadata = nlohmann::json::parse(metadataJson, nullptr, false);
    if (!metadata.is_object())
        throw std::runtime_error("the metadata of " + std::string(issuer) + " is not JSON");
    const auto text = [&](const char* field) -> std::string {
        const auto found = metadata.find(field);
        return found != metadata.end() && found->is_string() ? found->get<std::string>() : "";
    };
    Provider provider{"issuer",
                      text("authorization_endpoint"),
                      text("token_endpoint"),
                      text("device_authorization_endpoint"),
                      scope,
                      true};
    if (provider.tokenEndpoint.empty())
        throw std::runtime_error("the metadata of " + std::string(issuer) +
                                 " names no token_endpoint");
    return provider;
}

std::string openIdMetadataUrl(std::string_view issuer) {
    return withoutTrailingSlash(issuer) + "/.well-known/openid-configuration";
}

std::string oauthMetadataUrl(std::string_view issuer) {
    // RFC 8414 puts the well-known part before an issuer's path, not after it.
    const auto issuerText = withoutTrailingSlash(issuer);
    const auto scheme = issuerText.find("://");
    const auto path =
        scheme == std::string::npos ? std::string::npos : issuerText.find('/', scheme + 3);
    if (path == std::string::npos) return issuerText + "/.well-known/oauth-authorization-server";
    return issuerText.substr(0, path) + "/.well-known/oauth-authorization-server" +
           issuerText.substr(path);
}

}  // namespace postwick::oauth
