#include "oauth/consent.h"

#include <gtest/gtest.h>

namespace postwick::oauth {
namespace {

TEST(Pkce, ChallengeOfRfc7636sExampleAndFreshVerifiers) {
    EXPECT_EQ(challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto one = newPkce(), two = newPkce();
    EXPECT_NE(one.verifier, two.verifier);
    EXPECT_EQ(one.challenge, challengeOf(one.verifier));
    EXPECT_GE(one.verifier.size(), 43u);
    EXPECT_LE(one.verifier.size(), 128u);
    EXPECT_EQ(one.verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
}

TEST(Redirect, CodeStateOrErrorFromTheAddressOrTheRequestTarget) {
    struct Case {
        const char* address;
        bool read;
        const char* code;
        const char* state;
        const char* error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5000/callback?code=abc&state=s1", true, "abc", "s1", ""},
        {"/callback?state=s%2B1&code=a%2Fb+c\r\n", true, "a/b c", "s+1", ""},
        {"  http://127.0.0.1:5000/callback?code=abc&state=s1#frag  ", true, "abc", "s1", ""},
        {"/callback?error=access_denied&error_description=the+user+said+no&state=s", true, "", "s",
         "access_denied: the user said no"},
        {"/callback?state=s1", false, "", "", ""},
        {"/favicon.ico", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto redirect = readRedirect(c.address);
        ASSERT_EQ(redirect.has_value(), c.read) << c.address;
        if (!redirect) continue;
        EXPECT_EQ(redirect->code, c.code) << c.address;
        EXPECT_EQ(redirect->state, c.state) << c.address;
        EXPECT_EQ(redirect->error, c.error) << c.address;
    }
}

TEST(AuthorizationUrl, CarriesTheChallengeStateAndRedirectEncoded) {
    Provider provider{"issuer", "https://login.example.test/auth?tenant=x", "", "", "openid mail",
                      true};
    const Pkce pkce{"verifier", "chal-lenge_"};
    const auto url = authorizationUrl(provider, Client{"mail relay", ""},
                                      "http://127.0.0.1:5000/callback", "st", pkce);
    EXPECT_TRUE(url.starts_with("https://login.example.test/auth?tenant=x&client_id=mail%20relay&"))
        << url;
    for (const char* part :
         {"&response_type=code&", "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&",
          "&scope=openid%20mail&", "&state=st&", "&code_challenge=chal-lenge_&",
          "&code_challenge_method=S256"})
        EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;
    EXPECT_EQ(url.find("verifier"), std::string::npos);
}

TEST(Providers, ReadyEntriesAndMetadata) {
    const auto microsoft = builtInProvider("microsoft");
    ASSERT_TRUE(microsoft);
    EXPECT_TRUE(microsoft->deviceGrantForMail);
    EXPECT_NE(microsoft->scope.find("offline_access"), std::string::npos);
    EXPECT_NE(microsoft->scope.find("IMAP.AccessAsUser.All"), std::string::npos);
    const auto google = builtInProvider("google");
    ASSERT_TRUE(google);
    EXPECT_FALSE(google->deviceGrantForMail);
    EXPECT_EQ(google->scope, "https://mail.google.com/");
    EXPECT_FALSE(builtInProvider("issuer"));

    const auto read = providerFromMetadata(
        "https://id.example.test/",
        R"({"issuer":"https://id.example.test","authorization_endpoint":"https://id.example.test/a",
            "token_endpoint":"https://id.example.test/t"})",
        "mail");
    EXPECT_EQ(read.tokenEndpoint, "https://id.example.test/t");
    EXPECT_EQ(read.deviceEndpoint, "");
    EXPECT_EQ(read.scope, "mail");
    for (const char* bad : {"", "[]", "<html>", R"({"authorization_endpoint":"https://a"})",
                            R"({"token_endpoint":7})"})
        EXPECT_THROW(providerFromMetadata("https://id.example.test", bad, "mail"),
                     std::runtime_error)
            << bad;
    EXPECT_EQ(openIdMetadataUrl("https://id.example.test/"),
              "https://id.example.test/.well-known/openid-configuration");
    EXPECT_EQ(oauthMetadataUrl("https://id.example.test"),
              "https://id.example.test/.well-known/oauth-authorization-server");
    EXPECT_EQ(oauthMetadataUrl("https://id.example.test/tenant/1/"),
              "https://id.example.test/.well-known/oauth-authorization-server/tenant/1");
    EXPECT_EQ(openIdMetadataUrl("https://id.example.test/tenant/1"),
              "https://id.example.test/tenant/1/.well-known/openid-configuration");
}

}  // namespace
}  // namespace postwick::oauth
