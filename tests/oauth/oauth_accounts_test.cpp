#include "oauth/oauth_accounts.h"

#include <gtest/gtest.h>

#include "accounts/scratch_dir.h"

namespace postwick::oauth {
namespace {

TEST(OAuthAccounts, LinesAndTheirMistakes) {
    struct Case {
        const char* line;
        const char* problem;  // empty: read
    };
    const Case cases[] = {
        {"alice\tmicrosoft\tid-1", ""},
        {"alice\tgoogle\tid-1\tsecret", ""},
        {"alice\tissuer\tid-1\t\thttps://login.example.test\topenid offline_access", ""},
        {"alice\tmicrosoft", "write account, provider and client id"},
        {"alice\tyahoo\tid-1", "'yahoo' is not a provider"},
        {"alice\tmicrosoft\t", "the client id is empty"},
        {"al ice\tmicrosoft\tid-1", "the account name is empty or holds a blank"},
        {"alice\tissuer\tid-1", "needs the issuer's address"},
        {"alice\tissuer\tid-1\t\tlogin.example.test\tmail", "needs the issuer's address"},
        {"alice\tissuer\tid-1\t\thttps://login.example.test", "needs the scope"},
        {"alice\tmicrosoft\tid\t\t\t\textra", "more than six fields"},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto account = parseOAuthLine(c.line, problem);
        if (*c.problem == '\0') {
            EXPECT_TRUE(account) << c.line << ": " << problem;
        } else {
            EXPECT_FALSE(account) << c.line;
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.line << ": " << problem;
        }
    }
}

TEST(OAuthAccounts, FileNamesEachBadLineAndKeepsTheGoodOnes) {
    accounts::ScratchDir dir;
    const auto file = dir.write("oauth.txt",
                                "# account\tprovider\tclient id\r\n"
                                "\r\n"
                                "alice\tmicrosoft\tid-a\r\n"
                                "bob\tnowhere\tid-b\r\n"
                                "ALICE\tgoogle\tid-c\r\n"
                                "carol\tgoogle\tid-d\tsecret-d");
    const auto read = readOAuthAccounts(file);
    EXPECT_TRUE(read.present);
    ASSERT_EQ(read.accounts.size(), 2u);
    EXPECT_EQ(read.accounts[0].line, 3u);
    EXPECT_EQ(read.find("Alice")->clientId, "id-a");
    EXPECT_EQ(read.find("carol")->clientSecret, "secret-d");
    EXPECT_EQ(read.find("bob"), nullptr);
    ASSERT_EQ(read.problems.size(), 2u);
    EXPECT_EQ(read.problems[0],
              file.string() + ":4: 'nowhere' is not a provider: write microsoft, google or issuer");
    EXPECT_EQ(read.problems[1], file.string() + ":5: ALICE is named again; the first line counts");

    EXPECT_FALSE(readOAuthAccounts(dir.path() / "none.txt").present);
}

}  // namespace
}  // namespace postwick::oauth
