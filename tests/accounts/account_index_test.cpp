#include "accounts/account_index.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/accounts_file.h"

namespace postwick::accounts {
namespace {

std::string accountLine(int n, std::string_view server) {
    const auto name = "user" + std::to_string(n);
    return name + "\tpop." + std::string(server) + "\tsmtp." + std::string(server) + "\t" + name +
           "@example.net\n";
}

TEST(AccountIndex, ManyAccountsEachFoundByItsFirstLine) {
    // Every name twice, the second time in capitals: the table must keep the first line
    // however the keys collide or fill it.
    std::string text;
    constexpr int accounts = 20000;
    for (int n = 0; n < accounts; ++n) text += accountLine(n, "first" + std::to_string(n));
    for (int n = 0; n < accounts; ++n) {
        std::string line = accountLine(n, "second");
        for (std::size_t i = 0; i < 4; ++i) line[i] = char(line[i] - 'a' + 'A');  // USER
        text += line;
    }
    const AccountIndex index(std::move(text));
    EXPECT_EQ(index.accountLines(), 2u * accounts);
    for (int n = 0; n < accounts; n += 7) {
        const auto name = "User" + std::to_string(n);
        const auto server = "first" + std::to_string(n);
        ASSERT_EQ(IsPOP(index, name), "pop." + server);
        ASSERT_EQ(smtpServerOfUser(index, name), "smtp." + server);
        ASSERT_EQ(IsSMTP(index, "USER" + std::to_string(n) + "@EXAMPLE.NET"), "smtp." + server);
    }
    EXPECT_EQ(IsPOP(index, "user" + std::to_string(accounts)), "");
    EXPECT_EQ(IsPOP(index, "user"), "");
}

// IMAP names key only the lines that have the fifth field; the sender key ends before it.
TEST(AccountIndex, ImapUsersAndSendersOfFiveFieldLines) {
    std::string text;
    constexpr int accounts = 5000;
    for (int n = 0; n < accounts; ++n) {
        const auto name = "user" + std::to_string(n);
        // Odd users first appear without an IMAP server; their later line has one.
        if (n % 2 == 1) text += name + "\tpop.a\tsmtp.a\t" + name + "@a.example\n";
        text += name + "\tpop.b\tsmtp.b\t" + name + "@b.example\timap" + std::to_string(n) +
                ".example\tlater\n";
    }
    const AccountIndex index(std::move(text));
    for (int n = 0; n < accounts; n += 3) {
        SCOPED_TRACE(n);
        const auto name = "USER" + std::to_string(n);
        ASSERT_EQ(imapServerOfUser(index, name), "imap" + std::to_string(n) + ".example");
        ASSERT_EQ(IsPOP(index, name), n % 2 == 1 ? "pop.a" : "pop.b");
        ASSERT_EQ(IsSMTP(index, "user" + std::to_string(n) + "@b.example"), "smtp.b");
    }
    EXPECT_EQ(IsSMTP(index, "user0@b.example\timap0.example"), "");
    EXPECT_EQ(imapServerOfUser(index, "user" + std::to_string(accounts)), "");
    EXPECT_EQ(imapServerOfUser(AccountIndex("ann\tpop\tsmtp\tann@x\n"), "ann"), "");
}

TEST(AccountIndex, AHundredThousandAccountsInFortyMebibytes) {
    std::string text;
    constexpr int accounts = 100000;
    for (int n = 0; n < accounts; ++n) text += accountLine(n, "example.net:1110");
    const AccountIndex index(std::move(text));
    EXPECT_EQ(IsPOP(index, "user99999"), "pop.example.net:1110");
    EXPECT_LE(index.bytes(), 40u << 20) << index.bytes();
}

}  // namespace
}  // namespace postwick::accounts
