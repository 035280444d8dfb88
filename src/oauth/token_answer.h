// What a token endpoint's answer means for the account: tokens, or a failure a user can
// act on.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "http_request.h"

namespace postwick::oauth {

enum class TokenOutcome {
    ok,
    consentNeeded,  // invalid_grant, or no usable store: postwick --authorize again
    unreachable,    // no answer in time, or the provider's own failure (5xx)
    clockWrong,     // this machine's clock is far from the provider's
    refused,        // any other error answer (invalid_client, a bad registration)
    wrongPassword,  // the local password does not open the store
    pending,        // the device grant: the user has not finished yet
    slowDown,       // the device grant: poll less often
};

struct TokenAnswer {
    TokenOutcome outcome = TokenOutcome::refused;
    std::string message;  // for a user, with what to do
    std::string accessToken;
    std::string refreshToken;  // empty: the provider kept the old one
    std::chrono::seconds expiresIn{0};
};

// The skew beyond which tokens are taken for wrong because the clock is.
inline constexpr std::chrono::minutes clockTolerance{5};

// Reads the answer; `now` is this machine's clock when it came.
TokenAnswer readTokenAnswer(const HttpAnswer& answer, std::time_t now);

const char* outcomeName(TokenOutcome outcome);

}  // namespace postwick::oauth
