#include "sasl_dialogue.h"

#include <iterator>

#include "accounts/base64.h"
#include "relay/line_reader.h"
#include "relay/sasl_plain.h"

namespace postwick::relay {
namespace {

constexpr SaslMechanism mechanisms[] = {SaslMechanism::plain, SaslMechanism::login,
                                        SaslMechanism::xoauth2, SaslMechanism::oauthBearer};
static_assert(std::size(mechanisms) == saslMechanismNames.size());

// XOAUTH2: "user=" name ^A "auth=Bearer " token ^A ^A; the name is the first field.
std::string xoauth2User(std::string_view message) {
    constexpr std::string_view key = "user=";
    if (!message.starts_with(key)) return {};
    message.remove_prefix(key.size());
    return std::string(message.substr(0, message.find('\x01')));
}

// OAUTHBEARER (RFC 7628): the GS2 header "n,a=name," or "y,a=name,", its name with ","
// and "=" written as "=2C" and "=3D" (RFC 5801).
std::string gs2AuthorisationIdentity(std::string_view message) {
    const auto flagEnd = message.find(',');
    if (flagEnd == std::string_view::npos) return {};
    message.remove_prefix(flagEnd + 1);
    if (!message.starts_with("a=")) return {};
    message.remove_prefix(2);
    message = message.substr(0, message.find_first_of(",\x01"));
    std::string name;
    for (std::size_t at = 0; at < message.size(); ++at) {
        if (message[at] == '=' && message.substr(at + 1, 2) == "2C") {
            name += ',';
            at += 2;
        } else if (message[at] == '=' && message.substr(at + 1, 2) == "3D") {
            name += '=';
            at += 2;
        } else {
            name += message[at];
        }
    }
    return name;
}

}  // namespace

std::string bearerResponse(SaslMechanism mechanism, std::string_view user, std::string_view token) {
    std::string message;
    if (mechanism == SaslMechanism::xoauth2) {
        message.append("user=")
            .append(user)
            .append(
                "\x01"
                "auth=Bearer ")
            .append(token);
    } else {
        // RFC 7628: the GS2 header with the user, "," and "=" escaped (RFC 5801).
        message = "n,a=";
        for (const char c : user) {
            if (c == ',') {
                message += "=2C";
            } else if (c == '=') {
                message += "=3D";
            } else {
                message += c;
            }
        }
        message
            .append(
                ",\x01"
                "auth=Bearer ")
            .append(token);
    }
    message.append("\x01\x01");
    return accounts::Base64Encode(message);
}

std::optional<SaslMechanism> saslMechanism(std::string_view name) {
    for (std::size_t i = 0; i < saslMechanismNames.size(); ++i)
        if (equalsNoCase(name, saslMechanismNames[i])) return mechanisms[i];
    return std::nullopt;
}

std::string_view saslMechanismName(SaslMechanism mechanism) {
    for (std::size_t i = 0; i < saslMechanismNames.size(); ++i)
        if (mechanisms[i] == mechanism) return saslMechanismNames[i];
    return {};
}

SaslDialogue::Step SaslDialogue::start(std::optional<std::string_view> initial) {
    if (initial) return take(*initial, true);
    return prompt(login_.mechanism == SaslMechanism::login ? userNameChallenge
                                                           : std::string_view());
}

SaslDialogue::Step SaslDialogue::prompt(std::string_view challenge) {
    challenge_ = challenge;
    return Step::prompt;
}

SaslDialogue::Step SaslDialogue::take(std::string_view response, bool initial) {
    if (response == "*" && (!initial || rules_.cancelInitial)) return Step::cancelled;
    // "=" is the empty initial response (RFC 4954, RFC 5034, RFC 4959).
    if (response == "=" && (initial || rules_.emptyMarkerInAnswers)) response = {};

    if (carriesToken(login_.mechanism)) {
        const auto message = accounts::base64Decode(response);
        if (!message) return Step::malformed;
        login_.identity = login_.mechanism == SaslMechanism::xoauth2
                              ? xoauth2User(*message)
                              : gs2AuthorisationIdentity(*message);
        login_.responses.emplace_back(response);
        return login_.identity.empty() ? Step::noUser : Step::done;
    }

    if (login_.mechanism == SaslMechanism::plain) {
        auto message = decodePlain(response);
        if (!message || (rules_.plainNeedsIdentity && message->identity.empty()))
            return Step::malformed;
        login_.identity = std::move(message->identity);
        login_.password = std::move(message->password);
        login_.responses.emplace_back(response);
        return Step::done;
    }

    if (login_.responses.empty()) {
        // LOGIN's first answer: the user name.
        if (rules_.decodeLoginName) {
            auto name = accounts::base64Decode(response);
            if (!name) return Step::malformed;
            login_.identity = std::move(*name);
        }
        login_.responses.emplace_back(response);
        if (rules_.loginAsksPassword) return prompt(passwordChallenge);
        return Step::done;
    }
    auto password = accounts::base64Decode(response);
    if (!password) return Step::malformed;
    login_.password = std::move(*password);
    login_.responses.emplace_back(response);
    return Step::done;
}

}  // namespace postwick::relay
