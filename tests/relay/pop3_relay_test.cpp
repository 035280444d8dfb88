#include "relay/pop3_relay.h"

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
    std::map<std::string, accounts::ServerAddress, std::less<>> pop = {
        {"ann", {"pop.example.net", 110}},
        {"Bob", {"mail.example.org", 1110}},
        {"", {"anonymous.example", 110}},
        {"tina", {"pop.secure.example", 995, accounts::Security::implicitTls}},
        {"stan", {"pop.stls.example", 110, accounts::Security::startTls}},
    };
    bool forgetAfterFirstLookup = false;  // the file changed during the dial
    mutable std::vector<std::string> asked;

    accounts::ServerLookup popServer(std::string_view userName) const override {
        asked.emplace_back(userName);
        if (forgetAfterFirstLookup && asked.size() > 1) return std::nullopt;
        const auto it = pop.find(userName);
        if (it == pop.end()) return std::nullopt;
        return it->second;
    }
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

const std::string greet = "+OK 250\r\n";
const std::string capa =
    "+OK capability list follows\r\nUSER\r\nSASL PLAIN LOGIN XOAUTH2 "
    "OAUTHBEARER\r\nUIDL\r\nTOP\r\n.\r\n";
const std::string userFirst = "-ERR send USER first\r\n";
const std::string unknownUser = "-ERR unknown user\r\n";
const std::string tooLong = "-ERR line too long\r\n";
const std::string unavailable = "-ERR mail server not available\r\n";

using Connects = std::vector<std::pair<std::string, std::uint16_t>>;
const Connects annsServer = {{"pop.example.net", 110}};

struct Conversation {
    std::string name;
    Script script;
    std::vector<std::string> lookups = {};  // every name the directory was asked, in order
    int dials = 0;
    Connects connects = {};
    bool dialAtOnce = true;
    bool forgetAfterFirstLookup = false;
    bool tlsFromStart = false;
    int secureRequests = 0;
    net::ClientSecurity security = net::ClientSecurity::plain;  // towards the client
    bool requireTls = false;
    int clientSecureRequests = 0;
};

void PrintTo(const Conversation& c, std::ostream* os) {
    *os << c.name;
}

// Ann identifies and the server greets: the pair is up.
Script annIsUp(Script more) {
    Script script = {client("USER ann\r\n"), connected(), server("+OK ready\r\n"),
                     expect(greet, "USER ann\r\n")};
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

class Pop3Conversation : public ::testing::TestWithParam<Conversation> {};

TEST_P(Pop3Conversation, eachSideReceivesExactlyItsBytes) {
    const Conversation& c = GetParam();
    for (const auto& split : testing::allSplits(c.script)) {
        SCOPED_TRACE(split.describe());
        FakeDirectory directory;
        directory.forgetAfterFirstLookup = c.forgetAfterFirstLookup;
        FakePair pair;
        pair.dialAtOnce = c.dialAtOnce;
        pair.security = c.security;
        pair.tlsRequired = c.requireTls;
        testing::play([&](FakePair& p) { return std::make_unique<Pop3Relay>(p, directory); },
                      c.script, split, pair);
        EXPECT_EQ(directory.asked, c.lookups);
        EXPECT_EQ(pair.dials, c.dials);
        EXPECT_EQ(pair.connects, c.connects);
        EXPECT_EQ(pair.tlsConnects, std::vector<bool>(c.connects.size(), c.tlsFromStart));
        EXPECT_EQ(pair.secureRequests, c.secureRequests);
        EXPECT_EQ(pair.clientSecureRequests, c.clientSecureRequests);
        EXPECT_EQ(pair.droppedToServer, "");
        EXPECT_FALSE(pair.clientHeld);
        if (HasFailure()) return;  // one failing split says enough
    }
}

std::string nameOf(const ::testing::TestParamInfo<Conversation>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Identification, Pop3Conversation,
    ::testing::Values(
        Conversation{
            .name = "greetingSwallowedAndUserReplayed",
            .script = {client("USER ann\r\n"), expect(greet, ""), connected(), expect(greet, ""),
                       server("+OK POP3 ready <1896.697170952@pop.example.net>\r\n"),
                       expect(greet, "USER ann\r\n"), server("+OK ann is known\r\n"),
                       expect(greet + "+OK ann is known\r\n", "USER ann\r\n"),
                       client("PASS s3cret\r\n"), server("+OK 2 messages\r\n"),
                       expect(greet + "+OK ann is known\r\n+OK 2 messages\r\n",
                              "USER ann\r\nPASS s3cret\r\n"),
                       // After the replay the server's end is the client's: nothing is added.
                       serverEnded(),
                       expect(greet + "+OK ann is known\r\n+OK 2 messages\r\n",
                              "USER ann\r\nPASS s3cret\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "pipelinedLinesFollowTheReplayedUser",
                     .script = {client("USER ann\r\nPASS s3cret\r\nSTAT\r\n"), expect(greet, ""),
                                connected(), server("+OK ready\r\n"),
                                expect(greet, "USER ann\r\nPASS s3cret\r\nSTAT\r\n"),
                                server("+OK\r\n+OK\r\n+OK 2 320\r\n"),
                                expect(greet + "+OK\r\n+OK\r\n+OK 2 320\r\n",
                                       "USER ann\r\nPASS s3cret\r\nSTAT\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "lowerCaseUserWithBareLineFeed",
                     .script = {client("user ann\n"), connected(), server("+OK ready\r\n"),
                                expect(greet, "USER ann\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "mixedCaseUserKeepsTheNameAndTheAccountsPort",
                     .script = {client("User Bob\r\n"), connected(), server("+OK ready\r\n"),
                                expect(greet, "USER Bob\r\n")},
                     .lookups = {"Bob", "Bob"},
                     .dials = 1,
                     .connects = {{"mail.example.org", 1110}}},
        Conversation{.name = "nameIsCutAfterOneBlankAndNotTrimmed",
                     .script = {client("USER  ann \r\n"), expect(greet + unknownUser, "", true)},
                     .lookups = {" ann "}},
        Conversation{.name = "emptyNameIsLookedUpLikeAnyOther",
                     .script = {client("USER \r\n"), connected(), server("+OK ready\r\n"),
                                expect(greet, "USER \r\n")},
                     .lookups = {"", ""},
                     .dials = 1,
                     .connects = {{"anonymous.example", 110}}},
        Conversation{
            .name = "userWithoutNameIsRefusedAndTheClientGoesOn",
            .script = {client("USER\r\n"), expect(greet + "-ERR user name missing\r\n", ""),
                       client("USER ann\r\n"), connected(), server("+OK ready\r\n"),
                       expect(greet + "-ERR user name missing\r\n", "USER ann\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{
            .name = "unknownUserIsRefusedWithoutDialling",
            .script = {client("USER zed\r\nPASS s3cret\r\n"), expect(greet + unknownUser, "", true),
                       client("USER ann\r\n"), expect(greet + unknownUser, "", true)},
            .lookups = {"zed"}},
        Conversation{.name = "accountGoneAtTheSecondLookup",
                     .script = {client("USER ann\r\n"), expect(greet, ""), dialDone(),
                                expect(greet + unknownUser, "", true)},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .dialAtOnce = false,
                     .forgetAfterFirstLookup = true}),
    nameOf);

INSTANTIATE_TEST_SUITE_P(
    BeforeUser, Pop3Conversation,
    ::testing::Values(
        Conversation{
            .name = "capaIsAnsweredAndTheClientGoesOn",
            .script = {client("CAPA\r\n"), expect(greet + capa, ""), client("capa\r\n"),
                       expect(greet + capa + capa, ""), client("USER ann\r\n"), connected(),
                       server("+OK ready\r\n"), expect(greet + capa + capa, "USER ann\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{
            .name = "quitEndsThePairAndWhatFollowsIsIgnored",
            .script = {client("QUIT\r\nUSER ann\r\n"), expect(greet + "+OK bye\r\n", "", true)}},
        Conversation{
            .name = "otherCommandsAreRefusedAndTheClientGoesOn",
            .script = {client("STAT\r\nUSERann\r\nAPOP ann c4c9334bac560ecc979e58001b3e22fb\r\n"
                              "\r\n"),
                       expect(greet + userFirst + userFirst + userFirst + userFirst, ""),
                       client("USER ann\r\n"), connected(), server("+OK ready\r\n"),
                       expect(greet + userFirst + userFirst + userFirst + userFirst,
                              "USER ann\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "overlongLineEndsThePair",
                     .script = {client("USER " + std::string(600, 'a') + "\r\n"),
                                expect(greet + tooLong, "", true)}},
        Conversation{.name = "overlongLineEndsThePairBeforeItsEnd",
                     .script = {client(std::string(513, 'x')), expect(greet + tooLong, "", true)}},
        Conversation{// 512 bytes with the line end: the longest line still read
                     .name = "longestCommandIsStillRead",
                     .script = {client("USER " + std::string(505, 'a') + "\r\n"),
                                expect(greet + unknownUser, "", true)},
                     .lookups = {std::string(505, 'a')}}),
    nameOf);

const std::string capaStls =
    "+OK capability list follows\r\nUSER\r\nSASL PLAIN LOGIN XOAUTH2 "
    "OAUTHBEARER\r\nUIDL\r\nTOP\r\nSTLS\r\n.\r\n";
const std::string capaStlsOnly = "+OK capability list follows\r\nUIDL\r\nTOP\r\nSTLS\r\n.\r\n";
const std::string capaNoLogin = "+OK capability list follows\r\nUIDL\r\nTOP\r\n.\r\n";
const std::string beginTls = "+OK begin TLS\r\n";
const std::string tlsFirst = "-ERR [AUTH] TLS required first\r\n";
constexpr auto canSecure = net::ClientSecurity::canSecure;
constexpr auto securedFromStart = net::ClientSecurity::secured;

// STLS towards the client: offered only with a certificate, and afterwards the client
// starts afresh; nothing it sent in cleartext behind STLS is taken as its own.
INSTANTIATE_TEST_SUITE_P(
    ClientTls, Pop3Conversation,
    ::testing::Values(
        Conversation{.name = "withoutACertificateStlsIsNeitherOfferedNorStarted",
                     .script = {client("CAPA\r\nSTLS\r\n"),
                                expect(greet + capa + "-ERR TLS not available\r\n", "")}},
        Conversation{
            .name = "stlsIsOfferedAndTheConversationGoesOnUnderTls",
            .script = {client("CAPA\r\n"), expect(greet + capaStls, ""), client("STLS\r\n"),
                       expect(greet + capaStls + beginTls, ""), clientSecured(),
                       client("CAPA\r\nUSER ann\r\n"), connected(), server("+OK ready\r\n"),
                       expect(greet + capaStls + beginTls + capa, "USER ann\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .security = canSecure,
            .clientSecureRequests = 1},
        Conversation{// A man in the middle appends a USER of his choice to the cleartext STLS.
                     .name = "aCommandInjectedBehindStlsIsDiscarded",
                     .script = {client("STLS\r\nUSER ann\r\n"), expect(greet + beginTls, ""),
                                clientSecured(), expect(greet + beginTls, ""), client("QUIT\r\n"),
                                expect(greet + beginTls + "+OK bye\r\n", "", true)},
                     .security = canSecure,
                     .clientSecureRequests = 1},
        Conversation{.name = "stlsOverTlsIsRefused",
                     .script = {client("CAPA\r\nSTLS\r\n"),
                                expect(greet + capa + "-ERR TLS already active\r\n", "")},
                     .security = securedFromStart},
        Conversation{
            .name = "requiredTlsRefusesEveryLoginCommandUntilStls",
            .script = {client("CAPA\r\nUSER ann\r\nPASS pw\r\nAPOP ann 0123\r\nAUTH PLAIN\r\n"),
                       expect(greet + capaStlsOnly + tlsFirst + tlsFirst + tlsFirst + tlsFirst, ""),
                       client("STLS\r\n"), clientSecured(), client("USER ann\r\n"), connected(),
                       server("+OK ready\r\n"),
                       expect(greet + capaStlsOnly + tlsFirst + tlsFirst + tlsFirst + tlsFirst +
                                  beginTls,
                              "USER ann\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .security = canSecure,
            .requireTls = true,
            .clientSecureRequests = 1},
        Conversation{.name = "requiredTlsIsMetByTlsFromTheFirstByte",
                     .script = {client("USER ann\r\n"), connected(), server("+OK ready\r\n"),
                                expect(greet, "USER ann\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer,
                     .security = securedFromStart,
                     .requireTls = true},
        Conversation{
            .name = "requiredTlsWithoutAWayToItOffersNoLogin",
            .script = {client("CAPA\r\nUSER ann\r\n"), expect(greet + capaNoLogin + tlsFirst, "")},
            .requireTls = true}),
    nameOf);

const std::string plainAnn = "AGFubgBzZWNyZXQ=";  // NUL ann NUL secret
const std::string capaWith(const std::string& sasl) {
    return "+OK\r\nUSER\r\n" + sasl + "TOP\r\n.\r\n";
}

// How the login ended, told once with the server's answer to it, however the reads fall;
// only then may the pair move the bytes itself.
TEST(Pop3LoginOutcome, toldOnceWithTheAnswerToTheLogin) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> logins;
    };
    const std::vector<Case> cases = {
        {"userThenPassAccepted",
         annIsUp({server("+OK\r\n"), client("PASS secret\r\n"), server("+OK logged in\r\n")}),
         {"routed ann: +OK logged in"}},
        {"passRefused",
         annIsUp({server("+OK\r\n"), client("PASS wrong\r\n"),
                  server("-ERR [AUTH] Authentication failed.\r\n")}),
         {"refused ann: -ERR [AUTH] Authentication failed."}},
        {"userRefused",
         annIsUp({server("-ERR no such mailbox\r\n")}),
         {"refused ann: -ERR no such mailbox"}},
        {"userAndPassAnsweredInOneRead",
         annIsUp({client("PASS secret\r\n"), server("+OK\r\n-ERR [AUTH] no\r\n+OK bye\r\n")}),
         {"refused ann: -ERR [AUTH] no"}},
        {"notYetAnswered", annIsUp({server("+OK\r\n"), client("PASS secret\r\n")}), {}},
        {"saslPlainRefused",
         {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(), server("+OK ready\r\n"),
          server(capaWith("SASL PLAIN\r\n")), server("-ERR [AUTH] Authentication failed\r\n")},
         {"refused ann: -ERR [AUTH] Authentication failed"}},
        {"saslPlainAccepted",
         {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(), server("+OK ready\r\n"),
          server(capaWith("SASL PLAIN\r\n")), server("+OK logged in\r\n")},
         {"routed ann: +OK logged in"}},
        {"plainBecomesUserAndPassRefusedAtPass",
         {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(), server("+OK ready\r\n"),
          server(capaWith("")), server("+OK\r\n"), server("-ERR [AUTH] wrong\r\n")},
         {"refused ann: -ERR [AUTH] wrong"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::playAllSplitsOf<Pop3Relay, FakeDirectory>(c.script, [&](const FakePair& pair) {
            EXPECT_EQ(pair.logins, c.logins);
            EXPECT_EQ(pair.passThroughs, c.logins.empty() ? 0 : 1);
        });
        if (HasFailure()) return;
    }
}

// AUTH PLAIN and AUTH LOGIN name the account by the authentication identity; the server
// gets the same mechanism where its CAPA offers it, and USER and PASS where not.
INSTANTIATE_TEST_SUITE_P(
    Sasl, Pop3Conversation,
    ::testing::Values(
        Conversation{.name = "plainWithInitialResponseWhereTheServerOffersIt",
                     .script = {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(),
                                server("+OK ready\r\n"), expect(greet, "CAPA\r\n"),
                                server(capaWith("SASL LOGIN PLAIN\r\n")),
                                expect(greet, "CAPA\r\nAUTH PLAIN " + plainAnn + "\r\n"),
                                server("+OK logged in\r\n"),
                                expect(greet + "+OK logged in\r\n",
                                       "CAPA\r\nAUTH PLAIN " + plainAnn + "\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{
            .name = "promptedPlainBecomesUserAndPassForAServerWithoutSasl",
            .script = {client("auth plain\r\n"), expect(greet + "+ \r\n", ""),
                       client(plainAnn + "\r\nSTAT\r\n"), connected(), server("+OK ready\r\n"),
                       server(capaWith("SASL GSSAPI\r\n")),
                       expect(greet + "+ \r\n", "CAPA\r\nUSER ann\r\n"), server("+OK\r\n"),
                       expect(greet + "+ \r\n", "CAPA\r\nUSER ann\r\nPASS secret\r\nSTAT\r\n"),
                       server("+OK logged in\r\n+OK 2 320\r\n"),
                       expect(greet + "+ \r\n+OK logged in\r\n+OK 2 320\r\n",
                              "CAPA\r\nUSER ann\r\nPASS secret\r\nSTAT\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{
            .name = "loginStepByStepWhereTheServerOffersIt",
            .script = {client("AUTH LOGIN\r\n"), expect(greet + "+ VXNlcm5hbWU6\r\n", ""),
                       client("YW5u\r\n"),
                       expect(greet + "+ VXNlcm5hbWU6\r\n+ UGFzc3dvcmQ6\r\n", ""),
                       client("c2VjcmV0\r\n"), connected(), server("+OK ready\r\n"),
                       server(capaWith("SASL PLAIN LOGIN\r\n")), server("+ VXNlcm5hbWU6\r\n"),
                       server("+ UGFzc3dvcmQ6\r\n"),
                       expect(greet + "+ VXNlcm5hbWU6\r\n+ UGFzc3dvcmQ6\r\n",
                              "CAPA\r\nAUTH LOGIN\r\nYW5u\r\nc2VjcmV0\r\n"),
                       server("+OK logged in\r\n"),
                       expect(greet + "+ VXNlcm5hbWU6\r\n+ UGFzc3dvcmQ6\r\n+OK logged in\r\n",
                              "CAPA\r\nAUTH LOGIN\r\nYW5u\r\nc2VjcmV0\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "aServerWithoutCapaGetsUserAndItsRefusalAnswersTheClient",
                     .script = {client("AUTH LOGIN YW5u\r\n"), client("c2VjcmV0\r\n"), connected(),
                                server("+OK ready\r\n"), server("-ERR what?\r\n"),
                                expect(greet + "+ UGFzc3dvcmQ6\r\n", "CAPA\r\nUSER ann\r\n"),
                                server("-ERR no such mailbox\r\n"), client("QUIT\r\n"),
                                expect(greet + "+ UGFzc3dvcmQ6\r\n-ERR no such mailbox\r\n",
                                       "CAPA\r\nUSER ann\r\nQUIT\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "aRefusedMechanismIsPassedOn",
                     .script = {client("AUTH LOGIN YW5u\r\nc2VjcmV0\r\n"), connected(),
                                server("+OK ready\r\n"), server(capaWith("SASL LOGIN\r\n")),
                                server("-ERR [SYS/TEMP] try later\r\n"),
                                expect(greet + "+ UGFzc3dvcmQ6\r\n-ERR [SYS/TEMP] try later\r\n",
                                       "CAPA\r\nAUTH LOGIN\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{
            .name = "mechanismsCancelAndMalformedAnswers",
            .script = {client(
                           "AUTH\r\nAUTH CRAM-MD5\r\nAUTH PLAIN\r\n*\r\nAUTH PLAIN !!!\r\n"
                           "AUTH PLAIN YW5uAHNlY3JldA==\r\nAUTH LOGIN !!!\r\nAUTH LOGIN\r\n*\r\n"),
                       expect(greet + "+OK\r\nPLAIN\r\nLOGIN\r\nXOAUTH2\r\nOAUTHBEARER\r\n.\r\n" +
                                  "-ERR unrecognized authentication type\r\n" + "+ \r\n" +
                                  "-ERR authentication cancelled\r\n" +
                                  "-ERR invalid authentication response\r\n" +
                                  "-ERR invalid authentication response\r\n" +
                                  "-ERR invalid authentication response\r\n" +
                                  "+ VXNlcm5hbWU6\r\n-ERR authentication cancelled\r\n",
                              "")}},
        Conversation{.name = "anUnknownIdentityEndsThePair",
                     .script = {client("AUTH PLAIN AGV2ZQBzZWNyZXQ=\r\n"),  // eve
                                expect(greet + unknownUser, "", true)},
                     .lookups = {"eve", "secret"}}),
    nameOf);

const std::string annToken = testing::xoauth2("ann", "ya29.good");
const std::string annBearer = testing::oauthBearer("a=ann", "ya29.good");
const std::string challenge = "+ " + testing::errorChallenge + "\r\n";
// Past the 255 octets of a command line once "AUTH XOAUTH2 " stands before it.
const std::string annLongToken = testing::xoauth2("ann", std::string(300, 't'));
const std::string noSuchMechanism = "-ERR [AUTH] The mail server does not take XOAUTH2\r\n";

// XOAUTH2 and OAUTHBEARER name the account by their user; the server gets the exchange
// only where its CAPA offers the mechanism, and its error challenge reaches the client.
INSTANTIATE_TEST_SUITE_P(
    OAuth2, Pop3Conversation,
    ::testing::Values(
        Conversation{.name = "xoauth2WithInitialResponseWhereTheServerOffersIt",
                     .script = {client("AUTH XOAUTH2 " + annToken + "\r\n"), connected(),
                                server("+OK ready\r\n"), expect(greet, "CAPA\r\n"),
                                server(capaWith("SASL PLAIN XOAUTH2\r\n")),
                                expect(greet, "CAPA\r\nAUTH XOAUTH2 " + annToken + "\r\n"),
                                server("+OK logged in\r\n"),
                                expect(greet + "+OK logged in\r\n",
                                       "CAPA\r\nAUTH XOAUTH2 " + annToken + "\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{
            .name = "promptedOauthbearerThenErrorChallengeAndASecondTryOnTheSameConnection",
            .script = {client("AUTH OAUTHBEARER\r\n"), expect(greet + "+ \r\n", ""),
                       client(annBearer + "\r\n"), connected(), server("+OK ready\r\n"),
                       server(capaWith("SASL OAUTHBEARER\r\n")),
                       expect(greet + "+ \r\n", "CAPA\r\nAUTH OAUTHBEARER " + annBearer + "\r\n"),
                       server(challenge),
                       expect(greet + "+ \r\n" + challenge,
                              "CAPA\r\nAUTH OAUTHBEARER " + annBearer + "\r\n"),
                       client("\r\n"), server("-ERR [AUTH] Authentication failed.\r\n"),
                       client("AUTH OAUTHBEARER " + annBearer + "\r\n"), server("+OK\r\n"),
                       expect(greet + "+ \r\n" + challenge +
                                  "-ERR [AUTH] Authentication failed.\r\n+OK\r\n",
                              "CAPA\r\nAUTH OAUTHBEARER " + annBearer +
                                  "\r\n\r\nAUTH OAUTHBEARER " + annBearer + "\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "aResponseTooLongForACommandLineFollowsTheServersPrompt",
                     .script = {client("AUTH XOAUTH2 " + annLongToken + "\r\n"), connected(),
                                server("+OK ready\r\n"), server(capaWith("SASL XOAUTH2\r\n")),
                                expect(greet, "CAPA\r\nAUTH XOAUTH2\r\n"), server("+ \r\n"),
                                expect(greet, "CAPA\r\nAUTH XOAUTH2\r\n" + annLongToken + "\r\n"),
                                server("+OK\r\n"),
                                expect(greet + "+OK\r\n",
                                       "CAPA\r\nAUTH XOAUTH2\r\n" + annLongToken + "\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{
            .name = "aServerThatHangsUpOnTheTokenHangsUpOnTheClient",
            .script = {client("AUTH XOAUTH2 " + annToken + "\r\n"), connected(),
                       server("+OK ready\r\n"), server(capaWith("SASL XOAUTH2\r\n")), serverEnded(),
                       expect(greet, "CAPA\r\nAUTH XOAUTH2 " + annToken + "\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "aServerWithoutTheMechanismGetsNothingOfTheClients",
                     .script = {client("AUTH XOAUTH2 " + annToken + "\r\n"), connected(),
                                server("+OK ready\r\n"), server(capaWith("SASL PLAIN LOGIN\r\n")),
                                expect(greet + noSuchMechanism, "CAPA\r\n", true)},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "noUserNamedIsRefusedAndTheClientMayGoOn",
                     .script = {client("AUTH XOAUTH2 " + testing::xoauth2("", "ya29.good") +
                                       "\r\n" + "AUTH OAUTHBEARER " +
                                       testing::oauthBearer("", "ya29.good") + "\r\nQUIT\r\n"),
                                expect(greet + "-ERR [AUTH] No user named\r\n" +
                                           "-ERR [AUTH] No user named\r\n+OK bye\r\n",
                                       "", true)}},
        Conversation{.name = "anUnknownUserEndsThePair",
                     .script = {client("AUTH OAUTHBEARER " +
                                       testing::oauthBearer("a=eve", "ya29.good") + "\r\n"),
                                expect(greet + unknownUser, "", true)},
                     .lookups = {"eve"}}),
    nameOf);

TEST(Pop3Relay, aServerWithoutTheMechanismIsNamedWithIt) {
    FakeDirectory directory;
    FakePair pair;
    Pop3Relay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("AUTH XOAUTH2 " + annToken + "\r\n");
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData("+OK ready\r\n" + capaWith("SASL PLAIN\r\n"));
    ASSERT_EQ(pair.problems.size(), 1u);
    EXPECT_EQ(pair.problems[0], "the POP3 server pop.example.net:110 does not offer XOAUTH2");
}

TEST(Pop3Relay, takesAnOAuth2LineOf16KbWhereOtherCommandsStopAt512) {
    const std::string token = testing::xoauth2("ann", std::string(12 * 1024, 't'));
    ASSERT_GT(token.size(), 16000u);
    FakeDirectory directory;
    FakePair pair;
    Pop3Relay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("AUTH XOAUTH2 " + token + "\r\n");
    EXPECT_EQ(pair.toClient, greet);
    EXPECT_EQ(directory.asked, (std::vector<std::string>{"ann", "ann"}));
}

INSTANTIATE_TEST_SUITE_P(
    ServerGreeting, Pop3Conversation,
    ::testing::Values(
        Conversation{
            // The client still waits for the answer to its USER: it hears why it gets none.
            .name = "aServerThatEndsBeforeAnsweringUser",
            .script = {client("USER ann\r\n"), connected(), server("+OK ready\r\n"), serverEnded(),
                       expect(greet + unavailable, "USER ann\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "greetingInPiecesIsOneLine",
                     .script = {client("USER ann\r\n"), connected(), server("+OK POP3 "),
                                expect(greet, ""), server("ready\r"), expect(greet, ""),
                                server("\n"), expect(greet, "USER ann\r\n"), server("+OK\r\n"),
                                expect(greet + "+OK\r\n", "USER ann\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "bytesAfterTheGreetingInTheSameReadAreRelayed",
                     .script = {client("USER ann\r\n"), connected(),
                                server("+OK ready\r\n+OK ann is known\r\n"),
                                expect(greet + "+OK ann is known\r\n", "USER ann\r\n")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "negativeGreetingAnswersTheClientsUser",
                     .script = {client("USER ann\r\nPASS s3cret\r\n"), connected(),
                                server("-ERR too many connections\r\n"),
                                expect(greet + "-ERR too many connections\r\n", "", true)},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{
            .name = "foreignGreetingIsRefused",
            .script = {client("USER ann\r\n"), connected(), server("* OK IMAP4rev1 ready\r\n"),
                       expect(greet + unavailable, "", true)},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{
            .name = "overlongGreetingIsRefused",
            .script = {client("USER ann\r\n"), connected(), server("+OK " + std::string(5000, 'g')),
                       expect(greet + unavailable, "", true)},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        // The net layer ends the pair after serverEnded(); the relay only answers.
        Conversation{
            .name = "unreachableServer",
            .script = {client("USER ann\r\n"), serverEnded(), expect(greet + unavailable, "")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer},
        Conversation{.name = "serverEndsInsideItsGreeting",
                     .script = {client("USER ann\r\nPASS s3cret\r\n"), connected(),
                                server("+OK PO"), serverEnded(), expect(greet + unavailable, "")},
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer}),
    nameOf);

INSTANTIATE_TEST_SUITE_P(
    Relaying, Pop3Conversation,
    ::testing::Values(
        Conversation{
            .name = "clientDataDuringTheDialAndTheConnectIsKeptInOrder",
            .script = {client("USER ann\r\nPASS s3"), client("cret\r\n"), expect(greet, ""),
                       dialDone(), client("STAT\r\n"), connected(), client("LIST\r\n"),
                       expect(greet, ""), server("+OK ready\r\n"),
                       expect(greet, "USER ann\r\nPASS s3cret\r\nSTAT\r\nLIST\r\n"),
                       client("UIDL\r\n"),
                       expect(greet, "USER ann\r\nPASS s3cret\r\nSTAT\r\nLIST\r\nUIDL\r\n")},
            .lookups = {"ann", "ann"},
            .dials = 1,
            .connects = annsServer,
            .dialAtOnce = false},
        Conversation{// a client may retry USER after a failed PASS: same server, no new lookup
                     .name = "laterCommandsGoToTheSameServerUnchanged",
                     .script = annIsUp({client("CAPA\r\nUSER Bob\r\nQUIT\r\n"),
                                        expect(greet, "USER ann\r\nCAPA\r\nUSER Bob\r\nQUIT\r\n")}),
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer},
        Conversation{.name = "longLinesPassUntouched",
                     .script = annIsUp({client(std::string(1000, 'c') + "\r\n"),
                                        server(std::string(1000, 's') + "\r\n"),
                                        expect(greet + std::string(1000, 's') + "\r\n",
                                               "USER ann\r\n" + std::string(1000, 'c') + "\r\n")}),
                     .lookups = {"ann", "ann"},
                     .dials = 1,
                     .connects = annsServer}),
    nameOf);

const std::string noTls = "-ERR no secure connection to the mail server\r\n";

// Nothing that names the account goes to a server before the connection is secured.
INSTANTIATE_TEST_SUITE_P(
    Tls, Pop3Conversation,
    ::testing::Values(
        Conversation{
            .name = "implicitTlsRunsAsCleartextOnceConnected",
            .script = {client("USER tina\r\nPASS pw\r\n"), connected(),
                       server("+OK secure ready\r\n"), expect(greet, "USER tina\r\nPASS pw\r\n"),
                       server("+OK\r\n"), expect(greet + "+OK\r\n", "USER tina\r\nPASS pw\r\n")},
            .lookups = {"tina", "tina"},
            .dials = 1,
            .connects = {{"pop.secure.example", 995}},
            .tlsFromStart = true},
        Conversation{
            .name = "stlsBeforeTheReplay",
            .script = {client("USER stan\r\nPASS pw\r\n"), connected(), server("+OK ready\r\n"),
                       expect(greet, "STLS\r\n"), server("+OK begin TLS\r\n"),
                       expect(greet, "STLS\r\n"), secured(),
                       expect(greet, "STLS\r\nUSER stan\r\nPASS pw\r\n"), server("+OK\r\n"),
                       expect(greet + "+OK\r\n", "STLS\r\nUSER stan\r\nPASS pw\r\n")},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"pop.stls.example", 110}},
            .secureRequests = 1},
        Conversation{
            // Bytes behind the answer to STLS came in cleartext and are never relayed.
            .name = "cleartextAfterTheStlsAnswerIsDropped",
            .script = {client("USER stan\r\n"), connected(), server("+OK ready\r\n"),
                       server("+OK begin TLS\r\n+OK injected\r\n"), secured(), server("+OK\r\n"),
                       expect(greet + "+OK\r\n", "STLS\r\nUSER stan\r\n")},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"pop.stls.example", 110}},
            .secureRequests = 1},
        Conversation{// Its text came in the clear, from a server not yet checked: not shown.
                     .name = "aGreetingThatRefusesIsNotPassedOnForAnStlsAccount",
                     .script = {client("USER stan\r\nPASS pw\r\n"), connected(),
                                server("-ERR go to http://x\r\n"), expect(greet + noTls, "", true)},
                     .lookups = {"stan", "stan"},
                     .dials = 1,
                     .connects = {{"pop.stls.example", 110}}},
        Conversation{
            // However the reads cut them, the line after the greeting answers STLS.
            .name = "theLineAfterTheGreetingAnswersStls",
            .script = {client("USER stan\r\n"), connected(), server("+OK ready\r\n-ERR no\r\n"),
                       expect(greet + noTls, "STLS\r\n", true)},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"pop.stls.example", 110}}},
        Conversation{
            .name = "aServerThatRefusesStlsNeverSeesTheLogin",
            .script = {client("USER stan\r\nPASS pw\r\n"), connected(), server("+OK ready\r\n"),
                       server("-ERR not here\r\n"), expect(greet + noTls, "STLS\r\n", true)},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"pop.stls.example", 110}}},
        Conversation{
            .name = "aFailedHandshakeNeverSeesTheLogin",
            .script = {client("USER stan\r\nPASS pw\r\n"), connected(), server("+OK ready\r\n"),
                       server("+OK begin TLS\r\n"), tlsFailed(), expect(greet + noTls, "STLS\r\n")},
            .lookups = {"stan", "stan"},
            .dials = 1,
            .connects = {{"pop.stls.example", 110}},
            .secureRequests = 1},
        Conversation{
            .name = "anImplicitTlsServerWhoseCertificateFails",
            .script = {client("USER tina\r\nPASS pw\r\n"), tlsFailed(), expect(greet + noTls, "")},
            .lookups = {"tina", "tina"},
            .dials = 1,
            .connects = {{"pop.secure.example", 995}},
            .tlsFromStart = true}),
    nameOf);

// Unidentified clients must not keep the outside link up; identified traffic must, in
// both directions and also while the relay still holds or swallows it.
TEST(Pop3Relay, rearmsIdleOnEveryBlockOfAnIdentifiedPair) {
    FakeDirectory directory;
    FakePair pair;
    pair.dialAtOnce = false;
    Pop3Relay relay(pair, directory);
    relay.clientAccepted();

    relay.clientData("CAPA\r\n");
    relay.clientData("NOOP\r\n");
    EXPECT_EQ(pair.rearms, 0);
    relay.clientData("USER ann\r\nPASS s3cret\r\n");  // the dial itself re-arms
    EXPECT_EQ(pair.dials, 1);
    EXPECT_EQ(pair.rearms, 0);
    relay.clientData("STAT\r\n");
    EXPECT_EQ(pair.rearms, 1);
    pair.finishDial();
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData("+OK re");
    EXPECT_FALSE(pair.isRelaying);
    relay.serverData("ady\r\n");
    // USER has gone out, but until the server answers it the pair bounds the wait.
    EXPECT_FALSE(pair.isRelaying);
    EXPECT_EQ(pair.rearms, 3);
    relay.serverData("+OK\r\n+OK\r\n");
    EXPECT_TRUE(pair.isRelaying);
    relay.clientData("LIST\r\n");
    relay.serverData("+OK 2 messages\r\n");
    EXPECT_EQ(pair.rearms, 6);
    EXPECT_EQ(pair.toServer, "USER ann\r\nPASS s3cret\r\nSTAT\r\nLIST\r\n");
}

// A client that ends before its server is reached waits for the server only if it sent
// something behind the command that named its account.
TEST(Pop3Relay, onlyWhatFollowsTheNameIsWorthTheServerOnceTheClientEnds) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"USER ann\r\n"}, false},
        {{"AUTH PLAIN AGFubgBwdw==\r\n"}, false},
        {{"USER ann\r\nPASS pw\r\nRETR 1\r\nQUIT\r\n"}, true},
        {{"USER ann\r\n", "PASS pw\r\n"}, true},
    };
    for (const auto& [blocks, more] : cases) {
        SCOPED_TRACE(blocks.front());
        FakeDirectory directory;
        FakePair pair;
        pair.dialAtOnce = false;
        Pop3Relay relay(pair, directory);
        relay.clientAccepted();
        for (const auto& block : blocks) relay.clientData(block);
        EXPECT_EQ(pair.dials, 1);
        EXPECT_EQ(relay.sentMoreThanItsName(), more);
    }
}

// The name an unknown client gave is told for the log, and never the password.
TEST(Pop3Relay, anUnknownUserIsToldByName) {
    FakeDirectory directory;
    FakePair pair;
    Pop3Relay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("USER nobody\r\nPASS s3cret\r\n");
    EXPECT_EQ(pair.unknown, std::vector<std::string>{"nobody"});
    EXPECT_TRUE(pair.accounts.empty());

    // Gone from the file during the dial: told as well.
    FakeDirectory changing;
    changing.forgetAfterFirstLookup = true;
    FakePair other;
    Pop3Relay later(other, changing);
    later.clientAccepted();
    later.clientData("USER ann\r\n");
    EXPECT_EQ(other.accounts, std::vector<std::string>{"ann"});
    EXPECT_EQ(other.unknown, std::vector<std::string>{"ann"});
}

TEST(Pop3Relay, stopsReadingTheClientWhileItHoldsTooMuch) {
    constexpr std::size_t holdBound = 64 * 1024;
    const std::string big(holdBound, 'h');
    struct Case {
        const char* name;
        std::vector<std::string> reads;  // client reads while the dial runs
        std::vector<bool> heldAfter;
    };
    const Case cases[] = {
        {"later reads", {"USER ann\r\n", big, "x"}, {false, false, true}},
        {"the identifying read", {"USER ann\r\n" + big + "x"}, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDirectory directory;
        FakePair pair;
        pair.dialAtOnce = false;
        Pop3Relay relay(pair, directory);
        relay.clientAccepted();
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            relay.clientData(c.reads[i]);
            EXPECT_EQ(pair.clientHeld, c.heldAfter[i]) << "after read " << i;
        }
        pair.finishDial();
        pair.serverConnected = true;
        relay.serverConnected();
        EXPECT_TRUE(pair.clientHeld);
        relay.serverData("+OK ready\r\n");
        EXPECT_FALSE(pair.clientHeld);
        EXPECT_EQ(pair.toServer, "USER ann\r\n" + big + "x");
    }
}

// Records where each sent block lies, to see that relaying copies nothing itself.
class SendLog final : public net::PairActions {
  public:
    struct Send {
        const char* data;
        std::size_t size;
    };
    std::vector<Send> toClient;
    std::vector<Send> toServer;
    std::string hostName = "gateway.example";

    void sendToClient(std::string_view bytes) override {
        toClient.push_back({bytes.data(), bytes.size()});
    }
    void sendToServer(std::string_view bytes) override {
        toServer.push_back({bytes.data(), bytes.size()});
    }
    void connectServer(const std::string&, std::uint16_t, bool) override {}
    void secureServer() override {}
    void reportProblem(std::string_view) override {}
    void identified(std::string_view, std::string_view) override {}
    void endPair() override {}
    void holdClient(bool) override {}
    void inetConnect(std::function<void()> then) override { then(); }
    void rearmIdle() override {}
    void relaying() override {}
    const std::string& localHostName() const override { return hostName; }
};

TEST(Pop3Relay, relaysALargeBlockAsOneSendOfTheSameBytes) {
    FakeDirectory directory;
    SendLog pair;
    Pop3Relay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("USER ann\r\n");
    relay.serverConnected();
    relay.serverData("+OK ready\r\n");
    ASSERT_EQ(pair.toServer.size(), 1u);  // the replayed USER line

    const std::string message(4 * 1024 * 1024, 'm');
    relay.serverData(message);
    ASSERT_EQ(pair.toClient.size(), 2u);  // the greeting, then the message
    EXPECT_EQ(pair.toClient[1].data, message.data());
    EXPECT_EQ(pair.toClient[1].size, message.size());

    const std::string upload(1024 * 1024, 'u');
    relay.clientData(upload);
    ASSERT_EQ(pair.toServer.size(), 2u);
    EXPECT_EQ(pair.toServer[1].data, upload.data());
    EXPECT_EQ(pair.toServer[1].size, upload.size());
}

}  // namespace
}  // namespace postwick::relay
