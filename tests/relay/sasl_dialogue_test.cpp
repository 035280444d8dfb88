// The one SASL exchange of the three protocols, under each set of rules they keep.
#include "relay/sasl_dialogue.h"

#include <gtest/gtest.h>

#include "accounts/base64.h"

#include <optional>
#include <string>
#include <vector>

namespace postwick::relay {
namespace {

using Step = SaslDialogue::Step;

constexpr SaslRules strict{};
constexpr SaslRules lenient{.cancelInitial = true,
                            .emptyMarkerInAnswers = true,
                            .plainNeedsIdentity = true,
                            .loginAsksPassword = true,
                            .decodeLoginName = true};

// Base64 of "\0ann\0secret", of "ann\0\0secret" (no authentication identity), "ann", "secret".
const std::string plainAnn = "AGFubgBzZWNyZXQ=";
const std::string plainNoIdentity = "YW5uAABzZWNyZXQ=";
const std::string ann = "YW5u";
const std::string secret = "c2VjcmV0";

TEST(SaslDialogue, loginAsksForTheNameThenThePasswordWhereTheRulesSaySo) {
    SaslDialogue dialogue(SaslMechanism::login, lenient);
    ASSERT_EQ(dialogue.start(std::nullopt), Step::prompt);
    EXPECT_EQ(dialogue.challenge(), "VXNlcm5hbWU6");
    ASSERT_EQ(dialogue.answer(ann), Step::prompt);
    EXPECT_EQ(dialogue.challenge(), "UGFzc3dvcmQ6");
    ASSERT_EQ(dialogue.answer(secret), Step::done);
    EXPECT_EQ(dialogue.login().identity, "ann");
    EXPECT_EQ(dialogue.login().password, "secret");
    EXPECT_EQ(dialogue.login().responses, (std::vector<std::string>{ann, secret}));

    // Where the server asks for the password, the name is all.
    SaslDialogue short_(SaslMechanism::login, strict);
    ASSERT_EQ(short_.start(std::string_view(ann)), Step::done);
    EXPECT_FALSE(short_.login().password);
    EXPECT_EQ(short_.login().responses, std::vector<std::string>{ann});
}

// One response at each place, under both sets of rules: what the step comes to.
TEST(SaslDialogue, cancelEmptyAndMalformedResponsesFollowTheRules) {
    struct Case {
        const char* what;
        SaslMechanism mechanism;
        bool initial;  // the response came with the command, not after a prompt
        std::string response;
        Step underStrict;
        Step underLenient;
    };
    const Case cases[] = {
        {"a star after the prompt", SaslMechanism::plain, false, "*", Step::cancelled,
         Step::cancelled},
        {"a star as initial response", SaslMechanism::plain, true, "*", Step::malformed,
         Step::cancelled},
        // "=" is no bytes: LOGIN's name of no bytes is still a name.
        {"= as initial response", SaslMechanism::login, true, "=", Step::done, Step::prompt},
        {"= after the prompt", SaslMechanism::plain, false, "=", Step::malformed, Step::malformed},
        {"PLAIN without an identity", SaslMechanism::plain, true, plainNoIdentity, Step::done,
         Step::malformed},
        {"a LOGIN name that is not Base64", SaslMechanism::login, true, "not base64", Step::done,
         Step::malformed},
        {"a whole PLAIN message", SaslMechanism::plain, false, plainAnn, Step::done, Step::done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool isLenient : {false, true}) {
            SaslDialogue dialogue(c.mechanism, isLenient ? lenient : strict);
            Step step = Step::prompt;
            if (c.initial) {
                step = dialogue.start(std::string_view(c.response));
            } else {
                ASSERT_EQ(dialogue.start(std::nullopt), Step::prompt);
                step = dialogue.answer(c.response);
            }
            EXPECT_EQ(step, isLenient ? c.underLenient : c.underStrict)
                << (isLenient ? "lenient" : "strict");
        }
    }
}

TEST(SaslDialogue, mechanismsAreFoundByNameInAnyCaseAndUnknownOnesAreNot) {
    EXPECT_EQ(saslMechanism("plain"), SaslMechanism::plain);
    EXPECT_EQ(saslMechanism("Login"), SaslMechanism::login);
    EXPECT_FALSE(saslMechanism("CRAM-MD5"));
    EXPECT_FALSE(saslMechanism(""));
    for (const auto name : saslMechanismNames)
        EXPECT_EQ(saslMechanismName(*saslMechanism(name)), name);
}

// Who a token's exchange names, and that the token is never taken for a password.
TEST(SaslDialogue, aTokensExchangeNamesItsUser) {
    struct Case {
        const char* what;
        SaslMechanism mechanism;
        std::string message;  // before Base64
        Step step;
        std::string user;
    };
    const Case cases[] = {
        {"XOAUTH2", SaslMechanism::xoauth2,
         "user=ann@example.com\x01"
         "auth=Bearer ya29\x01\x01",
         Step::done, "ann@example.com"},
        {"XOAUTH2 without a user", SaslMechanism::xoauth2, "auth=Bearer ya29\x01\x01", Step::noUser,
         ""},
        {"XOAUTH2 with an empty user", SaslMechanism::xoauth2,
         "user=\x01"
         "auth=Bearer ya29\x01\x01",
         Step::noUser, ""},
        {"OAUTHBEARER", SaslMechanism::oauthBearer,
         "n,a=ann@example.com,\x01host=mail\x01"
         "auth=Bearer ya29\x01\x01",
         Step::done, "ann@example.com"},
        {"OAUTHBEARER with escapes, channel binding flag y", SaslMechanism::oauthBearer,
         "y,a=ann=2Cdoe=3Dx,\x01"
         "auth=Bearer ya29\x01\x01",
         Step::done, "ann,doe=x"},
        {"OAUTHBEARER without an authorisation identity", SaslMechanism::oauthBearer,
         "n,,\x01"
         "auth=Bearer ya29\x01\x01",
         Step::noUser, ""},
        {"an empty response", SaslMechanism::oauthBearer, "", Step::noUser, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string response = accounts::Base64Encode(c.message);
        for (const bool initial : {true, false}) {
            SaslDialogue dialogue(c.mechanism, strict);
            Step step = Step::prompt;
            if (initial) {
                step = dialogue.start(std::string_view(response));
            } else {
                ASSERT_EQ(dialogue.start(std::nullopt), Step::prompt);
                EXPECT_EQ(dialogue.challenge(), "");
                step = dialogue.answer(response);
            }
            EXPECT_EQ(step, c.step);
            EXPECT_EQ(dialogue.login().identity, c.user);
            EXPECT_FALSE(dialogue.login().password);
            if (step == Step::done) {
                EXPECT_EQ(dialogue.login().responses[0], response);
            }
        }
    }
    SaslDialogue notBase64(SaslMechanism::xoauth2, strict);
    EXPECT_EQ(notBase64.start(std::string_view("user=ann")), Step::malformed);
    EXPECT_EQ(saslMechanism("xoauth2"), SaslMechanism::xoauth2);
    EXPECT_EQ(saslMechanismName(SaslMechanism::oauthBearer), "OAUTHBEARER");
}

TEST(SaslDialogue, theResponsesForAHeldTokenAreTheMechanismsOwn) {
    struct Case {
        SaslMechanism mechanism;
        std::string user;
        std::string message;
    };
    // A user name that starts with a hex digit, after the ^A, and one with what GS2 escapes.
    const Case cases[] = {
        {SaslMechanism::xoauth2, "ann", std::string("user=ann\x01") + "auth=Bearer tok\x01\x01"},
        {SaslMechanism::oauthBearer, "ann",
         std::string("n,a=ann,\x01") + "auth=Bearer tok\x01\x01"},
        {SaslMechanism::oauthBearer, "a,b=c",
         std::string("n,a=a=2Cb=3Dc,\x01") + "auth=Bearer tok\x01\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        const auto sent = bearerResponse(c.mechanism, c.user, "tok");
        EXPECT_EQ(accounts::base64Decode(sent), c.message);
        // What a server reads of it is the user it was made for.
        SaslDialogue dialogue(c.mechanism, strict);
        ASSERT_EQ(dialogue.start(sent), Step::done);
        EXPECT_EQ(dialogue.login().identity, c.user);
    }
}

}  // namespace
}  // namespace postwick::relay
