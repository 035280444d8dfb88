// The grants by which a user gives consent once per account: the device authorisation
// grant (RFC 8628) and the authorisation code grant with PKCE (RFC 7636) for a loopback
// redirect (RFC 8252). Each request is bounded by the timeout given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "oauth_accounts.h"
#include "provider.h"
#include "token_answer.h"

namespace postwick::oauth {

struct Client {
    std::string id;
    std::string secret;  // empty: a public client
};

// The account's provider: its ready entry, or the issuer's metadata fetched (OpenID
// first, then RFC 8414). Throws std::runtime_error with what went wrong.
Provider resolveProvider(const OAuthAccount& account, std::chrono::milliseconds timeout);

struct DeviceGrant {
    bool started = false;
    std::string message;  // why not
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // empty when the provider gives none
    std::chrono::seconds interval{5};
    std::chrono::seconds expiresIn{600};
};

DeviceGrant startDeviceGrant(const Provider& provider, const Client& client,
                             std::chrono::milliseconds timeout);
// One poll of the token endpoint: pending, slowDown, ok or a failure.
TokenAnswer pollDeviceGrant(const Provider& provider, const Client& client,
                            const std::string& deviceCode, std::chrono::milliseconds timeout);

struct Pkce {
    std::string verifier;
    std::string challenge;  // S256
};
Pkce newPkce();
// The S256 challenge of a verifier: Base64url of its SHA-256, without padding.
std::string challengeOf(const std::string& verifier);
// Random text fit for a URL, for the state parameter.
std::string randomUrlText(std::size_t bytes);

std::string authorizationUrl(const Provider& provider, const Client& client,
                             const std::string& redirectUri, const std::string& state,
                             const Pkce& pkce);

// The query of a redirect, from the whole address or the request target.
struct Redirect {
    std::string code;
    std::string state;
    std::string error;  // with its description, when the provider sent one
};
std::optional<Redirect> readRedirect(std::string_view address);

TokenAnswer exchangeCode(const Provider& provider, const Client& client, const std::string& code,
                         const std::string& redirectUri, const Pkce& pkce,
                         std::chrono::milliseconds timeout);

}  // namespace postwick::oauth
