#include "token_answer.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace postwick::oauth {

namespace {

std::string textField(const nlohmann::json& json, const char* name) {
    const auto found = json.find(name);
    return found != json.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

TokenAnswer readTokenAnswer(const HttpAnswer& answer, std::time_t now) {
    TokenAnswer read;
    if (!answer.reached) {
        read.outcome = TokenOutcome::unreachable;
        read.message = "the provider cannot be reached: " + answer.failure;
        return read;
    }
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    const std::string error = json.is_object() ? textField(json, "error") : "";
    const std::string description = json.is_object() ? textField(json, "error_description") : "";
    const auto skew = answer.date ? std::chrono::seconds(std::llabs(*answer.date - now))
                                  : std::chrono::seconds(0);
    // A clock far off makes a good grant look expired or not yet valid; saying so is
    // more use than the provider's own words.
    if (skew > clockTolerance && (answer.status != 200 || error == "invalid_grant")) {
        read.outcome = TokenOutcome::clockWrong;
        read.message = "this machine's clock is " + std::to_string(skew.count()) +
                       " s away from the provider's: set it right";
        return read;
    }
    if (answer.status == 200 && json.is_object() && !textField(json, "access_token").empty()) {
        read.outcome = TokenOutcome::ok;
        read.accessToken = textField(json, "access_token");
        read.refreshToken = textField(json, "refresh_token");
        const auto expires = json.find("expires_in");
        if (expires != json.end() && expires->is_number_integer())
            read.expiresIn = std::chrono::seconds(expires->get<long long>());
        else if (expires != json.end() && expires->is_string())
            read.expiresIn = std::chrono::seconds(std::atoll(expires->get<std::string>().c_str()));
        else
            read.expiresIn = std::chrono::hours(1);
        return read;
    }
    const std::string said = error.empty()         ? "HTTP " + std::to_string(answer.status)
                             : description.empty() ? error
                                                   : error + ": " + description;
    if (error == "invalid_grant" || error == "access_denied" || error == "expired_token") {
        read.outcome = TokenOutcome::consentNeeded;
        read.message = "consent was withdrawn, denied or has expired (" + said + ")";
    } else if (error == "authorization_pending") {
        read.outcome = TokenOutcome::pending;
    } else if (error == "slow_down") {
        read.outcome = TokenOutcome::slowDown;
    } else if (answer.status >= 500 || (error.empty() && answer.status != 400 &&
                                        answer.status != 401 && answer.status != 403)) {
        read.outcome = TokenOutcome::unreachable;
        read.message = "the provider failed to answer (" + said + ")";
    } else {
        read.outcome = TokenOutcome::refused;
        read.message = "the provider refused the request (" + said + ")";
    }
    return read;
}

const char* outcomeName(TokenOutcome outcome) {
    switch (outcome) {
        case TokenOutcome::ok:
            return "ok";
        case TokenOutcome::consentNeeded:
            return "consent needed";
        case TokenOutcome::unreachable:
            return "provider unreachable";
        case TokenOutcome::clockWrong:
            return "clock wrong";
        case TokenOutcome::refused:
            return "refused";
        case TokenOutcome::wrongPassword:
            return "wrong local password";
        case TokenOutcome::pending:
            return "pending";
        case TokenOutcome::slowDown:
            return "slow down";
    }
    return "?";
}

}  // namespace postwick::oauth
