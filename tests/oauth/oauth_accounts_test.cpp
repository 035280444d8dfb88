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

TEST(OAuthAccounts, DeviceLinesNameTheAddressesThatMaySendWithoutLogin) {
    accounts::ScratchDir dir;
    const auto file = dir.write("oauth.txt",
                                "scanner\tmicrosoft\tid-s\n"
                                "scanner\tdevices\t192.0.2.7 10.1.0.0/16,2001:db8:5::/48\n"
                                "copier\tdevices\t::ffff:198.51.100.0/120\n"
                                "copier\tgoogle\tid-c\n"
                                "alice\tmicrosoft\tid-a\n"
                                "ghost\tdevices\t192.0.2.9\n"
                                "bad\tmicrosoft\tid-b\n"
                                "bad\tdevices\t10.0.0.1/8\n"
                                "bad\tdevices\t\n"
                                "bad\tdevices\t192.0.2.300\n");
    const auto read = readOAuthAccounts(file);
    ASSERT_EQ(read.accounts.size(), 4u);
    ASSERT_EQ(read.problems.size(), 4u);
    EXPECT_EQ(read.problems[0],
              file.string() + ":6: ghost has devices but no line of its own (provider, client id)");
    EXPECT_NE(read.problems[1].find(":8: '10.0.0.1/8' "), std::string::npos) << read.problems[1];
    EXPECT_NE(read.problems[2].find(":9: name the devices' addresses"), std::string::npos)
        << read.problems[2];
    EXPECT_NE(read.problems[3].find(":10: '192.0.2.300' "), std::string::npos) << read.problems[3];

    const auto& scanner = *read.find("scanner");
    const auto& copier = *read.find("copier");
    const auto& alice = *read.find("alice");
    EXPECT_EQ(scanner.clientId, "id-s");
    EXPECT_TRUE(scanner.servesDevices());
    EXPECT_FALSE(alice.servesDevices());
    EXPECT_FALSE(read.find("bad")->servesDevices());  // its bad lines gave it no address
    struct Case {
        const OAuthAccount& account;
        const char* client;
        bool allowed;
    };
    const Case cases[] = {
        {scanner, "192.0.2.7", true},
        {scanner, "::ffff:192.0.2.7", true},  // an IPv4 client on a dual-stack socket
        {scanner, "::FFFF:192.0.2.7", true},
        {scanner, "192.0.2.6", false},
        {scanner, "192.0.2.70", false},
        {scanner, "10.1.255.3", true},
        {scanner, "10.2.0.1", false},
        {scanner, "2001:db8:5:ffff::1", true},
        {scanner, "[2001:db8:5::9]", true},
        {scanner, "2001:db8:6::1", false},
        {scanner, "::c000:207", false},  // the same bits, but not an IPv4 client
        {scanner, "64:ff9b::c000:207", false},
        {scanner, "", false},
        {scanner, "scanner.lan", false},
        {scanner, "192.0.2.7:25", false},
        {copier, "198.51.100.20", true},  // a mapped range in the file is an IPv4 range
        {copier, "::ffff:198.51.100.255", true},
        {copier, "198.51.101.1", false},
        {alice, "192.0.2.7", false},
        {alice, "::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.account.allowsDevice(c.client), c.allowed)
            << c.account.account << " from " << c.client;
}

}  // namespace
}  // namespace postwick::oauth
