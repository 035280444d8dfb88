#include "accounts/accounts_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "accounts/account_directory.h"
#include "scratch_dir.h"

namespace postwick::accounts {
namespace {

// One line per rule; the comments say which line shows what.
constexpr std::string_view accounts =
    "\n"                  // empty line
    "oscar@x\n"           // no tab, equal to a sender address
    "short\tpop.short\n"  // one tab: no POP3 server field
    "Alice\tPOP.Example.com\tSMTP.Example.COM\tAlice@Example.com\n"
    "alice\tpop.second\tsmtp.second\talice@second\n"       // same user: the first line wins
    "bob \tpop.bob-blank\tsmtp.bob-blank\t bob@blank\n"    // blanks belong to their field
    "carol\tpop.carol\tsmtp.carol\n"                       // two tabs: no SMTP server field
    "dave\t\t\tdave@empty\n"                               // empty server fields
    "dave\tpop.dave-later\tsmtp.dave-later\tdave@empty\n"  // never reached for dave
    "erin\tpop.erin\tsmtp.erin\terin@x\tErin Smith\n"      // a fourth tab ends the address
    "\tpop.nameless\tsmtp.nameless\tnameless@x\n"          // empty user name
    "nosender\tpop.ns\tsmtp.ns\t\n"                        // empty sender address
    "oscar\tpop.oscar\tsmtp.oscar\toscar@x\n"
    "\xC4rne\tpop.bytes\tSMTP.\xC4\tx\xC4@x\n"  // non-ASCII bytes have no case
    "frank\tpop.frank:1110\tSMTP.frank:2525\tfrank@x\n"
    "gina\t[::1]:1110\t[2001:DB8::1]:2525\tgina@x\n"
    "hank\tpop.hank:0\tsmtp.hank:99999\thank@x\n"         // ports that cannot be
    "short\tpop.short-full\tsmtp.short-full\tshort@x\n"   // behind the one-tab line
    "carol\tpop.carol-full\tsmtp.carol-full\tcarol@x\n";  // behind the two-tab line

class AccountsFileTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::filesystem::path file = dir.write("accounts.txt", accounts);
};

struct Case {
    std::string_view key;
    std::string_view server;
};

TEST_F(AccountsFileTest, IsPOP) {
    const Case cases[] = {
        {"alice", "POP.Example.com"},  // any case finds it, the field's own case stays
        {"ALICE", "POP.Example.com"},
        {"bob ", "pop.bob-blank"},
        {"bob", ""},
        {"carol", "pop.carol"},       // needs no SMTP server field
        {"short", "pop.short-full"},  // the one-tab line is passed over
        {"oscar", "pop.oscar"},       // behind the empty and the tabless line
        {"dave", ""},                 // the empty field decides
        {"", "pop.nameless"},
        {"erin", "pop.erin"},
        {"\xC4rne", "pop.bytes"},
        {"\xE4rne", ""},
        {"alice\r\n", ""},
        {"zed", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPOP(file, c.key), c.server) << '"' << c.key << '"';
    }
}

TEST_F(AccountsFileTest, IsSMTP) {
    const Case cases[] = {
        {"alice@example.com", "smtp.example.com"},  // the server comes back lowercased
        {"ALICE@EXAMPLE.COM", "smtp.example.com"},
        {"alice@second", "smtp.second"},
        {" bob@blank", "smtp.bob-blank"},
        {"bob@blank", ""},
        {"oscar@x", "smtp.oscar"},  // the tabless line of the same text is passed over
        {"", "smtp.ns"},            // and so is the empty line
        {"smtp.carol", ""},         // a line without a sender address field has none
        {"dave@empty", ""},
        {"erin@x", "smtp.erin"},  // the fifth field is not part of the address
        {"ERIN@X", "smtp.erin"},
        {"erin@x\tErin Smith", ""},
        {"x\xC4@x", "smtp.\xC4"},
        {"x\xE4@x", ""},
        {"nobody@x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSMTP(file, c.key), c.server) << '"' << c.key << '"';
    }
}

TEST_F(AccountsFileTest, IsSMTP_ENC) {
    const Case cases[] = {
        {"YWxpY2U=\r\n", "smtp.example.com"},  // "alice"
        {"QUxJQ0U=\r\n", "smtp.example.com"},  // "ALICE"
        {"YWxpY2U=\n", "smtp.example.com"},
        {"YWxpY2U=", "smtp.example.com"},
        {" \tYWxpY2U= \r\n", "smtp.example.com"},
        {"Ym9iIA==\r\n", "smtp.bob-blank"},   // "bob "
        {"Ym9i\r\n", ""},                     // "bob"
        {"Y2Fyb2w=\r\n", "smtp.carol-full"},  // "carol": the two-tab line is passed over
        {"ZGF2ZQ==\r\n", ""},                 // "dave"
        {"\r\n", "smtp.nameless"},            // the empty name
        {"YWxpY2U\r\n", ""},                  // padding missing
        {"YWxp Y2U=\r\n", ""},
        {"YWxpY2U=YWxpY2U=\r\n", ""},
        {"not base64!\r\n", ""},
        {"c2hvcnQ=\r\n", "smtp.short-full"},  // "short"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSMTP_ENC(file, c.key), c.server) << '"' << c.key << '"';
    }
}

TEST_F(AccountsFileTest, DirectoryParsesTheServerField) {
    const AccountsFile directory(file);
    using Found = std::optional<ServerAddress>;
    EXPECT_EQ(directory.popServer("alice"), (Found{{"POP.Example.com", 110}}));
    EXPECT_EQ(directory.popServer("frank"), (Found{{"pop.frank", 1110}}));
    EXPECT_EQ(directory.popServer("gina"), (Found{{"::1", 1110}}));
    EXPECT_EQ(directory.smtpServerForSender("alice@example.com"),
              (Found{{"smtp.example.com", 25}}));
    EXPECT_EQ(directory.smtpServerForSender("gina@x"), (Found{{"2001:db8::1", 2525}}));
    // A sender's lookup names the account whose line it is, as the file writes it.
    EXPECT_EQ(directory.smtpServerForSender("alice@example.com").account, "Alice");
    EXPECT_EQ(directory.smtpServerForSender("gina@x").account, "gina");
    EXPECT_EQ(directory.smtpServerForLogin("ZnJhbms=\r\n"), (Found{{"smtp.frank", 2525}}));
    EXPECT_EQ(directory.smtpServerForUser("Frank"), (Found{{"smtp.frank", 2525}}));
    EXPECT_EQ(directory.smtpServerForUser("alice"), (Found{{"smtp.example.com", 25}}));

    // Nothing found, an empty field and a field that does not parse all give no server.
    EXPECT_EQ(directory.popServer("zed"), std::nullopt);
    EXPECT_EQ(directory.popServer("dave"), std::nullopt);
    EXPECT_EQ(directory.popServer("hank"), std::nullopt);
    EXPECT_EQ(directory.smtpServerForSender("hank@x"), std::nullopt);
    EXPECT_EQ(directory.smtpServerForLogin("ZGF2ZQ==\r\n"), std::nullopt);
    EXPECT_EQ(directory.smtpServerForUser("carol"), (Found{{"smtp.carol-full", 25}}));
    EXPECT_EQ(directory.smtpServerForUser("YWxpY2U="), std::nullopt);  // a plain name, not Base64
}

TEST(AccountsFileLines, AnyLineEndAnyEditor) {
    const std::string_view lines[] = {
        "first\tpop.first\tsmtp.first\tfirst@x",
        "second\tpop.second\tsmtp.second\tsecond@x",
        "third\tpop.third\tsmtp.third\tthird@x",
    };
    ScratchDir dir;
    for (const std::string_view end : {"\n", "\r\n", "\r"}) {
        for (const bool lastEnded : {true, false}) {
            SCOPED_TRACE(::testing::PrintToString(std::string(end)) +
                         (lastEnded ? "" : ", last unended"));
            std::string text = std::string(lines[0]) + std::string(end) + std::string(end);
            text += std::string(lines[1]) + std::string(end) + std::string(lines[2]);
            if (lastEnded) text += end;
            const auto file = dir.write("accounts.txt", text);
            for (const auto* name : {"first", "second", "third"}) {
                const std::string n(name);
                EXPECT_EQ(IsPOP(file, n), "pop." + n);
                EXPECT_EQ(IsSMTP(file, n + "@x"), "smtp." + n);
            }
            EXPECT_EQ(IsSMTP_ENC(file, "dGhpcmQ=\r\n"), "smtp.third");
        }
    }
}

TEST(AccountsFileLines, ByteOrderMarkBeforeTheFirstAccount) {
    ScratchDir dir;
    const auto file = dir.write("accounts.txt",
                                "\xEF\xBB\xBF"
                                "alice\tpop.a\tsmtp.a\talice@x\r\n"
                                "\xEF\xBB\xBF"
                                "bob\tpop.b\tsmtp.b\tbob@x\r\n");
    EXPECT_EQ(IsPOP(file, "alice"), "pop.a");
    EXPECT_EQ(IsSMTP_ENC(file, "YWxpY2U=\r\n"), "smtp.a");
    EXPECT_EQ(IsPOP(file, "bob"), "");  // later in the file the bytes are the name's own
    EXPECT_EQ(IsPOP(file,
                    "\xEF\xBB\xBF"
                    "bob"),
              "pop.b");
}

TEST(AccountsFileLines, TlsFormsReachTheRelaysAndABadSchemeIsReported) {
    ScratchDir dir;
    const auto file =
        dir.write("accounts.txt",
                  "ann\tpop3s://Pop.Example.net\tsmtp+starttls://SMTP.example.net\tann@x\n"
                  "bob\timaps://pop.example.net\tsmtps://smtp.example.net:4650\tbob@x\n");
    std::vector<std::string> problems;
    const AccountsFile directory(file, [&](std::string_view p) { problems.emplace_back(p); });
    EXPECT_EQ(directory.popServer("ann"),
              (ServerAddress{"Pop.Example.net", 995, Security::implicitTls}));
    EXPECT_EQ(directory.smtpServerForSender("ann@x"),
              (ServerAddress{"smtp.example.net", 587, Security::startTls}));
    EXPECT_EQ(directory.smtpServerForUser("bob"),
              (ServerAddress{"smtp.example.net", 4650, Security::implicitTls}));
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(directory.popServer("bob"), std::nullopt);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("imaps://pop.example.net"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0], file.string() +
                               " line 2: the server field 'imaps://pop.example.net' has a scheme "
                               "that POP3 does not take (pop3s:// or pop3+starttls://)");
}

// The fifth field: the IMAP server, beside lines of four fields as they always were.
TEST(AccountsFileLines, FifthFieldIsTheImapServer) {
    ScratchDir dir;
    const auto file = dir.write(
        "accounts.txt",
        "ann\tpop.ann\tsmtp.ann\tann@x\n"                   // four fields: no IMAP
        "ann\tpop.ann2\tsmtp.ann2\tann@y\tImap.Ann:1143\n"  // found behind it
        "bob\tpop.bob\tsmtp.bob\tbob@x\t\n"                 // empty: decides, finds none
        "bob\tpop.bob2\tsmtp.bob2\tbob@y\timap.bob2\n"      // never reached
        "cy\t\t\tcy@x\timaps://imap.cy\tlater fields\n"     // ends at its tab
        "dee\tpop.dee\tsmtp.dee\tdee@x\timap+starttls://[2001:db8::3]\n"
        "eve\tpop.eve\tsmtp.eve\teve@x\t[::1]:1993\n"
        "fay\tpop.fay\tsmtp.fay\tfay@x\tpop3s://imap.fay\n");  // another protocol's scheme
    std::vector<std::string> problems;
    const AccountsFile directory(file, [&](std::string_view p) { problems.emplace_back(p); });
    using Found = std::optional<ServerAddress>;
    const struct {
        std::string_view user;
        Found expected;
    } cases[] = {
        {"ANN", ServerAddress{"Imap.Ann", 1143}},
        {"bob", std::nullopt},
        {"cy", ServerAddress{"imap.cy", 993, Security::implicitTls}},
        {"dee", ServerAddress{"2001:db8::3", 143, Security::startTls}},
        {"eve", ServerAddress{"::1", 1993}},
        {"zed", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(directory.imapServer(c.user), c.expected) << c.user;
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(directory.imapServer("fay"), std::nullopt);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("IMAP does not take"), std::string::npos) << problems[0];

    // The other lookups read the lines as before; the sender ends at the fourth tab.
    EXPECT_EQ(directory.popServer("ann"), (Found{{"pop.ann", 110}}));
    EXPECT_EQ(directory.smtpServerForSender("ann@y"), (Found{{"smtp.ann2", 25}}));
    EXPECT_EQ(directory.smtpServerForSender("bob@x"), (Found{{"smtp.bob", 25}}));
    EXPECT_EQ(directory.smtpServerForSender("cy@x\timaps://imap.cy"), std::nullopt);
}

TEST(AccountsFileLines, AnEditCountsFromTheNextLookup) {
    ScratchDir dir;
    const auto file = dir.write("accounts.txt", "alice\tpop.one\tsmtp.one\talice@x\n");
    const AccountsFile directory(file);
    EXPECT_EQ(IsPOP(file, "alice"), "pop.one");
    EXPECT_EQ(directory.smtpServerForSender("alice@x"), (ServerAddress{"smtp.one", 25}));
    dir.write("accounts.txt",
              "bob\tpop.bob\tsmtp.bob\tbob@x\nalice\tpop.two\tsmtp.two:2525\talice@x\n");
    EXPECT_EQ(IsPOP(file, "alice"), "pop.two");
    EXPECT_EQ(directory.smtpServerForSender("alice@x"), (ServerAddress{"smtp.two", 2525}));
    std::filesystem::remove(file);
    EXPECT_EQ(IsPOP(file, "alice"), "");
    EXPECT_EQ(directory.smtpServerForSender("alice@x"), std::nullopt);
}

// Every way a file can fail to be read: each lookup finds nothing and nothing throws.
void expectNothingFound(const std::filesystem::path& file) {
    EXPECT_EQ(IsPOP(file, "alice"), "");
    EXPECT_EQ(IsSMTP(file, "alice@x"), "");
    EXPECT_EQ(IsSMTP_ENC(file, "YWxpY2U=\r\n"), "");
    EXPECT_EQ(smtpServerOfUser(file, "alice"), "");
    const AccountsFile directory(file);
    EXPECT_EQ(directory.popServer("alice"), std::nullopt);
    EXPECT_EQ(directory.smtpServerForSender("alice@x"), std::nullopt);
    EXPECT_EQ(directory.smtpServerForLogin("YWxpY2U=\r\n"), std::nullopt);
    EXPECT_EQ(directory.smtpServerForUser("alice"), std::nullopt);
}

constexpr std::string_view aliceLine = "alice\tpop.a\tsmtp.a\talice@x\n";

TEST(AccountsFileUnreadable, Missing) {
    ScratchDir dir;
    expectNothingFound(dir.path() / "accounts.txt");
}

TEST(AccountsFileUnreadable, DirectoryOfThatName) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.path() / "accounts.txt");
    expectNothingFound(dir.path() / "accounts.txt");
}

TEST(AccountsFileUnreadable, SymlinkLoop) {
    ScratchDir dir;
    const auto file = dir.path() / "accounts.txt";
    std::filesystem::create_symlink("accounts.txt", file);  // ELOOP, even for root
    expectNothingFound(file);
}

TEST(AccountsFileUnreadable, FifoIsNotWaitedOn) {
    ScratchDir dir;
    const auto file = dir.path() / "accounts.txt";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    expectNothingFound(file);  // opening it would wait for a writer for ever
}

TEST(AccountsFileUnreadable, NoReadPermission) {
    ScratchDir dir;
    const auto file = dir.write("accounts.txt", aliceLine);
    ASSERT_EQ(IsPOP(file, "alice"), "pop.a");
    std::filesystem::permissions(file, std::filesystem::perms::none);
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
        GTEST_SKIP() << "this user reads files without permission";
    }
    expectNothingFound(file);
}

}  // namespace
}  // namespace postwick::accounts
