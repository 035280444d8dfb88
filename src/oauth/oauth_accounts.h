// oauth.txt, beside the accounts file: which accounts log in to their servers with
// OAuth2 tokens that Postwick holds. One account a line, its fields separated by tabs:
// account (its user name in the accounts file), provider ("microsoft", "google" or
// "issuer"), client id, and optionally client secret, issuer address and scope. A line
// that starts with '#' and the empty line are notes. The accounts file itself stays as
// it is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwick::oauth {

struct OAuthAccount {
    std::string account;
    std::string provider;
    std::string clientId;
    std::string clientSecret;  // empty: a public client
    std::string issuer;        // the "issuer" provider's address
    std::string scope;         // empty: the provider's mail scopes
    std::size_t line = 0;
};

struct OAuthAccounts {
    bool present = false;  // false: no such file, so no OAuth2 account
    std::vector<OAuthAccount> accounts;
    std::vector<std::string> problems;  // "FILE:LINE: what is wrong"

    const OAuthAccount* find(std::string_view account) const;
};

// The file that goes with an accounts file.
std::filesystem::path oauthAccountsFileBeside(const std::filesystem::path& accountsFile);

// One line; nullopt with `problem` set when it cannot be used, and for a note (then
// `problem` stays empty).
std::optional<OAuthAccount> parseOAuthLine(std::string_view line, std::string& problem);

// The whole file. A line with a problem is left out and named.
OAuthAccounts readOAuthAccounts(const std::filesystem::path& file);

}  // namespace postwick::oauth
