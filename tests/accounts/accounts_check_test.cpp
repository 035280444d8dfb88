// The check of an accounts file: each line as the lookups read it, and why one is passed
// over.
#include "accounts/accounts_check.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace postwick::accounts {
namespace {

TEST(AccountsCheck, eachLineIsReportedAsTheLookupsReadIt) {
    const struct {
        const char* line;
        const char* report;
    } cases[] = {
        {"ann\tpop.example.net\tsmtp.example.net\tann@example.net",
         "line 1: account ann\n"
         "  POP3 server: pop.example.net port 110, plain, no TLS\n"
         "  SMTP server: smtp.example.net port 25, plain, no TLS\n"
         "  sender: ann@example.net\n"},
        {"bob\tpop3s://[2001:db8::110]\tsmtp+starttls://mail.example.org:2525\tbob@example.org",
         "line 1: account bob\n"
         "  POP3 server: [2001:db8::110] port 995, TLS from the first byte\n"
         "  SMTP server: mail.example.org port 2525, STARTTLS before anything else\n"
         "  sender: bob@example.org\n"},
        {"cat\tpop.example.com\tsmtps://smtp.example.com\tcat@example.com\timaps://"
         "imap.example.com",
         "line 1: account cat\n"
         "  POP3 server: pop.example.com port 110, plain, no TLS\n"
         "  SMTP server: smtp.example.com port 465, TLS from the first byte\n"
         "  IMAP server: imap.example.com port 993, TLS from the first byte\n"
         "  sender: cat@example.com\n"},
        {"dee\tpop.example.com\tsmtp.example.com\tdee@example.com\t\tnote\t",
         "line 1: account dee\n"
         "  POP3 server: pop.example.com port 110, plain, no TLS\n"
         "  SMTP server: smtp.example.com port 25, plain, no TLS\n"
         "  sender: dee@example.com\n"
         "  field 6: note\n"
         "  field 7: \n"},
        {"eve\tpop.example.com\tsmtp.example.com\teve@example.com\tpop3s://imap.example.com",
         "line 1: account eve\n  passed over: the IMAP server 'pop3s://imap.example.com' has an "
         "unknown scheme (imaps:// or imap+starttls://)\n"},
        {"", "line 1: passed over: no tab (an empty line)\n"},
        {"ann pop.example.net smtp.example.net", "line 1: passed over: no tab\n"},
        {"ann\tpop.example.net",
         "line 1: account ann\n  passed over: too few fields: 2 of 4 (user name, POP3 server, "
         "SMTP server, sender address)\n"},
        {"ann\tpop.example.net\tsmtp.example.net",
         "line 1: account ann\n  passed over: too few fields: 3 of 4 (user name, POP3 server, "
         "SMTP server, sender address)\n"},
        {"\tpop.example.net\tsmtp.example.net\tx@example.net",
         "line 1: passed over: an empty user name\n"},
        {"ann\tpop3://pop.example.net\timap://smtp.example.net\tann@example.net",
         "line 1: account ann\n  passed over: the SMTP server 'imap://smtp.example.net' has an "
         "unknown scheme (smtps:// or smtp+starttls://)\n"},
        {"ann\tsmtps://pop.example.net\tsmtp.example.net\tann@example.net",
         "line 1: account ann\n  passed over: the POP3 server 'smtps://pop.example.net' has an "
         "unknown scheme (pop3s:// or pop3+starttls://)\n"},
        {"ann\tpop.example.net:65536\tsmtp.example.net\tann@example.net",
         "line 1: account ann\n  passed over: the POP3 server 'pop.example.net:65536' has a port "
         "out of range (1 to 65535)\n"},
        {"ann\tpop.example.net\tsmtps://[2001:db8::25]:0\tann@example.net",
         "line 1: account ann\n  passed over: the SMTP server 'smtps://[2001:db8::25]:0' has a "
         "port out of range (1 to 65535)\n"},
        {"ann\tpop.example.net:11O\tsmtp.example.net\tann@example.net",
         "line 1: account ann\n  passed over: the POP3 server 'pop.example.net:11O' names no "
         "host and port\n"},
        {"ann\t\tsmtp.example.net\tann@example.net",
         "line 1: account ann\n  passed over: the POP3 server field is empty\n"},
        {"ann\tpop.example.net\tsmtp.example.net\t",
         "line 1: account ann\n  passed over: an empty sender address\n"},
    };
    for (const auto& c : cases) {
        const auto checked = checkAccountLine(c.line, 1);
        EXPECT_EQ(describeCheckedLine(checked), c.report) << c.line;
        EXPECT_EQ(checked.passedOver.empty(),
                  std::string(c.report).find("passed over") == std::string::npos);
    }
}

TEST(AccountsCheck, aFileIsCheckedLineByLineWhateverItsLineEnds) {
    ScratchDir dir;
    const auto file = dir.write("accounts.txt",
                                "\xEF\xBB\xBF"
                                "ann\tpop.example.net\tsmtp.example.net\tann@example.net\r\n"
                                "no tab here\r"
                                "bob\tpop.example.org\tsmtp.example.org\tbob@example.org");
    const auto checked = checkAccountsFile(file);
    ASSERT_TRUE(checked.readable);
    ASSERT_EQ(checked.lines.size(), 3u);
    EXPECT_EQ(checked.lines[0].account, "ann");  // the byte-order mark is no part of it
    EXPECT_EQ(checked.lines[0].passedOver, "");
    EXPECT_EQ(checked.lines[1].number, 2u);
    EXPECT_EQ(checked.lines[1].passedOver, "no tab");
    EXPECT_EQ(checked.lines[2].sender, "bob@example.org");

    const auto missing = checkAccountsFile(dir.path() / "none.txt");
    EXPECT_FALSE(missing.readable);
    EXPECT_EQ(missing.problem, "it is not there");
    EXPECT_FALSE(checkAccountsFile(dir.path()).readable);
}

}  // namespace
}  // namespace postwick::accounts
