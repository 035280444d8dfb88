#include "relay/imap_relay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "conversation_script.h"
#include "fake_pair.h"
#include "oauth_messages.h"

namespace postwick::relay {
namespace {

using testing::client;
using testing::clientSecured;
using testing::connected;
using testing::dialDone;
using testing::expect;
using testing::FakePair;
using testing::Script;
using testing::secured;
using testing::server;
using testing::serverEnded;
using testing::tlsFailed;

// Matches names exactly, so a test sees the name the relay passed, not a normalised one.
class FakeDirectory final : public accounts::AccountDirectory {
  public:
    std::map<std::string, accounts::ServerAddress, std::less<>> imap = {
        {"ann", {"imap.example.net", 143}},
        {"ann doe", {"imap.doe.example", 1143}},
        {"tina", {"imap.secure.example", 993, accounts::Security::implicitTls}},
        {"stan", {"imap.stls.example", 143, accounts::Security::startTls}},
    };
    bool forgetAfterFirstLookup = false;  // the file changed during the dial
    std::size_t unavailableFrom = 0;      // the lookup from which the file cannot be read; 0: never
    mutable std::vector<std::string> asked;

    accounts::ServerLookup imapServer(std::string_view userName) const override {
        asked.emplace_back(userName);
        if (unavailableFrom != 0 && asked.size() >= unavailableFrom)
            return accounts::ServerLookup::unavailableNow();
        if (forgetAfterFirstLookup && asked.size() > 1) return std::nullopt;
        const auto it = imap.find(userName);
        if (it == imap.end()) return std::nullopt;
        return it->second;
    }
    accounts::ServerLookup popServer(std::string_view) const override { return std::nullopt; }
    accounts::ServerLookup smtpServerForSender(std::string_view) const override {
        return std::nullopt;
    }
    accounts::ServerLookup smtpServerForLogin(std::string_view) const override {
        return std::nullopt;
    }
    accounts::ServerLookup smtpServerForUser(std::string_view) const override {
        return std::nullopt;
    }
};

const std::string capabilityWords =
    "IMAP4rev1 LITERAL+ SASL-IR ID AUTH=PLAIN AUTH=LOGIN AUTH=XOAUTH2 AUTH=OAUTHBEARER";
const std::string greet = "* OK [CAPABILITY " + capabilityWords + "] gateway.example ready\r\n";
const std::string serverGreeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR] Dovecot ready.\r\n";
const std::string loggedIn = "a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n";
const std::string more = "+ Ready for literal data\r\n";
const std::string failed = "a1 NO [AUTHENTICATIONFAILED] Authentication failed\r\n";
// A client whose server is refused or silent is told, then told the connection closes.
const std::string unavailable =
    "a1 NO [UNAVAILABLE] Mail server not available\r\n* BYE Mail server not available\r\n";
const std::string accountsUnreadable =
    "a1 NO [UNAVAILABLE] The accounts cannot be read just now, try again later\r\n";

using Connects = std::vector<std::pair<std::string, std::uint16_t>>;
const Connects annsServer = {{"imap.example.net", 143}};

struct Conversation {
    std::string name;
    Script script;
    std::vector<std::string> lookups = {};  // every name the directory was asked, in order
    int dials = 0;
    Connects connects = {};
    bool dialAtOnce = true;
    bool forgetAfterFirstLookup = false;
    std::size_t unavailableFrom = 0;
    std::vector<std::string> unknown = {};  // told to the pair as not in the file
    bool tlsFromStart = false;
    int secureRequests = 0;
    std::vector<std::string> accounts = {};                     // told to the pair as identified
    net::ClientSecurity security = net::ClientSecurity::plain;  // towards the client
    bool requireTls = false;
    int clientSecureRequests = 0;
};

void PrintTo(const Conversation& c, std::ostream* os) {
    *os << c.name;
}

class ImapConversation : public ::testing::TestWithParam<Conversation> {};

TEST_P(ImapConversation, eachSideReceivesExactlyItsBytes) {
    const Conversation& c = GetParam();
    for (const auto& split : testing::allSplits(c.script)) {
        SCOPED_TRACE(split.describe());
        FakeDirectory directory;
        directory.forgetAfterFirstLookup = c.forgetAfterFirstLookup;
        directory.unavailableFrom = c.unavailableFrom;
        FakePair pair;
        pair.dialAtOnce = c.dialAtOnce;
        pair.security = c.security;
        pair.tlsRequired = c.requireTls;
        testing::play([&](FakePair& p) { return std::make_unique<ImapRelay>(p, directory); },
                      c.script, split, pair);
        EXPECT_EQ(directory.asked, c.lookups);
        EXPECT_EQ(pair.dials, c.dials);
        EXPECT_EQ(pair.connects, c.connects);
        EXPECT_EQ(pair.tlsConnects, std::vector<bool>(c.connects.size(), c.tlsFromStart));
        EXPECT_EQ(pair.secureRequests, c.secureRequests);
        EXPECT_EQ(pair.unknown, c.unknown);
        EXPECT_EQ(pair.clientSecureRequests, c.clientSecureRequests);
        EXPECT_EQ(pair.droppedToServer, "");
        EXPECT_FALSE(pair.clientHeld);
        // Once the login is through nothing needs looking at: the pair may splice.
        EXPECT_EQ(pair.passThroughs, pair.isRelaying ? 1 : 0);
        if (!c.accounts.empty()) {
            EXPECT_EQ(pair.accounts, c.accounts);
        }
        if (HasFailure()) return;  // one failing split says enough
    }
}

std::string nameOf(const ::testing::TestParamInfo<Conversation>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Login, ImapConversation,
    ::testing::Values(
        Conversation{
            .name = "atomsReplayedUnderTheClientsTagAndTheGreetingSwallowed",
            .script = {client("a1 LOGIN ann s3cret\r\n"), expect(greet, ""), connected(),
                       expect(greet, ""), server(serverGreeting),
                       expect(greet, "a1 LOGIN ann s3cret\r\n"), server(loggedIn),
                       expect(greet + loggedIn, "a1 LOGIN ann s3cret\r\n"),
                       client("a2 SELECT INBOX\r\n"), server("* 2 EXISTS\r\na2 OK done\r\n"),
                       expect(greet + loggedIn + "* 2 EXISTS\r\na2 OK done\r\n",
                              "a1 LOGIN ann s3cret\r\na2 SELECT INBOX\r\n"),
                       // After the replay the server's end is the client's: nothing is added.
                       serverEnded(),
                       expect(greet + loggedIn + "* 2 EXISTS\r\na2 OK done\r\n",
                              "a1 LOGIN ann s3cret\r\na2 SELECT INBOX\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .accounts = {"ann"}},
        Conversation{.name = "quotedStringsWithEscapesNameTheAccountAndGoUnchanged",
                     .script = {client("a1 login \"ann\" \"p\\\"w\\\\d\"\r\n"), connected(),
                                server(serverGreeting),
                                expect(greet, "a1 login \"ann\" \"p\\\"w\\\\d\"\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{
            .name = "synchronisingLiteralsAreAskedForAndReplayedOnTheServersPlus",
            .script = {client("a1 LOGIN {7}\r\n"), expect(greet + more, ""),
                       client("ann doe {6}\r\n"), expect(greet + more + more, ""),
                       client("s3cret\r\n"), expect(greet + more + more, ""), connected(),
                       server(serverGreeting), expect(greet + more + more, "a1 LOGIN {7}\r\n"),
                       server("+ OK\r\n"),
                       expect(greet + more + more, "a1 LOGIN {7}\r\nann doe {6}\r\n"),
                       server("+ OK\r\n"),
                       expect(greet + more + more, "a1 LOGIN {7}\r\nann doe {6}\r\ns3cret\r\n"),
                       server(loggedIn),
                       expect(greet + more + more + loggedIn,
                              "a1 LOGIN {7}\r\nann doe {6}\r\ns3cret\r\n")},
            .lookups = {"ann doe", "ann doe"},
            .dials = 1,
            .connects = {{"imap.doe.example", 1143}}},
        Conversation{
            // The server's capabilities are not known: every literal goes as a synchronising one.
            .name = "nonSynchronisingLiteralsGetNoPlusAndReachTheServerAsSynchronising",
            .script = {client("a1 LOGIN {3+}\r\nann {8+}\r\n\"a\\b{1}\"\r\n"), expect(greet, ""),
                       connected(), server(serverGreeting), expect(greet, "a1 LOGIN {3}\r\n"),
                       server("+ go on\r\n"), expect(greet, "a1 LOGIN {3}\r\nann {8}\r\n"),
                       server("+ go on\r\n"),
                       expect(greet, "a1 LOGIN {3}\r\nann {8}\r\n\"a\\b{1}\"\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "aLiteralOfNoBytes",
                     .script = {client("a1 LOGIN ann {0}\r\n"), expect(greet + more, ""),
                                client("\r\n"), connected(), server(serverGreeting),
                                expect(greet + more, "a1 LOGIN ann {0}\r\n"), server("+ OK\r\n"),
                                expect(greet + more, "a1 LOGIN ann {0}\r\n\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "aServerThatRefusesALiteralAnswersTheClientAndThePipeFollows",
                     .script = {client("a1 LOGIN ann {6+}\r\ns3cret\r\na2 NOOP\r\n"), connected(),
                                server(serverGreeting), expect(greet, "a1 LOGIN ann {6}\r\n"),
                                server("a1 NO Literal refused\r\n"),
                                expect(greet + "a1 NO Literal refused\r\n",
                                       "a1 LOGIN ann {6}\r\na2 NOOP\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{
            .name = "commandsPipelinedBehindTheLoginFollowItsReplay",
            .script = {client("a1 LOGIN ann s3cret\r\na2 SELECT INBOX\r\na3 IDLE\r\n"), connected(),
                       server(serverGreeting + loggedIn),
                       expect(greet + loggedIn,
                              "a1 LOGIN ann s3cret\r\na2 SELECT INBOX\r\na3 IDLE\r\n"),
                       server("+ idling\r\n"), client("DONE\r\n"),
                       expect(greet + loggedIn + "+ idling\r\n",
                              "a1 LOGIN ann s3cret\r\na2 SELECT INBOX\r\na3 IDLE\r\nDONE\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "unknownUserIsToldAsAServerWouldAndMayTryAgain",
                     .script = {client("a1 LOGIN zed pw\r\n"), expect(greet + failed, ""),
                                client("a2 LOGIN ann pw\r\n"), connected(), server(serverGreeting),
                                expect(greet + failed, "a2 LOGIN ann pw\r\n")},
                     // The password too: an account's name there would be a swap.
                     .lookups = {"zed", "pw", "ann", "ann"},
                     .dials = 1,
                     .connects = annsServer,
                     .unknown = {"zed"}},
        Conversation{
            .name = "unreadableAccountsAreATemporaryFailureNotAnUnknownUser",
            .script = {client("a1 LOGIN ann pw\r\n"), expect(greet + accountsUnreadable, ""),
                       client("a2 NOOP\r\n"),
                       expect(greet + accountsUnreadable + "a2 OK NOOP completed\r\n", "")},
            .lookups = {"ann"},
            .unavailableFrom = 1},
        Conversation{.name = "unreadableAccountsAfterTheDialEndThePair",
                     .script = {client("a1 LOGIN ann pw\r\n"), expect(greet, ""), dialDone(),
                                expect(greet + accountsUnreadable +
                                           "* BYE The accounts cannot be read just now, try "
                                           "again later\r\n",
                                       "", true)},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .dialAtOnce = false,
                     .unavailableFrom = 2},
        Conversation{
            .name = "accountGoneAtTheSecondLookup",
            .script = {client("a1 LOGIN ann pw\r\n"), expect(greet, ""), dialDone(),
                       expect(greet + failed + "* BYE Authentication failed\r\n", "", true)},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .dialAtOnce = false,
            .forgetAfterFirstLookup = true,
            .unknown = {"ann"}},
        Conversation{.name = "loginWithoutItsTwoArgumentsIsBad",
                     .script = {client("a1 LOGIN ann\r\na2 LOGIN (ann) pw\r\n"),
                                expect(greet + "a1 BAD LOGIN takes a user name and a password\r\n" +
                                           "a2 BAD LOGIN takes a user name and a password\r\n",
                                       "")}}),
    nameOf);

const std::string annPlain = "AGFubgBzM2NyZXQ=";       // "\0ann\0s3cret"
const std::string zedPlain = "YW5uAHplZABzM2NyZXQ=";   // "ann\0zed\0s3cret": zed logs in as ann
const std::string annLogin = "YW5u";                   // "ann"
const std::string askPassword = "+ UGFzc3dvcmQ6\r\n";  // "Password:"

// How the login ended, told once with the server's tagged answer to it, however the reads
// fall; only then may the pair move the bytes itself.
TEST(ImapLoginOutcome, toldOnceWithTheTaggedAnswer) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> logins;
    };
    const Script loginUp = {client("a1 LOGIN ann s3cret\r\n"), connected(), server(serverGreeting)};
    auto with = [&](Script more) {
        Script script = loginUp;
        script.insert(script.end(), more.begin(), more.end());
        return script;
    };
    const std::vector<Case> cases = {
        {"accepted",
         with({server(loggedIn)}),
         {"routed ann: a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in"}},
        {"refused",
         with({server(failed)}),
         {"refused ann: a1 NO [AUTHENTICATIONFAILED] Authentication failed"}},
        {"untaggedLinesFirst",
         with({server("* CAPABILITY IMAP4rev1\r\n* OK a1 lookalike\r\n"),
               server("a1 BAD nope\r\n")}),
         {"refused ann: a1 BAD nope"}},
        {"notYetAnswered", with({server("* CAPABILITY IMAP4rev1\r\n")}), {}},
        {"authenticateLoginAfterThePasswordPrompt",
         {client("a1 AUTHENTICATE LOGIN " + annLogin + "\r\n"), connected(), server(serverGreeting),
          server("+ VXNlcm5hbWU6\r\n"), server(askPassword), client("d3Jvbmc=\r\n"),
          server(failed)},
         {"refused ann: a1 NO [AUTHENTICATIONFAILED] Authentication failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::playAllSplitsOf<ImapRelay, FakeDirectory>(c.script, [&](const FakePair& pair) {
            EXPECT_EQ(pair.logins, c.logins);
            EXPECT_EQ(pair.passThroughs, c.logins.empty() ? 0 : 1);
        });
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Authenticate, ImapConversation,
    ::testing::Values(
        Conversation{
            .name = "plainWithAnInitialResponseIsReplayedAsAnExchange",
            .script = {client("a1 AUTHENTICATE PLAIN " + annPlain + "\r\n"), connected(),
                       server(serverGreeting), expect(greet, "a1 AUTHENTICATE PLAIN\r\n"),
                       server("+ \r\n"),
                       expect(greet, "a1 AUTHENTICATE PLAIN\r\n" + annPlain + "\r\n"),
                       server(loggedIn),
                       expect(greet + loggedIn, "a1 AUTHENTICATE PLAIN\r\n" + annPlain + "\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{
            .name = "plainWithoutAnInitialResponseIsAskedForIt",
            .script = {client("a1 authenticate plain\r\n"), expect(greet + "+ \r\n", ""),
                       client(annPlain + "\r\n"), connected(), server(serverGreeting),
                       server("+ \r\n"),
                       expect(greet + "+ \r\n", "a1 AUTHENTICATE PLAIN\r\n" + annPlain + "\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "plainNamesTheAuthenticationIdentityNotTheAuthorisationOne",
                     .script = {client("a1 AUTHENTICATE PLAIN " + zedPlain + "\r\n"),
                                expect(greet + failed, "")},
                     .lookups = {"zed", "s3cret"},
                     .unknown = {"zed"}},
        Conversation{
            .name = "loginAsksForTheNameAndTheServerAsksForThePassword",
            .script = {client("a1 AUTHENTICATE LOGIN\r\n"),
                       expect(greet + "+ VXNlcm5hbWU6\r\n", ""), client(annLogin + "\r\n"),
                       connected(), server(serverGreeting),
                       expect(greet + "+ VXNlcm5hbWU6\r\n", "a1 AUTHENTICATE LOGIN\r\n"),
                       server("+ VXNlcm5hbWU6\r\n"),
                       expect(greet + "+ VXNlcm5hbWU6\r\n",
                              "a1 AUTHENTICATE LOGIN\r\n" + annLogin + "\r\n"),
                       server(askPassword), client("czNjcmV0\r\n"), server(loggedIn),
                       expect(greet + "+ VXNlcm5hbWU6\r\n" + askPassword + loggedIn,
                              "a1 AUTHENTICATE LOGIN\r\n" + annLogin + "\r\nczNjcmV0\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{
            .name = "loginWithTheNameAsInitialResponse",
            .script = {client("a1 AUTHENTICATE LOGIN " + annLogin + "\r\n"), connected(),
                       server(serverGreeting), server("+ VXNlcm5hbWU6\r\n"), server(askPassword),
                       client("czNjcmV0\r\n"), server(loggedIn),
                       expect(greet + askPassword + loggedIn,
                              "a1 AUTHENTICATE LOGIN\r\n" + annLogin + "\r\nczNjcmV0\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "cancelledBadBase64AndUnknownMechanismsLeaveTheSessionOpen",
                     .script = {client("a1 AUTHENTICATE PLAIN\r\n*\r\n"
                                       "a2 AUTHENTICATE PLAIN not!base64\r\n"
                                       "a3 AUTHENTICATE CRAM-MD5\r\n"
                                       "a4 AUTHENTICATE PLAIN =\r\n"
                                       "a5 AUTHENTICATE\r\n"),
                                expect(greet + "+ \r\na1 BAD AUTHENTICATE cancelled\r\n"
                                               "a2 BAD Invalid SASL PLAIN response\r\n"
                                               "a3 NO Unsupported authentication mechanism\r\n"
                                               "a4 BAD Invalid SASL PLAIN response\r\n"
                                               "a5 BAD AUTHENTICATE takes a mechanism\r\n",
                                       "")}}),
    nameOf);

const std::string annToken = testing::xoauth2("ann", "ya29.good");
const std::string annBearer = testing::oauthBearer("a=ann", "ya29.good");
const std::string challenge = "+ " + testing::errorChallenge + "\r\n";
const std::string askCapability = "P2 CAPABILITY\r\n";
const std::string capabilityDone = "P2 OK Pre-login capabilities listed.\r\n";

// XOAUTH2 and OAUTHBEARER: the server is asked what it takes before it gets anything of
// the client's, and gets the initial response with the command only where it offers
// SASL-IR. Its error challenge and the client's empty answer pass as they are.
INSTANTIATE_TEST_SUITE_P(
    OAuth2, ImapConversation,
    ::testing::Values(
        Conversation{
            .name = "saslIrWhereOfferedThenErrorChallengeAndASecondTry",
            .script = {client("a1 AUTHENTICATE XOAUTH2 " + annToken + "\r\n"), connected(),
                       server(serverGreeting), expect(greet, askCapability),
                       server("* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2\r\n" +
                              capabilityDone),
                       expect(greet,
                              askCapability + "a1 AUTHENTICATE XOAUTH2 " + annToken + "\r\n"),
                       server(challenge),
                       expect(greet + challenge,
                              askCapability + "a1 AUTHENTICATE XOAUTH2 " + annToken + "\r\n"),
                       client("\r\n"), server(failed),
                       client("a2 AUTHENTICATE XOAUTH2 " + annToken + "\r\n"),
                       server("a2 OK Logged in\r\n"),
                       expect(greet + challenge + failed + "a2 OK Logged in\r\n",
                              askCapability + "a1 AUTHENTICATE XOAUTH2 " + annToken +
                                  "\r\n\r\na2 AUTHENTICATE XOAUTH2 " + annToken + "\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .accounts = {"ann"}},
        Conversation{
            .name = "promptedAndWithoutSaslIrAtTheServerTheResponseFollowsItsPrompt",
            .script = {client("a1 AUTHENTICATE OAUTHBEARER\r\n"), expect(greet + "+ \r\n", ""),
                       client(annBearer + "\r\n"), connected(),
                       server("* OK ready\r\n* CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER\r\n" +
                              capabilityDone),
                       expect(greet + "+ \r\n", askCapability + "a1 AUTHENTICATE OAUTHBEARER\r\n"),
                       server("+ \r\n"),
                       expect(greet + "+ \r\n", askCapability + "a1 AUTHENTICATE OAUTHBEARER\r\n" +
                                                    annBearer + "\r\n"),
                       server(loggedIn),
                       expect(greet + "+ \r\n" + loggedIn, askCapability +
                                                               "a1 AUTHENTICATE OAUTHBEARER\r\n" +
                                                               annBearer + "\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .accounts = {"ann"}},
        Conversation{
            .name = "aServerThatHangsUpOnTheTokenHangsUpOnTheClient",
            .script = {client("a1 AUTHENTICATE XOAUTH2 " + annToken + "\r\n"), connected(),
                       server(serverGreeting),
                       server("* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2\r\n" + capabilityDone),
                       serverEnded(),
                       expect(greet,
                              askCapability + "a1 AUTHENTICATE XOAUTH2 " + annToken + "\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .accounts = {"ann"}},
        Conversation{
            .name = "aServerWithoutTheMechanismGetsNothingOfTheClients",
            .script = {client("a1 AUTHENTICATE XOAUTH2 " + annToken + "\r\n"), connected(),
                       server(serverGreeting),
                       server("* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN\r\n" + capabilityDone),
                       expect(greet + "a1 NO [AUTHENTICATIONFAILED] The mail server does not take "
                                      "XOAUTH2\r\n* BYE The mail server does not take XOAUTH2\r\n",
                              askCapability, true)},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .accounts = {"ann"}},
        Conversation{
            .name = "noUserOrAnUnknownOneIsRefusedAndTheClientMayGoOn",
            .script = {client("a1 AUTHENTICATE XOAUTH2 " + testing::xoauth2("", "t") + "\r\n" +
                              "a2 AUTHENTICATE OAUTHBEARER " + testing::oauthBearer("a=eve", "t") +
                              "\r\na3 LOGOUT\r\n"),
                       expect(greet + failed +
                                  "a2 NO [AUTHENTICATIONFAILED] Authentication failed\r\n" +
                                  "* BYE Logging out\r\na3 OK LOGOUT completed\r\n",
                              "", true)},
            .lookups = {"eve"},
            .unknown = {"eve"}}),
    nameOf);

TEST(ImapRelayOAuth2, aServerWithoutTheMechanismIsNamedWithIt) {
    FakeDirectory directory;
    FakePair pair;
    ImapRelay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("a1 AUTHENTICATE OAUTHBEARER " + annBearer + "\r\n");
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData(serverGreeting + "* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n" + capabilityDone);
    ASSERT_EQ(pair.problems.size(), 1u);
    EXPECT_EQ(pair.problems[0], "the IMAP server imap.example.net:143 does not offer OAUTHBEARER");
}

TEST(ImapRelayOAuth2, takesAnAuthenticateLineOf16Kb) {
    const std::string token = testing::xoauth2("ann", std::string(12 * 1024, 't'));
    ASSERT_GT(token.size(), 16000u);
    FakeDirectory directory;
    FakePair pair;
    ImapRelay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("a1 AUTHENTICATE XOAUTH2 " + token + "\r\n");
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData(serverGreeting + "* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n" + capabilityDone);
    EXPECT_EQ(pair.toClient, greet);
    EXPECT_EQ(pair.toServer, askCapability + "a1 AUTHENTICATE XOAUTH2\r\n");
    relay.serverData("+ \r\n");
    EXPECT_EQ(pair.toServer, askCapability + "a1 AUTHENTICATE XOAUTH2\r\n" + token + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    BeforeLogin, ImapConversation,
    ::testing::Values(
        Conversation{.name = "postwickAnswersWhatNeedsNoAccount",
                     .script = {client("a1 CAPABILITY\r\nA2 noop\r\na3 ID (\"name\" \"mutt\")\r\n"
                                       "a4 ID NIL\r\na5 STARTTLS\r\n"),
                                expect(greet + "* CAPABILITY " + capabilityWords +
                                           "\r\na1 OK CAPABILITY completed\r\n"
                                           "A2 OK NOOP completed\r\n"
                                           "* ID NIL\r\na3 OK ID completed\r\n"
                                           "* ID NIL\r\na4 OK ID completed\r\n"
                                           "a5 BAD STARTTLS is not available here\r\n",
                                       "")}},
        Conversation{.name = "logoutSaysByeAndEnds",
                     .script = {client("a1 LOGOUT\r\na2 LOGIN ann pw\r\n"),
                                expect(greet + "* BYE Logging out\r\na1 OK LOGOUT completed\r\n",
                                       "", true)}},
        Conversation{.name = "otherCommandsGetTheAnswersOfAServerBeforeLogin",
                     .script = {client("a1 SELECT INBOX\r\na2 FROB\r\na3 NOOP now\r\n"
                                       "untagged\r\n+ LOGIN ann pw\r\na4 LOGIN \"ann\r\n"
                                       "a5 LOGIN ann pw)\r\n"),
                                expect(greet + "a1 BAD Log in first\r\na2 BAD Unknown command\r\n"
                                               "a3 BAD Invalid arguments\r\n* BAD Syntax error\r\n"
                                               "* BAD Syntax error\r\na4 BAD Syntax error\r\n"
                                               "a5 BAD Syntax error\r\n",
                                       "")}},
        Conversation{.name = "aLiteralOverTheBoundIsRefusedAndTheSessionGoesOn",
                     .script = {client("a1 LOGIN ann {9000}\r\na2 NOOP\r\n"),
                                expect(greet + "a1 BAD Literal too large before login\r\n"
                                               "a2 OK NOOP completed\r\n",
                                       "")}},
        Conversation{
            .name = "aNonSynchronisingLiteralOverTheBoundEnds",
            .script = {client("a1 LOGIN ann {9000+}\r\n"),
                       expect(greet + "* BYE Command too long before login\r\n", "", true)}},
        Conversation{
            .name = "aLineOverTheBoundEnds",
            .script = {client("a1 LOGIN " + std::string(maxSaslLine, 'x') + "\r\n"),
                       expect(greet + "* BYE Command too long before login\r\n", "", true)}}),
    nameOf);

INSTANTIATE_TEST_SUITE_P(
    TheAccountsServer, ImapConversation,
    ::testing::Values(
        Conversation{.name = "aByeGreetingIsUnavailable",
                     .script = {client("a1 LOGIN ann pw\r\n"), connected(),
                                server("* BYE Too many connections\r\n"),
                                expect(greet + "a1 NO [UNAVAILABLE] The mail server refused the "
                                               "session\r\n* BYE The mail server refused the "
                                               "session\r\n",
                                       "", true)},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "aServerThatCannotBeReachedIsUnavailable",
                     .script = {client("a1 LOGIN ann pw\r\n"), serverEnded(),
                                expect(greet + unavailable, "")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "aServerThatEndsBeforeAnsweringTheLoginIsUnavailable",
                     .script = {client("a1 LOGIN ann pw\r\n"), connected(), server(serverGreeting),
                                serverEnded(), expect(greet + unavailable, "a1 LOGIN ann pw\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "imapsIsTlsFromTheStart",
                     .script = {client("a1 LOGIN tina pw\r\n"), connected(), server(serverGreeting),
                                expect(greet, "a1 LOGIN tina pw\r\n")},
                     .lookups = {"tina", "tina"},
                     .dials = 1,
                     .connects = {{"imap.secure.example", 993}},
                     .tlsFromStart = true},
        Conversation{
            .name = "starttlsComesFirstAndCleartextAfterItsAnswerIsDropped",
            .script = {client("a1 LOGIN stan pw\r\n"), connected(), server(serverGreeting),
                       expect(greet, "P1 STARTTLS\r\n"),
                       server("* CAPABILITY IMAP4rev1\r\nP1 OK Begin TLS\r\na1 OK injected\r\n"),
                       expect(greet, "P1 STARTTLS\r\n"), secured(),
                       expect(greet, "P1 STARTTLS\r\na1 LOGIN stan pw\r\n"), server(loggedIn),
                       expect(greet + loggedIn, "P1 STARTTLS\r\na1 LOGIN stan pw\r\n")},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"imap.stls.example", 143}},
            .secureRequests = 1},
        Conversation{
            .name = "starttlsRefusedSendsNoLogin",
            .script = {client("a1 LOGIN stan pw\r\n"), connected(), server(serverGreeting),
                       server("P1 BAD No TLS here\r\n"),
                       expect(greet + "a1 NO [UNAVAILABLE] No secure connection to the mail "
                                      "server\r\n* BYE No secure connection to the mail "
                                      "server\r\n",
                              "P1 STARTTLS\r\n", true)},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"imap.stls.example", 143}}},
        Conversation{
            .name = "aFailedHandshakeIsUnavailable",
            .script = {client("a1 LOGIN stan pw\r\n"), connected(), server(serverGreeting),
                       server("P1 OK go\r\n"), tlsFailed(),
                       expect(greet + "a1 NO [UNAVAILABLE] No secure connection to the mail "
                                      "server\r\n* BYE No secure connection to the mail "
                                      "server\r\n",
                              "P1 STARTTLS\r\n")},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"imap.stls.example", 143}},
            .secureRequests = 1}),
    nameOf);

std::string greeting(const std::string& words) {
    return "* OK [CAPABILITY " + words + "] gateway.example ready\r\n";
}
std::string capabilityReply(const std::string& tag, const std::string& words) {
    return "* CAPABILITY " + words + "\r\n" + tag + " OK CAPABILITY completed\r\n";
}
const std::string wordsWithStartTls = capabilityWords + " STARTTLS";
const std::string wordsTlsFirst = "IMAP4rev1 LITERAL+ SASL-IR ID LOGINDISABLED STARTTLS";
const std::string wordsNoLogin = "IMAP4rev1 LITERAL+ SASL-IR ID LOGINDISABLED";
std::string beginTls(const std::string& tag) {
    return tag + " OK Begin TLS negotiation now\r\n";
}
std::string tlsFirst(const std::string& tag) {
    return tag + " NO [PRIVACYREQUIRED] TLS required first, run STARTTLS\r\n";
}
constexpr auto canSecure = net::ClientSecurity::canSecure;
constexpr auto securedFromStart = net::ClientSecurity::secured;

// STARTTLS towards the client: offered only with a certificate; afterwards the client
// starts afresh, and nothing it sent in cleartext behind STARTTLS is taken as its own.
INSTANTIATE_TEST_SUITE_P(
    ClientTls, ImapConversation,
    ::testing::Values(
        Conversation{.name = "withoutACertificateStartTlsIsNeitherOfferedNorStarted",
                     .script = {client("a1 CAPABILITY\r\na2 STARTTLS\r\n"),
                                expect(greet + capabilityReply("a1", capabilityWords) +
                                           "a2 BAD STARTTLS is not available here\r\n",
                                       "")}},
        Conversation{
            .name = "startTlsIsOfferedAndTheConversationStartsAfresh",
            .script = {client("a0 CAPABILITY\r\na1 STARTTLS\r\n"),
                       expect(greeting(wordsWithStartTls) +
                                  capabilityReply("a0", wordsWithStartTls) + beginTls("a1"),
                              ""),
                       clientSecured(), client("a2 CAPABILITY\r\na3 LOGIN ann pw\r\n"), connected(),
                       server(serverGreeting),
                       expect(greeting(wordsWithStartTls) +
                                  capabilityReply("a0", wordsWithStartTls) + beginTls("a1") +
                                  capabilityReply("a2", capabilityWords),
                              "a3 LOGIN ann pw\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .security = canSecure,
            .clientSecureRequests = 1},
        Conversation{
            // A man in the middle appends a login of his choice to the cleartext STARTTLS.
            .name = "aCommandInjectedBehindStartTlsIsDiscarded",
            .script = {client("a1 STARTTLS\r\na2 LOGIN ann pw\r\n"),
                       expect(greeting(wordsWithStartTls) + beginTls("a1"), ""), clientSecured(),
                       expect(greeting(wordsWithStartTls) + beginTls("a1"), ""),
                       client("a3 LOGOUT\r\n"),
                       expect(greeting(wordsWithStartTls) + beginTls("a1") +
                                  "* BYE Logging out\r\na3 OK LOGOUT completed\r\n",
                              "", true)},
            .security = canSecure,
            .clientSecureRequests = 1},
        Conversation{// Half a literal behind STARTTLS: the reader under TLS starts with nothing.
                     .name = "aLiteralCutByStartTlsIsDiscardedWithIt",
                     .script = {client("a1 STARTTLS\r\na2 LOGIN {3}\r\n"),
                                expect(greeting(wordsWithStartTls) + beginTls("a1"), ""),
                                clientSecured(), client("a3 NOOP\r\n"),
                                expect(greeting(wordsWithStartTls) + beginTls("a1") +
                                           "a3 OK NOOP completed\r\n",
                                       "")},
                     .security = canSecure,
                     .clientSecureRequests = 1},
        Conversation{.name = "startTlsOverTlsIsRefused",
                     .script = {client("a1 STARTTLS\r\n"),
                                expect(greet + "a1 BAD TLS is already active\r\n", "")},
                     .security = securedFromStart},
        Conversation{.name = "requiredTlsRefusesLoginAndAuthenticateUntilStartTls",
                     .script = {client("a1 LOGIN ann pw\r\na2 AUTHENTICATE PLAIN " + annPlain +
                                       "\r\na3 AUTHENTICATE LOGIN\r\na4 CAPABILITY\r\n"),
                                expect(greeting(wordsTlsFirst) + tlsFirst("a1") + tlsFirst("a2") +
                                           tlsFirst("a3") + capabilityReply("a4", wordsTlsFirst),
                                       ""),
                                client("a5 STARTTLS\r\n"), clientSecured(),
                                client("a6 LOGIN ann pw\r\n"), connected(), server(serverGreeting),
                                expect(greeting(wordsTlsFirst) + tlsFirst("a1") + tlsFirst("a2") +
                                           tlsFirst("a3") + capabilityReply("a4", wordsTlsFirst) +
                                           beginTls("a5"),
                                       "a6 LOGIN ann pw\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer,
                     .security = canSecure,
                     .requireTls = true,
                     .clientSecureRequests = 1},
        Conversation{.name = "requiredTlsIsMetByTlsFromTheFirstByte",
                     .script = {client("a1 LOGIN ann pw\r\n"), connected(), server(serverGreeting),
                                expect(greet, "a1 LOGIN ann pw\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer,
                     .security = securedFromStart,
                     .requireTls = true},
        Conversation{.name = "requiredTlsWithoutAWayToItOffersNoLogin",
                     .script = {client("a1 CAPABILITY\r\na2 LOGIN ann pw\r\n"),
                                expect(greeting(wordsNoLogin) +
                                           capabilityReply("a1", wordsNoLogin) + tlsFirst("a2"),
                                       "")},
                     .requireTls = true}),
    nameOf);

// Traffic after the login keeps the line up: each relayed block, either way, re-arms the
// countdown once, IDLE's continuation and its DONE included.
TEST(ImapRelayLine, eachRelayedBlockRearmsTheCountdownOnce) {
    FakeDirectory directory;
    FakePair pair;
    ImapRelay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("a1 LOGIN ann pw\r\n");
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData(serverGreeting);
    relay.serverData(loggedIn);
    EXPECT_TRUE(pair.isRelaying);
    relay.clientData("a2 IDLE\r\n");
    relay.serverData("+ idling\r\n");
    const int rearmsInIdle = pair.rearms;
    EXPECT_GE(rearmsInIdle, 4);
    relay.serverData("* 3 EXISTS\r\n");
    EXPECT_EQ(pair.rearms, rearmsInIdle + 1);
    relay.clientData("DONE\r\n");
    EXPECT_EQ(pair.rearms, rearmsInIdle + 2);
}

// A client that ends before its server is reached waits for the server only if it sent
// something behind the command that named its account.
TEST(ImapRelayHold, onlyWhatFollowsTheLoginIsWorthTheServerOnceTheClientEnds) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a1 LOGIN ann pw\r\n", false},
        {"a1 LOGIN ann pw\r\na2 SELECT INBOX\r\na3 LOGOUT\r\n", true},
    };
    for (const auto& [sent, more] : cases) {
        SCOPED_TRACE(sent);
        FakeDirectory directory;
        FakePair pair;
        pair.dialAtOnce = false;
        ImapRelay relay(pair, directory);
        relay.clientAccepted();
        relay.clientData(sent);
        EXPECT_EQ(pair.dials, 1);
        EXPECT_EQ(relay.sentMoreThanItsName(), more);
    }
}

// A pipelining client that never waits is held in bounded memory during the replay.
TEST(ImapRelayHold, aClientThatPipelinesDuringTheDialIsHeldAndResumed) {
    FakeDirectory directory;
    FakePair pair;
    pair.dialAtOnce = false;
    ImapRelay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("a1 LOGIN ann pw\r\n");
    const std::string chunk(16 * 1024, 'x');
    std::string sent;
    for (int i = 0; i < 8; ++i) {
        relay.clientData(chunk);
        sent += chunk;
    }
    EXPECT_TRUE(pair.clientHeld);
    pair.finishDial();
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData(serverGreeting);
    EXPECT_FALSE(pair.clientHeld);
    EXPECT_EQ(pair.toServer, "a1 LOGIN ann pw\r\n" + sent);
}

}  // namespace
}  // namespace postwick::relay
