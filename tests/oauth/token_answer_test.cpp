#include "oauth/token_answer.h"

#include <gtest/gtest.h>

namespace postwick::oauth {
namespace {

TEST(TokenAnswer, EachKindOfAnswerIsItsOwnOutcome) {
    const std::time_t now = 1'800'000'000;
    struct Case {
        bool reached;
        long status;
        const char* body;
        std::optional<std::time_t> date;
        TokenOutcome outcome;
    };
    const Case cases[] = {
        {true, 200, R"({"access_token":"a","refresh_token":"r","expires_in":3600})", now,
         TokenOutcome::ok},
        {true, 400, R"({"error":"invalid_grant","error_description":"grant revoked"})", now,
         TokenOutcome::consentNeeded},
        {true, 400, R"({"error":"access_denied"})", std::nullopt, TokenOutcome::consentNeeded},
        {true, 400, R"({"error":"authorization_pending"})", now, TokenOutcome::pending},
        {true, 400, R"({"error":"slow_down"})", now, TokenOutcome::slowDown},
        {true, 401, R"({"error":"invalid_client"})", now, TokenOutcome::refused},
        {true, 503, "<html>maintenance</html>", now, TokenOutcome::unreachable},
        // Not the provider's answer at all.
        {true, 200, "<html>a captive portal</html>", now, TokenOutcome::unreachable},
        {false, 0, "", std::nullopt, TokenOutcome::unreachable},
        // A grant that looks expired to a clock an hour off.
        {true, 400, R"({"error":"invalid_grant"})", now + 3600, TokenOutcome::clockWrong},
        {true, 400, R"({"error":"invalid_grant"})", now - 3600, TokenOutcome::clockWrong},
        // Within the tolerance, the provider's word stands.
        {true, 400, R"({"error":"invalid_grant"})", now + 200, TokenOutcome::consentNeeded},
    };
    for (const auto& c : cases) {
        HttpAnswer http;
        http.reached = c.reached;
        http.failure = "Connection refused";
        http.status = c.status;
        http.body = c.body;
        http.date = c.date;
        const auto read = readTokenAnswer(http, now);
        EXPECT_EQ(read.outcome, c.outcome) << c.status << ' ' << c.body << ": " << read.message;
        if (c.outcome != TokenOutcome::ok && c.outcome != TokenOutcome::pending &&
            c.outcome != TokenOutcome::slowDown) {
            EXPECT_FALSE(read.message.empty()) << c.body;
        }
    }
}

TEST(TokenAnswer, TokensAndLifetime) {
    HttpAnswer http{true, "", 200,
                    R"({"access_token":"at","refresh_token":"rt","expires_in":"90"})",
                    std::nullopt};
    const auto read = readTokenAnswer(http, 0);
    EXPECT_EQ(read.accessToken, "at");
    EXPECT_EQ(read.refreshToken, "rt");
    EXPECT_EQ(read.expiresIn, std::chrono::seconds(90));
}

}  // namespace
}  // namespace postwick::oauth
