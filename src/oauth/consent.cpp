#include "consent.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http_request.h"
#include "local_password.h"

namespace postwick::oauth {

namespace {

std::string base64Url(const unsigned char* bytes, std::size_t size) {
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                     '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    text.resize(text.find('\0'));
    return text;
}

void addClient(FormFields& fields, const Client& client) {
    fields.emplace_back("client_id", client.id);
    if (!client.secret.empty()) fields.emplace_back("client_secret", client.secret);
}

std::time_t nowSeconds() {
    return std::time(nullptr);
}

}  // namespace

Provider resolveProvider(const OAuthAccount& account, std::chrono::milliseconds timeout) {
    if (auto builtIn = builtInProvider(account.provider)) {
        if (!account.scope.empty()) builtIn->scope = account.scope;
        return *builtIn;
    }
    std::string why;
    for (const auto& url : {openIdMetadataUrl(account.issuer), oauthMetadataUrl(account.issuer)}) {
        const auto answer = getUrl(url, timeout);
        if (answer.reached && answer.status == 200)
            return providerFromMetadata(account.issuer, answer.body, account.scope);
        why = url + ": " +
              (answer.reached ? "HTTP " + std::to_string(answer.status) : answer.failure);
    }
    throw std::runtime_error("the metadata of " + account.issuer + " cannot be had (" + why + ")");
}

DeviceGrant startDeviceGrant(const Provider& provider, const Client& client,
                             std::chrono::milliseconds timeout) {
    DeviceGrant grant;
    FormFields fields{{"scope", provider.scope}};
    addClient(fields, client);
    const auto answer = postForm(provider.deviceEndpoint, fields, timeout);
    if (!answer.reached) {
        grant.message = "the provider cannot be reached: " + answer.failure;
        return grant;
    }
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    const auto text = [&](const char* name) {
        const auto found = json.is_object() ? json.find(name) : json.end();
        return found != json.end() && found->is_string() ? found->get<std::string>() : "";
    };
    const auto seconds = [&](const char* name, std::chrono::seconds otherwise) {
        const auto found = json.is_object() ? json.find(name) : json.end();
        return found != json.end() && found->is_number_integer()
                   ? std::chrono::seconds(found->get<long long>())
                   : otherwise;
    };
    grant.deviceCode = text("device_code");
    grant.userCode = text("user_code");
    // Microsoft's endpoint says verification_url, as Google's once did.
    grant.verificationUri =
        text("verification_uri").empty() ? text("verification_url") : text("verification_uri");
    grant.verificationUriComplete = text("verification_uri_complete");
    grant.interval = std::max(seconds("interval", grant.interval), std::chrono::seconds(1));
    grant.expiresIn = seconds("expires_in", grant.expiresIn);
    if (answer.status != 200 || grant.deviceCode.empty() || grant.userCode.empty() ||
        grant.verificationUri.empty()) {
        const auto read = readTokenAnswer(answer, nowSeconds());
        grant.message = read.message.empty() ? "the provider's device grant did not start (HTTP " +
                                                   std::to_string(answer.status) + ")"
                                             : read.message;
        return grant;
    }
    grant.started = true;
    return grant;
}

TokenAnswer pollDeviceGrant(const Provider& provider, const Client& client,
                            const std::string& deviceCode, std::chrono::milliseconds timeout) {
    FormFields fields{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                      {"device_code", deviceCode}};
    addClient(fields, client);
    return readTokenAnswer(postForm(provider.tokenEndpoint, fields, timeout), nowSeconds());
}

std::string randomUrlText(std::size_t bytes) {
    startSodium();
    std::string random(bytes, '\0');
    randombytes_buf(random.data(), random.size());
    return base64Url(reinterpret_cast<const unsigned char*>(random.data()), random.size());
}

std::string challengeOf(const std::string& verifier) {
    startSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    return base64Url(digest, sizeof digest);
}

Pkce newPkce() {
    Pkce pkce;
    pkce.verifier = randomUrlText(48);  // 64 characters, within RFC 7636's 43 to 128
    pkce.challenge = challengeOf(pkce.verifier);
    return pkce;
}

std::string authorizationUrl(const Provider& provider, const Client& client,
                             const std::string& redirectUri, const std::string& state,
                             const Pkce& pkce) {
    // prompt=consent: a refresh token comes only with a consent given now at some
    // providers.
    const FormFields query{{"client_id", client.id},
                           {"response_type", "code"},
                           {"redirect_uri", redirectUri},
                           {"scope", provider.scope},
                           {"state", state},
                           {"code_challenge", pkce.challenge},
                           {"code_challenge_method", "S256"},
                           {"prompt", "consent"},
                           {"access_type", "offline"}};
    const char joiner = provider.authorizationEndpoint.find('?') == std::string::npos ? '?' : '&';
    return provider.authorizationEndpoint + joiner + formEncode(query);
}

std::optional<Redirect> readRedirect(std::string_view address) {
    while (!address.empty() &&
           (address.back() == '\r' || address.back() == '\n' || address.back() == ' '))
        address.remove_suffix(1);
    while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
    const auto question = address.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    auto query = address.substr(question + 1);
    query = query.substr(0, query.find('#'));
    Redirect redirect;
    std::string description;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        const auto name = pair.substr(0, equals);
        const auto value =
            equals == std::string_view::npos ? "" : urlDecode(pair.substr(equals + 1));
        if (name == "code") redirect.code = value;
        if (name == "state") redirect.state = value;
        if (name == "error") redirect.error = value;
        if (name == "error_description") description = value;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (!redirect.error.empty() && !description.empty()) redirect.error += ": " + description;
    if (redirect.code.empty() && redirect.error.empty()) return std::nullopt;
    return redirect;
}

TokenAnswer exchangeCode(const Provider& provider, const Client& client, const std::string& code,
                         const std::string& redirectUri, const Pkce& pkce,
                         std::chrono::milliseconds timeout) {
    FormFields fields{{"grant_type", "authorization_code"},
                      {"code", code},
                      {"redirect_uri", redirectUri},
                      {"code_verifier", pkce.verifier}};
    addClient(fields, client);
    return readTokenAnswer(postForm(provider.tokenEndpoint, fields, timeout), nowSeconds());
}

}  // namespace postwick::oauth
