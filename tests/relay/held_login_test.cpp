// The relays' side of a held login: the local password is taken here and goes only to the
// held logins, the server gets the token by the mechanism it offers, and its error
// challenge and refusal never reach the client as they came.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/base64.h"
#include "conversation_script.h"
#include "fake_pair.h"
#include "oauth_messages.h"
#include "relay/imap_relay.h"
#include "relay/pop3_relay.h"
#include "relay/smtp_relay.h"
#include "route/held_logins.h"

namespace postwick::relay {
namespace {

using testing::client;
using testing::connected;
using testing::expect;
using testing::FakePair;
using testing::Script;
using testing::server;

// ann's login is held; bob's is not.
class Directory final : public accounts::AccountDirectory {
  public:
    accounts::ServerLookup popServer(std::string_view user) const override { return of(user, 110); }
    accounts::ServerLookup imapServer(std::string_view user) const override {
        return of(user, 143);
    }
    accounts::ServerLookup smtpServerForUser(std::string_view user) const override {
        return of(user, 587);
    }
    accounts::ServerLookup smtpServerForLogin(std::string_view line) const override {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        const auto user = accounts::base64Decode(line);
        return user ? of(*user, 587) : std::nullopt;
    }
    accounts::ServerLookup smtpServerForSender(std::string_view address) const override {
        if (address != "ann@example.org") return std::nullopt;
        auto found = of("ann", 25);
        found.account = "ann";
        return found;
    }

  private:
    static accounts::ServerLookup of(std::string_view user, std::uint16_t port) {
        if (user != "ann" && user != "bob") return std::nullopt;
        return accounts::ServerAddress{"mail.example", port};
    }
};

class Held final : public route::HeldLogins {
  public:
    std::string password = "local";
    bool noToken = false;            // consent withdrawn: the password is right, no token comes
    bool answerLater = false;        // the answer waits for answer(), as off the loop
    std::vector<std::string> asked;  // "check|token account password", in order
    std::function<void()> pending;

    bool holds(std::string_view account) const override { return account == "ann"; }
    void accessToken(const std::string& account, std::string localPassword,
                     std::function<void(route::HeldToken)> done) override {
        ask("token", account, localPassword, std::move(done));
    }
    void checkPassword(const std::string& account, std::string localPassword,
                       std::function<void(route::HeldToken)> done) override {
        ask("check", account, localPassword, std::move(done));
    }
    void answer() { std::exchange(pending, nullptr)(); }
    bool servesDevice(std::string_view account, std::string_view address) const override {
        return account == "ann" && address == "192.0.2.7";
    }
    void deviceToken(const std::string& account,
                     std::function<void(route::HeldToken)> done) override {
        ask("device", account, password, std::move(done));
    }

  private:
    void ask(const std::string& what, const std::string& account, const std::string& given,
             std::function<void(route::HeldToken)> done) {
        asked.push_back(what + " " + account + " " + given);
        route::HeldToken token;
        if (given != password) {
            token.outcome = route::HeldToken::Outcome::wrongPassword;
        } else if (noToken && what == "token") {
            token.problem = "ann: consent was withdrawn; run postwick --authorize ann";
        } else {
            token = {route::HeldToken::Outcome::token, what == "check" ? "" : "tok", {}};
        }
        pending = [done, token] { done(token); };
        if (!answerLater) answer();
    }
};

const std::string annXoauth2 = testing::xoauth2("ann", "tok");
const std::string annBearer =
    accounts::Base64Encode(std::string("n,a=ann,\x01") + "auth=Bearer tok\x01\x01");
const std::string plainAnn = accounts::Base64Encode(std::string("\0ann\0local", 10));

struct Case {
    const char* name;
    Script script;
    std::vector<std::string> asked;  // of the held logins, in order
    int dials;                       // the outside link brought up
    std::size_t connects;
    std::vector<std::string> logins = {};  // as counted, where the case tells
    std::string clientAddress = "192.0.2.7";
};

template <typename Relay>
void playCases(Held& held, const std::vector<Case>& cases) {
    const Directory directory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& split : testing::allSplits(c.script)) {
            held.asked.clear();
            FakePair pair;
            pair.clientAddress = c.clientAddress;
            testing::play([&](FakePair& p) { return std::make_unique<Relay>(p, directory, &held); },
                          c.script, split, pair);
            EXPECT_EQ(held.asked, c.asked);
            EXPECT_EQ(pair.dials, c.dials);
            EXPECT_EQ(pair.connects.size(), c.connects);
            if (!c.logins.empty()) EXPECT_EQ(pair.logins, c.logins);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

const std::string popGreet = "+OK 250\r\n";
const std::string popPass = "+OK send PASS\r\n";
const std::string popNoToken =
    "-ERR [SYS/TEMP] The mail server cannot be logged in to just now, try again later\r\n";

TEST(HeldLogin, pop3) {
    Held held;
    playCases<Pop3Relay>(
        held, {{"USER and PASS: the token by XOAUTH2, what was sent behind PASS after it",
                {client("USER ann\r\n"), expect(popGreet + popPass, ""),
                 client("PASS local\r\nSTAT\r\n"), connected(), server("+OK Dovecot ready.\r\n"),
                 server("+OK\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\n.\r\n"), server("+ \r\n"),
                 server("+OK Logged in.\r\n"),
                 expect(popGreet + popPass + "+OK Logged in.\r\n",
                        "CAPA\r\nAUTH XOAUTH2\r\n" + annXoauth2 + "\r\nSTAT\r\n")},
                {"check ann local", "token ann local"},
                1,
                1},
               {"AUTH PLAIN to a server with OAUTHBEARER alone, which refuses the token",
                {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(), server("+OK hi\r\n"),
                 server("+OK\r\nSASL OAUTHBEARER\r\n.\r\n"), server("+ \r\n"),
                 server("+ " + testing::errorChallenge + "\r\n"), server("-ERR [AUTH] Invalid\r\n"),
                 expect(popGreet + popNoToken,
                        "CAPA\r\nAUTH OAUTHBEARER\r\n" + annBearer + "\r\n\r\n", true)},
                {"check ann local", "token ann local"},
                1,
                1},
               {"a wrong password is answered as a server would, and the next login goes on",
                {client("USER ann\r\nPASS wrong\r\n"),
                 expect(popGreet + popPass + "-ERR [AUTH] Authentication failed\r\n", ""),
                 client("AUTH PLAIN " + plainAnn + "\r\n"), connected(), server("+OK hi\r\n"),
                 server("+OK\r\nSASL XOAUTH2\r\n.\r\n"), server("+ \r\n"), server("+OK in\r\n"),
                 expect(popGreet + popPass + "-ERR [AUTH] Authentication failed\r\n+OK in\r\n",
                        "CAPA\r\nAUTH XOAUTH2\r\n" + annXoauth2 + "\r\n")},
                {"check ann wrong", "check ann local", "token ann local"},
                1,
                1,
                {"refused ann: wrong local password", "routed ann: +OK in"}},
               {"a server that takes no token gets none",
                {client("USER ann\r\nPASS local\r\n"), connected(), server("+OK hi\r\n"),
                 server("+OK\r\nSASL PLAIN\r\n.\r\n"),
                 expect(popGreet + popPass + popNoToken, "CAPA\r\n", true)},
                {"check ann local", "token ann local"},
                1,
                1},
               {"a token of the client's own goes to the server as ever",
                {client("AUTH XOAUTH2 " + annXoauth2 + "\r\n"), connected(), server("+OK hi\r\n"),
                 server("+OK\r\nSASL XOAUTH2\r\n.\r\n"), server("+OK in\r\n"),
                 expect(popGreet + "+OK in\r\n", "CAPA\r\nAUTH XOAUTH2 " + annXoauth2 + "\r\n")},
                {},
                1,
                1},
               {"an account not held is replayed as ever, its password with it",
                {client("USER bob\r\nPASS pw\r\n"), connected(), server("+OK hi\r\n"),
                 expect(popGreet, "USER bob\r\nPASS pw\r\n")},
                {},
                1,
                1}});
    held.noToken = true;
    playCases<Pop3Relay>(
        held,
        {{"no token: the temporary failure, and no server",
          {client("USER ann\r\nPASS local\r\n"), expect(popGreet + popPass + popNoToken, "", true)},
          {"check ann local", "token ann local"},
          1,
          0,
          {"temporary ann: ann: consent was withdrawn; run postwick "
           "--authorize ann"}}});
}

const std::string imapGreet =
    "* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID AUTH=PLAIN AUTH=LOGIN AUTH=XOAUTH2 "
    "AUTH=OAUTHBEARER] gateway.example ready\r\n";
const std::string imapNoToken =
    "a1 NO [UNAVAILABLE] The mail server cannot be logged in to just now, try again later\r\n"
    "* BYE The mail server cannot be logged in to just now, try again later\r\n";

TEST(HeldLogin, imap) {
    Held held;
    playCases<ImapRelay>(
        held,
        {{"LOGIN: the token under the client's tag, SASL-IR where offered",
          {client("a1 LOGIN ann local\r\na2 NOOP\r\n"), connected(), server("* OK ready\r\n"),
           server("* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER\r\nP2 OK done\r\n"),
           server("* CAPABILITY IMAP4rev1 IDLE\r\na1 OK Logged in\r\n"),
           expect(imapGreet + "* CAPABILITY IMAP4rev1 IDLE\r\na1 OK Logged in\r\n",
                  "P2 CAPABILITY\r\na1 AUTHENTICATE XOAUTH2 " + annXoauth2 + "\r\na2 NOOP\r\n")},
          {"check ann local", "token ann local"},
          1,
          1},
         {"AUTHENTICATE LOGIN: the password is asked here; OAUTHBEARER alone, refused",
          {client("a1 AUTHENTICATE LOGIN\r\n"), client(accounts::Base64Encode("ann") + "\r\n"),
           expect(imapGreet + "+ VXNlcm5hbWU6\r\n+ UGFzc3dvcmQ6\r\n", ""),
           client(accounts::Base64Encode("local") + "\r\n"), connected(), server("* OK ready\r\n"),
           server("* CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER\r\nP2 OK done\r\n"), server("+ \r\n"),
           server("+ " + testing::errorChallenge + "\r\n"),
           server("a1 NO [AUTHENTICATIONFAILED] no\r\n"),
           expect(imapGreet + "+ VXNlcm5hbWU6\r\n+ UGFzc3dvcmQ6\r\n" + imapNoToken,
                  "P2 CAPABILITY\r\na1 AUTHENTICATE OAUTHBEARER\r\n" + annBearer + "\r\n\r\n",
                  true)},
          {"check ann local", "token ann local"},
          1,
          1},
         {"a token of the client's own goes to the server as ever",
          {client("a1 AUTHENTICATE XOAUTH2 " + annXoauth2 + "\r\n"), connected(),
           server("* OK ready\r\n"),
           server("* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2\r\nP2 OK done\r\n"),
           server("a1 OK in\r\n"),
           expect(imapGreet + "a1 OK in\r\n",
                  "P2 CAPABILITY\r\na1 AUTHENTICATE XOAUTH2 " + annXoauth2 + "\r\n")},
          {},
          1,
          1},
         {"a wrong password: the client may try again",
          {client("a1 LOGIN ann wrong\r\na2 LOGIN ann local\r\n"), connected(),
           expect(imapGreet + "a1 NO [AUTHENTICATIONFAILED] Authentication failed\r\n", "")},
          {"check ann wrong", "check ann local", "token ann local"},
          1,
          1}});
}

const std::string smtpGreet = "220 gateway.example\r\n";
const std::string smtpNoToken =
    "454 4.7.0 The mail server cannot be logged in to just now, try again later\r\n";

TEST(HeldLogin, smtp) {
    Held held;
    playCases<SmtpRelay>(
        held,
        {{"AUTH LOGIN: the password is asked here, the server gets XOAUTH2 on one line",
          {client("AUTH LOGIN " + accounts::Base64Encode("ann") + "\r\n"),
           expect(smtpGreet + "334 UGFzc3dvcmQ6\r\n", ""),
           client(accounts::Base64Encode("local") + "\r\nNOOP\r\n"), connected(),
           server("220 smtp ready\r\n"),
           server("250-smtp\r\n250 AUTH PLAIN XOAUTH2 OAUTHBEARER\r\n"),
           server("235 2.7.0 Accepted\r\n"), server("250 2.0.0 OK\r\n"),
           expect(smtpGreet + "334 UGFzc3dvcmQ6\r\n235 2.7.0 Accepted\r\n250 2.0.0 OK\r\n",
                  "EHLO gateway.example\r\nAUTH XOAUTH2 " + annXoauth2 + "\r\nNOOP\r\n")},
          {"check ann local", "token ann local"},
          1,
          1},
         {"AUTH PLAIN, OAUTHBEARER alone: its error challenge answered empty, the refusal ours",
          {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(), server("220 smtp ready\r\n"),
           server("250-smtp\r\n250 AUTH OAUTHBEARER\r\n"),
           server("334 " + testing::errorChallenge + "\r\n"), server("535 5.7.8 no\r\n"),
           expect(smtpGreet + smtpNoToken,
                  "EHLO gateway.example\r\nAUTH OAUTHBEARER " + annBearer + "\r\n\r\n", true)},
          {"check ann local", "token ann local"},
          1,
          1,
          {"refused ann: 535 5.7.8 no"}},
         {"a wrong password: 535, and the client may go on",
          {client("AUTH PLAIN " + accounts::Base64Encode(std::string("\0ann\0bad", 8)) +
                  "\r\nNOOP\r\n"),
           expect(smtpGreet + "535 5.7.8 Authentication credentials invalid\r\n250 2.0.0 OK\r\n",
                  "")},
          {"check ann bad"},
          0,
          0}});
}

const std::string smtpEhlo =
    "250-gateway.example\r\n250-PIPELINING\r\n250-SIZE\r\n250-8BITMIME\r\n"
    "250-ENHANCEDSTATUSCODES\r\n250-SMTPUTF8\r\n250-AUTH=LOGIN\r\n"
    "250 AUTH OAUTHBEARER XOAUTH2 LOGIN PLAIN\r\n";

TEST(HeldLogin, smtpDevice) {
    Held held;
    const std::string mail = "MAIL FROM:<ann@example.org>\r\n";
    playCases<SmtpRelay>(
        held, {{"a device of the account's: its token first, then its MAIL FROM",
                {client("EHLO copier\r\n" + mail), connected(), server("220 smtp ready\r\n"),
                 server("250-smtp\r\n250 AUTH XOAUTH2\r\n"), server("235 2.7.0 Accepted\r\n"),
                 server("250 2.1.0 OK\r\n"),
                 expect(smtpGreet + smtpEhlo + "250 2.1.0 OK\r\n",
                        "EHLO gateway.example\r\nAUTH XOAUTH2 " + annXoauth2 + "\r\n" + mail)},
                {"device ann local"},
                1,
                1},
               {"from another address the sender is unknown, and nothing is brought up",
                {client("EHLO copier\r\n" + mail),
                 expect(smtpGreet + smtpEhlo + "550 5.1.0 Unknown sender\r\n", "")},
                {},
                0,
                0,
                {},
                "198.51.100.1"}});
}

// The answer of the held logins comes later, as it does off the loop: what the client sent
// meanwhile is read once it is there.
TEST(HeldLogin, anAnswerThatComesLaterLetsTheHeldCommandsBeRead) {
    Held held;
    held.answerLater = true;
    const Directory directory;
    FakePair pair;
    Pop3Relay relay(pair, directory, &held);
    relay.clientAccepted();
    relay.clientData("USER ann\r\nPASS nope\r\nCAPA\r\n");
    EXPECT_EQ(pair.toClient, popGreet + popPass);
    held.answer();
    EXPECT_TRUE(pair.toClient.starts_with(popGreet + popPass +
                                          "-ERR [AUTH] Authentication failed\r\n+OK capability"))
        << pair.toClient;
    EXPECT_EQ(pair.connects.size(), 0u);
}

}  // namespace
}  // namespace postwick::relay
