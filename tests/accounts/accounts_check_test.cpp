// The check of an accounts file: each line, per protocol, as the lookups read it; which
// lines are notes, and why one that looks like an account is passed over.
#include "accounts/accounts_check.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace postwick::accounts {
namespace {

constexpr const char* noImap = "  IMAP server: none, no fifth field\n";

TEST(AccountsCheck, eachLineIsReportedPerProtocolAsTheLookupsReadIt) {
    const struct {
        const char* line;
        std::string report;
    } cases[] = {
        {"ann\tpop.example.net\tsmtp.example.net\tann@example.net",
         std::string("line 1: account ann\n"
                     "  POP3 server: pop.example.net port 110, plain, no TLS\n"
                     "  SMTP server: smtp.example.net port 25, plain, no TLS\n") +
             noImap + "  sender: ann@example.net\n"},
        {"bob\tpop3s://[2001:db8::110]\tsmtp+starttls://mail.example.org:2525\tbob@example.org",
         std::string("line 1: account bob\n"
                     "  POP3 server: [2001:db8::110] port 995, TLS from the first byte\n"
                     "  SMTP server: mail.example.org port 2525, STARTTLS before anything else\n") +
             noImap + "  sender: bob@example.org\n"},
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
         "  IMAP server: none, the field is empty\n"
         "  sender: dee@example.com\n"
         "  field 6: note\n"
         "  field 7: \n"},
        // A field the relay cannot use leaves the account's other protocols as they are;
        // the reason is the one the relay gives at the lookup.
        {"eve\tpop.example.com\tsmtp.example.com\teve@example.com\tpop3s://imap.example.com",
         "line 1: account eve\n"
         "  POP3 server: pop.example.com port 110, plain, no TLS\n"
         "  SMTP server: smtp.example.com port 25, plain, no TLS\n"
         "  IMAP server: none, the server field 'pop3s://imap.example.com' has a scheme that "
         "IMAP does not take (imaps:// or imap+starttls://)\n"
         "  sender: eve@example.com\n"},
        {"fay\tPOP\t\tfay@example.net", std::string("line 1: account fay\n"
                                                    "  POP3 server: POP port 110, plain, no TLS\n"
                                                    "  SMTP server: none, the field is empty\n") +
                                            noImap + "  sender: fay@example.net\n"},
        {"fay\tpop.example.net\tsmtp.example.net",
         std::string("line 1: account fay\n"
                     "  POP3 server: pop.example.net port 110, plain, no TLS\n"
                     "  SMTP server: none, the line has 3 of the 4 fields (user name, POP3 "
                     "server, SMTP server, sender address)\n") +
             noImap},
        {"ann\t:99999\tsmtp.example.net\tann@example.net",
         std::string("line 1: account ann\n"
                     "  POP3 server: none, the server field ':99999' names no host and port\n"
                     "  SMTP server: smtp.example.net port 25, plain, no TLS\n") +
             noImap + "  sender: ann@example.net\n"},
        {"ann\tpop.example.net\tsmtps://[2001:db8::25]:0\tann@example.net",
         std::string("line 1: account ann\n"
                     "  POP3 server: pop.example.net port 110, plain, no TLS\n"
                     "  SMTP server: none, the server field 'smtps://[2001:db8::25]:0' names no "
                     "host and port\n") +
             noImap + "  sender: ann@example.net\n"},
        // SMTP fields are looked up lowercased.
        {"ann\tsmtps://pop.example.net\tSMTP.Example.NET\tann@example.net",
         std::string("line 1: account ann\n"
                     "  POP3 server: none, the server field 'smtps://pop.example.net' has a "
                     "scheme that POP3 does not take (pop3s:// or pop3+starttls://)\n"
                     "  SMTP server: smtp.example.net port 25, plain, no TLS\n") +
             noImap + "  sender: ann@example.net\n"},
        // No client logs in with an empty name; MAIL FROM still finds the line.
        {"\tpop.example.net\tsmtp.example.net\tx@example.net",
         "line 1: account without a user name\n"
         "  POP3 server: none, the user name is empty\n"
         "  SMTP server: smtp.example.net port 25, plain, no TLS, for MAIL FROM only\n"
         "  IMAP server: none, no fifth field\n"
         "  sender: x@example.net\n"},
        {"ann\tpop.example.net\tsmtp.example.net\t",
         std::string("line 1: account ann\n"
                     "  POP3 server: pop.example.net port 110, plain, no TLS\n"
                     "  SMTP server: smtp.example.net port 25, plain, no TLS\n") +
             noImap + "  sender: none (MAIL FROM:<> finds this line)\n"},

        // Notes.
        {"", "line 1: empty\n"},
        {"A line without a tab is never an account.", "line 1: note, no tab\n"},
        {"    user name, POP3 server, SMTP server, sender address", "line 1: note, no tab\n"},

        // Lines that look like accounts but that no lookup uses.
        {"ann pop.example.net smtp.example.net ann@example.net",
         "line 1: passed over: it uses spaces where tabs must separate the fields\n"},
        {"ann  pop3s://pop.example.net   smtp.example.net",
         "line 1: passed over: it uses spaces where tabs must separate the fields\n"},
        {"ann\tpop.example.net smtp.example.net ann@example.net",
         std::string("line 1: account ann\n"
                     "  POP3 server: none, the line has 2 of the 4 fields (user name, POP3 "
                     "server, SMTP server, sender address)\n"
                     "  SMTP server: none, the line has 2 of the 4 fields (user name, POP3 "
                     "server, SMTP server, sender address)\n") +
             noImap + "  passed over: it uses spaces where tabs must separate the fields\n"},
        {"ann\tpop.example.net",
         std::string("line 1: account ann\n"
                     "  POP3 server: none, the line has 2 of the 4 fields (user name, POP3 "
                     "server, SMTP server, sender address)\n"
                     "  SMTP server: none, the line has 2 of the 4 fields (user name, POP3 "
                     "server, SMTP server, sender address)\n") +
             noImap + "  passed over: no lookup finds a server in it\n"},
        {"ann\t\t\tann@example.net",
         std::string("line 1: account ann\n"
                     "  POP3 server: none, the field is empty\n"
                     "  SMTP server: none, the field is empty\n") +
             noImap + "  sender: ann@example.net\n  passed over: no lookup finds a server in it\n"},
    };
    for (const auto& c : cases) {
        const auto checked = checkAccountLine(c.line, 1);
        EXPECT_EQ(describeCheckedLine(checked), c.report) << c.line;
        EXPECT_EQ(checked.passedOver.empty(), c.report.find("passed over") == std::string::npos)
            << c.line;
    }
}

// The first line that matches decides, for each lookup on its own: a later line of the
// same name is not used, even where the first one's field is empty.
TEST(AccountsCheck, aLineThatAnEarlierOneAnswersForIsToldSo) {
    ScratchDir dir;
    const auto file =
        dir.write("accounts.txt",
                  "ann\tpop.example.net\t\tann@example.net\n"
                  "ANN\tpop.example.org\tsmtp.example.org\tann@example.org\n"
                  "ann\tpop.example.com\tsmtp.example.com\tann@example.org\n"
                  "bob\tpop.example.net\tsmtp.example.net\tbob@example.net\n"
                  "bob\tpop.example.com\tsmtp.example.com\tbob@example.net\timap.example.com\n"
                  "\tpop.example.net\tsmtp.example.net\tx@example.net\n"
                  "\tpop.example.net\tsmtp.example.net\ty@example.net\n");
    const auto checked = checkAccountsFile(file);
    ASSERT_EQ(checked.lines.size(), 7u);
    EXPECT_EQ(describeCheckedLine(checked.lines[1]),
              "line 2: account ANN\n"
              "  POP3 server: none, line 1 comes first for ANN\n"
              "  SMTP server: smtp.example.org port 25, plain, no TLS, for MAIL FROM only (line 1 "
              "comes first for the login ANN)\n"
              "  IMAP server: none, no fifth field\n"
              "  sender: ann@example.org\n");
    EXPECT_EQ(checked.lines[1].passedOver, "");
    EXPECT_EQ(describeCheckedLine(checked.lines[2]),
              "line 3: account ann\n"
              "  POP3 server: none, line 1 comes first for ann\n"
              "  SMTP server: none, line 1 comes first for the login ann, line 2 for the sender "
              "ann@example.org\n"
              "  IMAP server: none, no fifth field\n"
              "  sender: ann@example.org\n"
              "  passed over: no lookup finds a server in it\n");
    // The IMAP lookup passes over lines without a fifth field.
    EXPECT_EQ(describeCheckedLine(checked.lines[4]),
              "line 5: account bob\n"
              "  POP3 server: none, line 4 comes first for bob\n"
              "  SMTP server: none, line 4 comes first for the login bob and for the sender "
              "bob@example.net\n"
              "  IMAP server: imap.example.com port 143, plain, no TLS\n"
              "  sender: bob@example.net\n");
    // No login reaches a line without a user name, whichever comes first.
    EXPECT_EQ(describeCheckedLine(checked.lines[6]),
              "line 7: account without a user name\n"
              "  POP3 server: none, the user name is empty\n"
              "  SMTP server: smtp.example.net port 25, plain, no TLS, for MAIL FROM only\n"
              "  IMAP server: none, no fifth field\n"
              "  sender: y@example.net\n");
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
    EXPECT_EQ(describeCheckedLine(checked.lines[1]), "line 2: note, no tab\n");
    EXPECT_EQ(checked.lines[2].sender, "bob@example.org");

    const auto missing = checkAccountsFile(dir.path() / "none.txt");
    EXPECT_FALSE(missing.readable);
    EXPECT_EQ(missing.problem, "it is not there");
    EXPECT_FALSE(checkAccountsFile(dir.path()).readable);
}

}  // namespace
}  // namespace postwick::accounts
