#include "relay/smtp_relay.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/base64.h"
#include "conversation_script.h"
#include "fake_pair.h"
#include "oauth_messages.h"

namespace postwick::relay {
namespace {

using namespace std::string_literals;
using accounts::ServerAddress;
using accounts::ServerLookup;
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

// Accounts by sender address, by Base64 login name and by plain user name, each with a
// server of its own so that a connection shows which lookup found it. Every lookup is
// recorded as "route:key", the key exactly as the relay passed it.
class FakeDirectory final : public accounts::AccountDirectory {
  public:
    std::map<std::string, ServerAddress, std::less<>> senders = {
        {"ann@example.org", {"mx.sender.example", 25}},
        {"", {"bounces.example", 25}},  // a line with an empty sender field
        {"tess@example.org", {"smtp.tls.example", 587, accounts::Security::startTls}},
        {"ivy@example.org", {"smtp.tls.example", 465, accounts::Security::implicitTls}},
        {"amy@example.org", {"mx.sender.example", 25}},  // ann's server
        {"tom@example.org", {"mx.sender.example", 25, accounts::Security::startTls}},
    };
    std::map<std::string, ServerAddress, std::less<>> logins = {
        {"YW5u", {"mail.login.example", 2525}},  // "ann"
    };
    std::map<std::string, ServerAddress, std::less<>> users = {
        {"ann", {"mail.plain.example", 587}},
        {"tess", {"smtp.tls.example", 587, accounts::Security::startTls}},
    };
    mutable std::vector<std::string> lookups;
    // From this many lookups on, nothing is found: the file changed under the relay.
    mutable int lookupsBeforeGone = -1;

    ServerLookup popServer(std::string_view /*userName*/) const override { return std::nullopt; }
    ServerLookup smtpServerForSender(std::string_view address) const override {
        return find("sender:", address, senders, address);
    }
    ServerLookup smtpServerForLogin(std::string_view base64Line) const override {
        std::string_view name = base64Line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
            name.remove_suffix(1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        return find("login:", base64Line, logins, name);
    }
    ServerLookup smtpServerForUser(std::string_view userName) const override {
        return find("user:", userName, users, userName);
    }

  private:
    std::optional<ServerAddress> find(std::string_view route, std::string_view asPassed,
                                      const std::map<std::string, ServerAddress, std::less<>>& map,
                                      std::string_view key) const {
        lookups.push_back(std::string(route).append(asPassed));
        if (lookupsBeforeGone >= 0 && static_cast<int>(lookups.size()) > lookupsBeforeGone)
            return std::nullopt;
        const auto found = map.find(key);
        if (found == map.end()) return std::nullopt;
        return found->second;
    }
};

const std::string greeting = "220 gateway.example\r\n";
const std::string ehloReply =
    "250-gateway.example\r\n"
    "250-PIPELINING\r\n"
    "250-SIZE\r\n"
    "250-8BITMIME\r\n"
    "250-ENHANCEDSTATUSCODES\r\n"
    "250-SMTPUTF8\r\n"
    "250-AUTH=LOGIN\r\n"
    "250 AUTH OAUTHBEARER XOAUTH2 LOGIN PLAIN\r\n";
const std::string helo = "HELO gateway.example\r\n";
const std::string ehlo = "EHLO gateway.example\r\n";
const std::string userPrompt = "334 VXNlcm5hbWU6\r\n";
const std::string passwordPrompt = "334 UGFzc3dvcmQ6\r\n";

using Connects = std::vector<std::pair<std::string, std::uint16_t>>;
const Connects senderServer = {{"mx.sender.example", 25}};
const Connects loginServer = {{"mail.login.example", 2525}};
const Connects plainServer = {{"mail.plain.example", 587}};

struct Row {
    std::string name;
    Script script;
    std::vector<std::string> lookups = {};  // every lookup, in order
    Connects connects = {};
    int dials = 0;
    bool dialAtOnce = true;
    int lookupsBeforeGone = -1;
    bool tlsFromStart = false;
    int secureRequests = 0;
    net::ClientSecurity security = net::ClientSecurity::plain;  // towards the client
    bool requireTls = false;
    int clientSecureRequests = 0;
    std::vector<bool> tlsConnects = {};  // when the connections differ; else tlsFromStart
    bool answered = false;               // clientAnswered() at the end
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Every row under every split, each on a fresh pair and a fresh directory; besides the
// script's own expectations, what was asked of the directory and the pair.
class Conversations : public ::testing::TestWithParam<Row> {
  protected:
    SmtpRelay* relayOfRow = nullptr;
};

TEST_P(Conversations, playUnderEverySplit) {
    const Row& row = GetParam();
    for (const auto& split : testing::allSplits(row.script)) {
        SCOPED_TRACE(split.describe());
        FakeDirectory directory;
        directory.lookupsBeforeGone = row.lookupsBeforeGone;
        FakePair pair;
        pair.dialAtOnce = row.dialAtOnce;
        pair.security = row.security;
        pair.tlsRequired = row.requireTls;
        bool answered = false;
        testing::play(
            [&](FakePair& p) {
                auto relay = std::make_unique<SmtpRelay>(p, directory);
                relayOfRow = relay.get();
                return relay;
            },
            row.script, split, pair,
            [&] { answered = relayOfRow->clientBacklog() == net::ClientBacklog::answered; });
        EXPECT_EQ(answered, row.answered);
        EXPECT_EQ(directory.lookups, row.lookups);
        EXPECT_EQ(pair.connects, row.connects);
        EXPECT_EQ(pair.dials, row.dials);
        EXPECT_EQ(pair.tlsConnects, row.tlsConnects.empty()
                                        ? std::vector<bool>(row.connects.size(), row.tlsFromStart)
                                        : row.tlsConnects);
        EXPECT_EQ(pair.secureRequests, row.secureRequests);
        EXPECT_EQ(pair.clientSecureRequests, row.clientSecureRequests);
        EXPECT_EQ(pair.droppedToServer, "");
        EXPECT_FALSE(pair.clientHeld);
        if (HasFailure()) return;
    }
}

const std::string ehloStartTls =
    "250-gateway.example\r\n"
    "250-STARTTLS\r\n"
    "250-PIPELINING\r\n"
    "250-SIZE\r\n"
    "250-8BITMIME\r\n"
    "250-ENHANCEDSTATUSCODES\r\n"
    "250-SMTPUTF8\r\n"
    "250-AUTH=LOGIN\r\n"
    "250 AUTH OAUTHBEARER XOAUTH2 LOGIN PLAIN\r\n";
// No way to log in before TLS; what the relay keeps to is offered all the same.
const std::string ehloStartTlsOnly =
    "250-gateway.example\r\n"
    "250-STARTTLS\r\n"
    "250-PIPELINING\r\n"
    "250-SIZE\r\n"
    "250-8BITMIME\r\n"
    "250-ENHANCEDSTATUSCODES\r\n"
    "250 SMTPUTF8\r\n";
const std::string readyForTls = "220 2.0.0 Ready to start TLS\r\n";
const std::string startTlsFirst = "530 5.7.0 Must issue a STARTTLS command first\r\n";
const std::string annMail = "MAIL FROM:<ann@example.org>\r\n";
constexpr auto canSecure = net::ClientSecurity::canSecure;

// STARTTLS towards the client: offered only with a certificate; afterwards the client
// starts afresh, and nothing it sent in cleartext behind STARTTLS is taken as its own.
INSTANTIATE_TEST_SUITE_P(
    ClientTls, Conversations,
    ::testing::Values(
        Row{.name = "withoutACertificateStartTlsIsNeitherOfferedNorStarted",
            .script = {client("EHLO pc\r\nSTARTTLS\r\n"),
                       expect(greeting + ehloReply + "454 4.7.0 TLS not available\r\n", "")}},
        Row{.name = "startTlsIsOfferedAndTheConversationStartsAfresh",
            .script = {client("EHLO pc\r\n"), expect(greeting + ehloStartTls, ""),
                       client("STARTTLS\r\n"), expect(greeting + ehloStartTls + readyForTls, ""),
                       clientSecured(), client("EHLO pc\r\n" + annMail),
                       expect(greeting + ehloStartTls + readyForTls + ehloReply, ""), connected(),
                       server("220 mx\r\n"), server("250 mx\r\n"),
                       expect(greeting + ehloStartTls + readyForTls + ehloReply, ehlo + annMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .security = canSecure,
            .clientSecureRequests = 1},
        Row{// A man in the middle appends a MAIL of his choice to the cleartext STARTTLS.
            .name = "aCommandInjectedBehindStartTlsIsDiscarded",
            .script = {client("STARTTLS\r\n" + annMail), expect(greeting + readyForTls, ""),
                       clientSecured(), expect(greeting + readyForTls, ""), client("QUIT\r\n"),
                       expect(greeting + readyForTls + "221 2.0.0 Bye\r\n", "", true)},
            .security = canSecure,
            .clientSecureRequests = 1},
        Row{// STARTTLS may end a pipelined group; behind a MAIL turned away once the link
            // is up, it is answered in its turn, and the cleartext after it is dropped.
            .name = "aStartTlsPipelinedBehindARefusedMailIsAnsweredInItsTurn",
            .script = {client(annMail + "STARTTLS\r\nQUIT\r\n"), expect(greeting, ""), dialDone(),
                       expect(greeting + "550 5.1.0 Unknown sender\r\n" + readyForTls, ""),
                       clientSecured(), client("QUIT\r\n"),
                       expect(greeting + "550 5.1.0 Unknown sender\r\n" + readyForTls +
                                  "221 2.0.0 Bye\r\n",
                              "", true)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .dials = 1,
            .dialAtOnce = false,
            .lookupsBeforeGone = 1,
            .security = canSecure,
            .clientSecureRequests = 1},
        Row{.name = "startTlsWithAParameterIsRefused",
            .script = {client("STARTTLS now\r\n"),
                       expect(greeting + "501 5.5.4 Syntax: STARTTLS\r\n", "")},
            .security = canSecure},
        Row{.name = "startTlsOverTlsIsRefusedAndNotOffered",
            .script = {client("EHLO pc\r\nSTARTTLS\r\n"),
                       expect(greeting + ehloReply + "503 5.5.1 TLS already active\r\n", "")},
            .security = net::ClientSecurity::secured},
        Row{.name = "requiredTlsRefusesMailAndAuthUntilStartTls",
            .script = {client("EHLO pc\r\n" + annMail + "AUTH LOGIN\r\nAUTH PLAIN\r\n"),
                       expect(greeting + ehloStartTlsOnly + startTlsFirst + startTlsFirst +
                                  startTlsFirst,
                              ""),
                       client("STARTTLS\r\n"), clientSecured(), client(annMail), connected(),
                       server("220 mx\r\n"), server("250 mx\r\n"),
                       expect(greeting + ehloStartTlsOnly + startTlsFirst + startTlsFirst +
                                  startTlsFirst + readyForTls,
                              helo + annMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .security = canSecure,
            .requireTls = true,
            .clientSecureRequests = 1},
        Row{.name = "requiredTlsIsMetByTlsFromTheFirstByte",
            .script = {client(annMail), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       expect(greeting, helo + annMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .security = net::ClientSecurity::secured,
            .requireTls = true}),
    rowName);

const std::string tlsLost = "454 4.7.0 No secure connection to the mail server\r\n";
const std::string tessMail = "MAIL FROM:<tess@example.org>\r\n";
const std::string tlsEhloReply = "250-smtp.tls.example\r\n250-PIPELINING\r\n250 STARTTLS\r\n";
const Connects tlsServer587 = {{"smtp.tls.example", 587}};

// Nothing that names the account goes to a server before the connection is secured, and
// nothing the server says in cleartext reaches the client.
INSTANTIATE_TEST_SUITE_P(
    Tls, Conversations,
    ::testing::Values(
        Row{.name = "startTlsOnTheSenderRouteThenEhloAndTheSavedCommand",
            .script = {client("EHLO pc\r\n" + tessMail), connected(), server("220 mx\r\n"),
                       expect(greeting + ehloReply, ehlo), server(tlsEhloReply),
                       expect(greeting + ehloReply, ehlo + "STARTTLS\r\n"),
                       server("220 go ahead\r\n"),
                       expect(greeting + ehloReply, ehlo + "STARTTLS\r\n"), secured(),
                       expect(greeting + ehloReply, ehlo + "STARTTLS\r\n" + ehlo),
                       server("250-smtp.tls.example\r\n250 AUTH PLAIN\r\n"),
                       expect(greeting + ehloReply, ehlo + "STARTTLS\r\n" + ehlo + tessMail),
                       server("250 sender ok\r\n"),
                       expect(greeting + ehloReply + "250 sender ok\r\n",
                              ehlo + "STARTTLS\r\n" + ehlo + tessMail)},
            .lookups = {"sender:tess@example.org", "sender:tess@example.org"},
            .connects = tlsServer587,
            .dials = 1,
            .secureRequests = 1,
            .answered = true},
        Row{.name = "startTlsOnThePlainRoute",
            .script = {client("AUTH PLAIN " + accounts::Base64Encode(std::string("\0tess\0pw", 8)) +
                              "\r\n"),
                       connected(), server("220 mx\r\n"), server(tlsEhloReply),
                       server("220 go ahead\r\n"), secured(), server("250 ok\r\n"),
                       expect(greeting, ehlo + "STARTTLS\r\n" + ehlo + "AUTH PLAIN " +
                                            accounts::Base64Encode(std::string("\0tess\0pw", 8)) +
                                            "\r\n"),
                       server("235 ok\r\n"),
                       expect(greeting + "235 ok\r\n",
                              ehlo + "STARTTLS\r\n" + ehlo + "AUTH PLAIN " +
                                  accounts::Base64Encode(std::string("\0tess\0pw", 8)) + "\r\n")},
            .lookups = {"user:tess", "user:tess"},
            .connects = tlsServer587,
            .dials = 1,
            .secureRequests = 1,
            .answered = true},
        Row{.name = "aServerWithoutStartTlsNeverSeesTheSender",
            .script = {client(tessMail), connected(), server("220 mx\r\n"),
                       server("250-smtp.tls.example\r\n250 STARTTLSX\r\n"),
                       expect(greeting + tlsLost, ehlo, true)},
            .lookups = {"sender:tess@example.org", "sender:tess@example.org"},
            .connects = tlsServer587,
            .dials = 1},
        Row{.name = "aRefusingGreetingEndsTheStartTlsPairBeforeAnythingIsSent",
            .script = {client(tessMail), connected(), server("554 no service\r\n"),
                       expect(greeting + tlsLost, "", true)},
            .lookups = {"sender:tess@example.org", "sender:tess@example.org"},
            .connects = tlsServer587,
            .dials = 1},
        Row{.name = "aRefusedStartTlsIsNotPassedOn",
            .script = {client(tessMail), connected(), server("220 mx\r\n"), server(tlsEhloReply),
                       server("454 not now\r\n"),
                       expect(greeting + tlsLost, ehlo + "STARTTLS\r\n", true)},
            .lookups = {"sender:tess@example.org", "sender:tess@example.org"},
            .connects = tlsServer587,
            .dials = 1},
        Row{.name = "aPositiveAnswerToStartTlsOtherThan220IsARefusal",
            .script = {client(tessMail), connected(), server("220 mx\r\n"), server(tlsEhloReply),
                       server("250 fine\r\n"),
                       expect(greeting + tlsLost, ehlo + "STARTTLS\r\n", true)},
            .lookups = {"sender:tess@example.org", "sender:tess@example.org"},
            .connects = tlsServer587,
            .dials = 1},
        Row{.name = "cleartextBehindTheStartTlsAnswerIsDropped",
            .script = {client(tessMail), connected(), server("220 mx\r\n"), server(tlsEhloReply),
                       server("220 go ahead\r\n250 injected\r\n"), secured(),
                       expect(greeting, ehlo + "STARTTLS\r\n" + helo)},
            .lookups = {"sender:tess@example.org", "sender:tess@example.org"},
            .connects = tlsServer587,
            .dials = 1,
            .secureRequests = 1},
        Row{.name = "aFailedHandshakeIsA454",
            .script = {client(tessMail), connected(), server("220 mx\r\n"), server(tlsEhloReply),
                       server("220 go ahead\r\n"), tlsFailed(),
                       expect(greeting + tlsLost, ehlo + "STARTTLS\r\n")},
            .lookups = {"sender:tess@example.org", "sender:tess@example.org"},
            .connects = tlsServer587,
            .dials = 1,
            .secureRequests = 1},
        Row{.name = "implicitTlsRunsTheUsualReplay",
            .script = {client("MAIL FROM:<ivy@example.org>\r\n"), connected(), server("220 mx\r\n"),
                       server("250 mx\r\n"), server("250 ok\r\n"),
                       expect(greeting + "250 ok\r\n", helo + "MAIL FROM:<ivy@example.org>\r\n")},
            .lookups = {"sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = {{"smtp.tls.example", 465}},
            .dials = 1,
            .tlsFromStart = true,
            .answered = true},
        Row{.name = "anImplicitTlsCertificateFailureIsA454",
            .script = {client("MAIL FROM:<ivy@example.org>\r\n"), tlsFailed(),
                       expect(greeting + tlsLost, "")},
            .lookups = {"sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = {{"smtp.tls.example", 465}},
            .dials = 1,
            .tlsFromStart = true}),
    rowName);

// What a mail program gets before the relay knows its account.
INSTANTIATE_TEST_SUITE_P(
    LocalAnswers, Conversations,
    ::testing::Values(
        Row{.name = "greetingThenMultiLineEhlo",
            .script = {expect(greeting, ""), client("EHLO client.lan\r\n"),
                       expect(greeting + ehloReply, "")}},
        Row{.name = "commandsBeforeIdentificationPipelined",
            .script = {client("HELO client.lan\r\nnoop\r\nRSET\r\nrcpt TO:<bob@example.net>\r\n"
                              "DATA\r\nStartTLS\r\nVRFY ann\r\nEHLOX\r\n\r\nMAILFROM:<a@b>\r\n"),
                       expect(greeting + "250 2.0.0 OK\r\n250 2.0.0 OK\r\n250 2.0.0 OK\r\n" +
                                  "503 5.5.1 Need MAIL FROM or AUTH first\r\n"
                                  "503 5.5.1 Need MAIL FROM or AUTH first\r\n"
                                  "454 4.7.0 TLS not available\r\n"
                                  "502 5.5.1 Command not implemented\r\n"
                                  "502 5.5.1 Command not implemented\r\n"
                                  "502 5.5.1 Command not implemented\r\n"
                                  "502 5.5.1 Command not implemented\r\n",
                              "")}},
        Row{.name = "quitEndsThePairAndWhatFollowsIsIgnored",
            .script = {client("Quit\r\nNOOP\r\n"),
                       expect(greeting + "221 2.0.0 Bye\r\n", "", true)}},
        Row{.name = "otherMechanismsAndCancel",
            .script = {client("AUTH CRAM-MD5\r\n"),
                       expect(greeting + "504 5.5.4 Unrecognized authentication type\r\n", ""),
                       client("AUTH\r\n"), client("AUTH LOGIN\r\n"), client("*\r\n"),
                       client("auth plain\r\n"), client(" * \r\n"), client("NOOP\r\n"),
                       expect(greeting + "504 5.5.4 Unrecognized authentication type\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n" + userPrompt +
                                  "501 5.7.0 Authentication cancelled\r\n" + "334 \r\n" +
                                  "501 5.7.0 Authentication cancelled\r\n" + "250 2.0.0 OK\r\n",
                              "")}},
        Row{.name = "commandLineOfExactly512Octets",
            .script = {client("NOOP " + std::string(505, 'x') + "\r\n"),
                       expect(greeting + "250 2.0.0 OK\r\n", "")}},
        Row{.name = "commandLineOf513OctetsEndsThePair",
            .script = {client("NOOP " + std::string(506, 'x') + "\r\nNOOP\r\n"),
                       expect(greeting + "500 5.5.2 Line too long\r\n", "", true)}},
        Row{.name = "overlongLineWithoutEndIsRefusedBeforeItEnds",
            .script = {client("MAIL FROM:<" + std::string(600, 'a')),
                       expect(greeting + "500 5.5.2 Line too long\r\n", "", true)}},
        Row{.name = "overlongAnswerToTheLoginPrompt",
            .script = {client("AUTH LOGIN\r\n"), client(std::string(32769, 'Q')),
                       expect(greeting + userPrompt + "500 5.5.2 Line too long\r\n", "", true)}}),
    rowName);

const std::string mailFromAnn = "MAIL FROM:<ann@example.org>\r\n";

// Identified by the sender of MAIL FROM: HELO, the client's own line, and its reply.
INSTANTIATE_TEST_SUITE_P(
    SenderRoute, Conversations,
    ::testing::Values(
        Row{.name = "wholeConversationWithCommandWordsInTheBodyAndASecondMessage",
            .script = {client("EHLO client.lan\r\n"), client(mailFromAnn),
                       expect(greeting + ehloReply, ""), connected(),
                       server("220 mx.sender.example ESMTP\r\n"),
                       expect(greeting + ehloReply, ehlo), server("250 mx.sender.example\r\n"),
                       expect(greeting + ehloReply, ehlo + mailFromAnn), server("250 2.1.0 Ok\r\n"),
                       expect(greeting + ehloReply + "250 2.1.0 Ok\r\n", ehlo + mailFromAnn),
                       client("RCPT TO:<bob@example.net>\r\n"), server("250 2.1.5 Ok\r\n"),
                       client("DATA\r\n"), server("354 End data with <CR><LF>.<CR><LF>\r\n"),
                       // body lines that begin with command words, each at the start of a read
                       client("EHLO is how it starts\r\n"), client("AUTH LOGIN\r\n"),
                       client("HELO again\r\n"), client("MAIL FROM:<eve@example.org>\r\n"),
                       client("..dot-stuffed\r\n"), client(".\r\n"), server("250 2.0.0 queued\r\n"),
                       client("mail FROM:<ann@example.org>\r\n"), server("250 2.1.0 Ok\r\n"),
                       client("EHLO client.lan\r\n"), server("250 mx.sender.example\r\n"),
                       client("QUIT\r\n"), server("221 2.0.0 Bye\r\n"),
                       expect(greeting + ehloReply +
                                  "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n"
                                  "354 End data with <CR><LF>.<CR><LF>\r\n"
                                  "250 2.0.0 queued\r\n250 2.1.0 Ok\r\n"
                                  "250 mx.sender.example\r\n221 2.0.0 Bye\r\n",
                              ehlo + mailFromAnn +
                                  "RCPT TO:<bob@example.net>\r\nDATA\r\n"
                                  "EHLO is how it starts\r\nAUTH LOGIN\r\nHELO again\r\n"
                                  "MAIL FROM:<eve@example.org>\r\n..dot-stuffed\r\n.\r\n"
                                  "mail FROM:<ann@example.org>\r\nEHLO client.lan\r\nQUIT\r\n")},
            // The second message's sender is looked up: the same account, the same server.
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{// The text's end, wherever a read cuts it, with commands behind it in the same
            // read: the MAIL there is routed (here refused) as a command of its own.
            .name = "commandsBehindTheEndOfTheTextInTheSameRead",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n"), client("DATA\r\n"), server("354 go\r\n"),
                       client("one\r\n.\r\r\n..\r\n.\r\n"
                              "MAIL FROM:<eve@example.org>\r\nNOOP\r\n"),
                       server("250 queued\r\n250 ok\r\n"),
                       expect(greeting + "250 Ok\r\n354 go\r\n250 queued\r\n" +
                                  "550 5.1.0 Unknown sender\r\n250 ok\r\n",
                              helo + mailFromAnn + "DATA\r\none\r\n.\r\r\n..\r\n.\r\nNOOP\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:eve@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "lowerCaseVerbsAsSmtplibSends",
            .script = {client("ehlo [127.0.1.1]\r\n"), client("mail FROM:<ann@example.org>\r\n"),
                       connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n"), client("rcpt TO:<bob@example.net>\r\n"),
                       expect(greeting + ehloReply + "250 Ok\r\n",
                              ehlo + "mail FROM:<ann@example.org>\r\n" +
                                  "rcpt TO:<bob@example.net>\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        Row{.name = "multiLineRepliesInPieces",
            .script = {client(mailFromAnn), connected(), server("220-mx.sender.example ESMTP\r\n"),
                       expect(greeting, ""), server("220-no UCE\r\n220 ready\r\n"),
                       expect(greeting, helo), server("250-mx.sender.example\r\n"),
                       expect(greeting, helo), server("250 hello\r\n"),
                       expect(greeting, helo + mailFromAnn),
                       server("250-first of two\r\n250 Ok\r\n"),
                       expect(greeting + "250-first of two\r\n250 Ok\r\n", helo + mailFromAnn)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "clientDataDuringDialAndConnectIsSentAfterTheReplay",
            .script = {client("MAIL FROM:<ann@example.org>\r\nRCPT TO:<bob@example.net>\r\n"),
                       client("RCPT TO:<cy@example.net>\r\n"), expect(greeting, ""), dialDone(),
                       client("DATA\r\n"), connected(), server("220 mx\r\n"), client("QUIT\r\n"),
                       server("250 mx\r\n"), expect(greeting, helo + mailFromAnn),
                       server("250 Ok\r\n"),
                       // QUIT waits for the answer to DATA: it might have been message text.
                       expect(greeting + "250 Ok\r\n",
                              helo + mailFromAnn +
                                  "RCPT TO:<bob@example.net>\r\nRCPT TO:<cy@example.net>\r\n"
                                  "DATA\r\n"),
                       server("250 Ok\r\n550 no cy\r\n554 5.5.1 no valid recipients\r\n"),
                       expect(greeting + "250 Ok\r\n250 Ok\r\n550 no cy\r\n"
                                         "554 5.5.1 no valid recipients\r\n",
                              helo + mailFromAnn +
                                  "RCPT TO:<bob@example.net>\r\nRCPT TO:<cy@example.net>\r\n"
                                  "DATA\r\nQUIT\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .dialAtOnce = false},
        Row{.name = "bytesBehindTheReplyInTheSameReadReachTheClient",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n421 shutting down\r\n"),
                       expect(greeting + "250 Ok\r\n", helo + mailFromAnn), client("NOOP\r\n"),
                       expect(greeting + "250 Ok\r\n421 shutting down\r\n",
                              helo + mailFromAnn + "NOOP\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "emptyReversePathFollowsTheLookup",
            .script = {client("MAIL FROM:<>\r\n"), connected(), server("220 mx\r\n"),
                       server("250 mx\r\n"), expect(greeting, helo + "MAIL FROM:<>\r\n")},
            .lookups = {"sender:", "sender:"},
            .connects = {{"bounces.example", 25}},
            .dials = 1}),
    rowName);

// The address the lookup gets from each form of MAIL FROM.
INSTANTIATE_TEST_SUITE_P(
    SenderAddress, Conversations,
    ::testing::Values(
        Row{.name = "bracketsWithoutBlank",
            .script = {client("MAIL FROM:<eve@example.org>\r\n")},
            .lookups = {"sender:eve@example.org"}},
        Row{.name = "bracketsAfterBlankAndParameters",
            .script = {client("mail from: <Eve@Example.org> SIZE=120 BODY=7BIT\r\n")},
            .lookups = {"sender:Eve@Example.org"}},
        Row{.name = "bareAddress",
            .script = {client("MAIL FROM:eve@example.org\n")},
            .lookups = {"sender:eve@example.org"}},
        Row{.name = "bareAddressAfterBlankWithParameter",
            .script = {client("MAIL FROM: eve@example.org SIZE=1\r\n")},
            .lookups = {"sender:eve@example.org"}},
        Row{.name = "noAddressIsASyntaxError",
            .script = {client("MAIL FROM:\r\nMAIL FROM: \r\nMAIL FROM:<eve@example.org\r\n"
                              "MAIL TO:<eve@example.org>\r\nMAIL\r\n"),
                       expect(greeting + "501 5.5.4 Syntax error in parameters\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n",
                              "")}}),
    rowName);

// Identified by AUTH LOGIN: EHLO, AUTH LOGIN, the user name, and the password prompt.
INSTANTIATE_TEST_SUITE_P(
    LoginRoute, Conversations,
    ::testing::Values(
        Row{.name = "promptedUserNameThenPasswordThenMail",
            .script = {client("EHLO client.lan\r\n"),
                       client("AUTH LOGIN\r\n"),
                       expect(greeting + ehloReply + userPrompt, ""),
                       client("YW5u\r\n"),
                       connected(),
                       server("220 mail.login.example ESMTP\r\n"),
                       expect(greeting + ehloReply + userPrompt, ehlo),
                       server("250-mail.login.example\r\n"),
                       expect(greeting + ehloReply + userPrompt, ehlo),
                       server("250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n"),
                       expect(greeting + ehloReply + userPrompt, ehlo + "AUTH LOGIN\r\n"),
                       server(userPrompt),
                       expect(greeting + ehloReply + userPrompt, ehlo + "AUTH LOGIN\r\nYW5u\r\n"),
                       server(passwordPrompt),
                       client("c2VjcmV0\r\n"),
                       server("235 2.7.0 Authentication successful\r\n"),
                       client("EHLO client.lan\r\n"),
                       server("250 mail.login.example\r\n"),
                       client("MAIL FROM:<ann@example.org>\r\n"),
                       expect(greeting + ehloReply + userPrompt + passwordPrompt +
                                  "235 2.7.0 Authentication successful\r\n"
                                  "250 mail.login.example\r\n",
                              ehlo + "AUTH LOGIN\r\nYW5u\r\nc2VjcmV0\r\nEHLO client.lan\r\n" +
                                  mailFromAnn)},
            .lookups = {"login:YW5u\r\n", "login:YW5u\r\n"},
            .connects = loginServer,
            .dials = 1},
        Row{.name = "initialResponseIsReplayedAfterThePrompt",
            .script = {client("ehlo [127.0.1.1]\r\nauth login YW5u\r\n"), connected(),
                       server("220 mail\r\n"), server("250 mail\r\n"), server(userPrompt),
                       server(passwordPrompt),
                       expect(greeting + ehloReply + passwordPrompt,
                              ehlo + "AUTH LOGIN\r\nYW5u\r\n")},
            .lookups = {"login:YW5u", "login:YW5u"},
            .connects = loginServer,
            .dials = 1,
            .answered = true},
        Row{.name = "serverRefusingAuthLoginAnswersTheClient",
            .script = {client("AUTH LOGIN YW5u\r\n"), connected(), server("220 mail\r\n"),
                       server("250 mail\r\n"),
                       server("504 5.5.4 Unrecognized authentication type\r\n"), client("QUIT\r\n"),
                       expect(greeting + "504 5.5.4 Unrecognized authentication type\r\n",
                              ehlo + "AUTH LOGIN\r\nQUIT\r\n")},
            .lookups = {"login:YW5u", "login:YW5u"},
            .connects = loginServer,
            .dials = 1},
        Row{.name = "unknownLoginMayTryAgain",
            .script = {client("AUTH LOGIN\r\n"), client("ZXZl\r\n"),
                       expect(greeting + userPrompt + "535 5.7.8 Unknown user\r\n", ""),
                       client("AUTH LOGIN ZXZl\r\n"), client("AUTH LOGIN YW5u\r\n"), connected(),
                       server("220 mail\r\n"),
                       expect(greeting + userPrompt +
                                  "535 5.7.8 Unknown user\r\n535 5.7.8 Unknown user\r\n",
                              ehlo)},
            .lookups = {"login:ZXZl\r\n", "login:ZXZl", "login:YW5u", "login:YW5u"},
            .connects = loginServer,
            .dials = 1},
        Row{.name = "answerToThePromptMayBeLongerThanACommandLine",
            .script = {client("AUTH LOGIN\r\n"), client("YW5u" + std::string(600, ' ') + "\r\n"),
                       expect(greeting + userPrompt, "")},
            .lookups = {"login:YW5u" + std::string(600, ' ') + "\r\n",
                        "login:YW5u" + std::string(600, ' ') + "\r\n"},
            .connects = loginServer,
            .dials = 1}),
    rowName);

const std::string annToken = testing::xoauth2("ann", "ya29.good");
const std::string annBearer = testing::oauthBearer("a=ann", "ya29.good");
const std::string challenge = "334 " + testing::errorChallenge + "\r\n";
const std::string authFailed = "535 5.7.8 Authentication credentials invalid\r\n";

// XOAUTH2 and OAUTHBEARER name the account by their user; the server gets the exchange
// only where its EHLO offers the mechanism, and its error challenge reaches the client.
INSTANTIATE_TEST_SUITE_P(
    OAuth2Route, Conversations,
    ::testing::Values(
        Row{.name = "initialResponseThenErrorChallengeAndASecondTry",
            .script = {client("EHLO client.lan\r\nAUTH XOAUTH2 " + annToken + "\r\n"), connected(),
                       server("220 mail\r\n"), expect(greeting + ehloReply, ehlo),
                       server("250-mail\r\n250 AUTH PLAIN XOAUTH2\r\n"),
                       expect(greeting + ehloReply, ehlo + "AUTH XOAUTH2 " + annToken + "\r\n"),
                       server(challenge),
                       expect(greeting + ehloReply + challenge,
                              ehlo + "AUTH XOAUTH2 " + annToken + "\r\n"),
                       client("\r\n"), server(authFailed),
                       client("AUTH XOAUTH2 " + annToken + "\r\n"), server("235 2.7.0 ok\r\n"),
                       client(mailFromAnn),
                       expect(greeting + ehloReply + challenge + authFailed + "235 2.7.0 ok\r\n",
                              ehlo + "AUTH XOAUTH2 " + annToken + "\r\n\r\nAUTH XOAUTH2 " +
                                  annToken + "\r\n" + mailFromAnn)},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1},
        Row{.name = "promptedOauthbearer",
            .script = {client("AUTH OAUTHBEARER\r\n"), expect(greeting + "334 \r\n", ""),
                       client(annBearer + "\r\n"), connected(), server("220 mail\r\n"),
                       server("250-mail\r\n250-AUTH OAUTHBEARER\r\n250 SIZE\r\n"),
                       expect(greeting + "334 \r\n",
                              ehlo + "AUTH OAUTHBEARER " + annBearer + "\r\n"),
                       server("235 2.7.0 ok\r\n"),
                       expect(greeting + "334 \r\n235 2.7.0 ok\r\n",
                              ehlo + "AUTH OAUTHBEARER " + annBearer + "\r\n")},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1,
            .answered = true},
        Row{.name = "aServerWithoutTheMechanismGetsNothingOfTheClients",
            .script = {client("AUTH XOAUTH2 " + annToken + "\r\n"), connected(),
                       server("220 mail\r\n"), server("250-mail\r\n250 AUTH PLAIN LOGIN\r\n"),
                       expect(greeting + "504 5.5.4 The mail server does not take XOAUTH2\r\n",
                              ehlo),
                       client("QUIT\r\n"), server("221 bye\r\n"),
                       expect(greeting + "504 5.5.4 The mail server does not take XOAUTH2\r\n" +
                                  "221 bye\r\n",
                              ehlo + "QUIT\r\n")},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1,
            .answered = true},
        Row{.name = "noUserOrAnUnknownOneIsRefusedAndTheClientMayGoOn",
            .script = {client("AUTH XOAUTH2 " + testing::xoauth2("", "t") +
                              "\r\nAUTH OAUTHBEARER " + testing::oauthBearer("a=eve", "t") +
                              "\r\nNOOP\r\n"),
                       expect(greeting + "535 5.7.8 No user named\r\n" +
                                  "535 5.7.8 Unknown user\r\n250 2.0.0 OK\r\n",
                              "")},
            .lookups = {"user:eve"}}),
    rowName);

TEST(SmtpRelayOAuth2, aResponseOverACommandLineFollowsTheServersPrompt) {
    // 8 KB of token: some servers take no AUTH line that long, though RFC 4954 says 12 KB.
    const std::string token = testing::xoauth2("ann", std::string(8 * 1024, 't'));
    FakeDirectory directory;
    FakePair pair;
    SmtpRelay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("AUTH XOAUTH2 " + token + "\r\n");
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData("220 mail\r\n250-mail\r\n250 AUTH XOAUTH2\r\n");
    EXPECT_EQ(pair.toServer, ehlo + "AUTH XOAUTH2\r\n");
    relay.serverData("334 \r\n");
    EXPECT_EQ(pair.toServer, ehlo + "AUTH XOAUTH2\r\n" + token + "\r\n");
    relay.serverData("235 2.7.0 ok\r\n");
    EXPECT_EQ(pair.toClient, greeting + "235 2.7.0 ok\r\n");
}

TEST(SmtpRelayOAuth2, aServerWithoutTheMechanismIsNamedWithIt) {
    FakeDirectory directory;
    FakePair pair;
    SmtpRelay relay(pair, directory);
    relay.clientAccepted();
    relay.clientData("AUTH OAUTHBEARER " + annBearer + "\r\n");
    pair.serverConnected = true;
    relay.serverConnected();
    relay.serverData("220 mail\r\n250-mail\r\n250 AUTH PLAIN XOAUTH2\r\n");
    ASSERT_EQ(pair.problems.size(), 1u);
    EXPECT_EQ(pair.problems[0],
              "the SMTP server mail.plain.example:587 does not offer OAUTHBEARER");
}

const std::string plainAnn = "AGFubgBzZWNyZXQ=";            // NUL ann NUL secret
const std::string plainBossAsAnn = "Ym9zcwBhbm4Ac2VjcmV0";  // boss NUL ann NUL secret
const std::string plainLongAuthzid =                        // 500 z NUL ann NUL secret
    accounts::Base64Encode(std::string(500, 'z') + std::string("\0ann\0secret", 11));

// Identified by the authentication identity of AUTH PLAIN: EHLO, then AUTH PLAIN with the
// client's Base64 text, and the server's answer to it.
INSTANTIATE_TEST_SUITE_P(
    PlainRoute, Conversations,
    ::testing::Values(
        Row{.name = "initialResponse",
            .script = {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(),
                       server("220 mail\r\n"), expect(greeting, ehlo),
                       server("250-mail\r\n250 AUTH PLAIN\r\n"),
                       expect(greeting, ehlo + "AUTH PLAIN " + plainAnn + "\r\n"),
                       server("235 2.7.0 ok\r\n"), client("MAIL FROM:<ann@example.org>\r\n"),
                       expect(greeting + "235 2.7.0 ok\r\n",
                              ehlo + "AUTH PLAIN " + plainAnn + "\r\n" + mailFromAnn)},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1},
        Row{.name = "promptedMessageWithAuthorizationIdentity",
            .script = {client("auth plain\r\n"), expect(greeting + "334 \r\n", ""),
                       client(plainBossAsAnn + "\r\n"), connected(), server("220 mail\r\n"),
                       server("250 mail\r\n"), server("535 5.7.8 bad credentials\r\n"),
                       expect(greeting + "334 \r\n535 5.7.8 bad credentials\r\n",
                              ehlo + "AUTH PLAIN " + plainBossAsAnn + "\r\n")},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1,
            .answered = true},
        Row{.name = "initialResponseLongerThanACommandLine",
            .script = {client("AUTH PLAIN " + plainLongAuthzid + "\r\n"), connected(),
                       server("220 mail\r\n"), server("250 mail\r\n"),
                       expect(greeting, ehlo + "AUTH PLAIN " + plainLongAuthzid + "\r\n")},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1},
        Row{.name = "malformedMessagesAndUnknownUser",
            .script = {client("AUTH PLAIN !!!!\r\n"),              // not Base64
                       client("AUTH PLAIN YW5uAHNlY3JldA==\r\n"),  // one NUL only
                       client("AUTH PLAIN AABzZWNyZXQ=\r\n"),      // empty authcid
                       client("AUTH PLAIN =\r\n"),                 // empty message
                       client("AUTH PLAIN AGV2ZQBzZWNyZXQ=\r\n"),  // eve, unknown
                       expect(greeting + "501 5.5.4 Syntax error in parameters\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n" +
                                  "501 5.5.4 Syntax error in parameters\r\n" +
                                  "535 5.7.8 Unknown user\r\n",
                              "")},
            .lookups = {"user:eve", "user:secret"}}),  // a swap would name an account there
    rowName);

// Accounts that are not there, or servers that go away before the replay is over. After
// serverEnded the pair ends by itself; the relay only answers the client.
INSTANTIATE_TEST_SUITE_P(
    Failures, Conversations,
    ::testing::Values(
        Row{.name = "unknownSenderMayTryAgain",
            .script = {client("MAIL FROM:<eve@example.org>\r\n"),
                       expect(greeting + "550 5.1.0 Unknown sender\r\n", ""), client(mailFromAnn),
                       connected(), server("220 mx\r\n"),
                       expect(greeting + "550 5.1.0 Unknown sender\r\n", helo)},
            .lookups = {"sender:eve@example.org", "sender:ann@example.org",
                        "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        Row{.name = "unknownSenderThenQuit",
            .script = {client("MAIL FROM:<eve@example.org>\r\nQUIT\r\n"),
                       expect(greeting + "550 5.1.0 Unknown sender\r\n221 2.0.0 Bye\r\n", "",
                              true)},
            .lookups = {"sender:eve@example.org"}},
        Row{.name = "accountGoneWhenTheLinkIsUp",
            .script = {client(mailFromAnn + "NOOP\r\n"), expect(greeting, ""), dialDone(),
                       expect(greeting + "550 5.1.0 Unknown sender\r\n250 2.0.0 OK\r\n", "")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .dials = 1,
            .dialAtOnce = false,
            .lookupsBeforeGone = 1},
        Row{.name = "accountGoneWhileTheLinkWasAlreadyUp",
            .script = {client("AUTH LOGIN YW5u\r\nNOOP\r\n"),
                       expect(greeting + "535 5.7.8 Unknown user\r\n250 2.0.0 OK\r\n", "")},
            .lookups = {"login:YW5u", "login:YW5u"},
            .dials = 1,
            .lookupsBeforeGone = 1},
        Row{.name = "senderServerUnreachable",
            .script = {client(mailFromAnn + "RCPT TO:<bob@example.net>\r\n"), serverEnded(),
                       expect(greeting + "451 4.4.1 Mail server not available\r\n", ""),
                       client("RCPT TO:<cy@example.net>\r\n"),
                       expect(greeting + "451 4.4.1 Mail server not available\r\n", "")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        Row{.name = "senderServerEndsAfterHelo",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), serverEnded(),
                       expect(greeting + "451 4.4.1 Mail server not available\r\n", helo)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        Row{.name = "loginServerEndsBeforeThePasswordPrompt",
            .script = {client("AUTH LOGIN\r\nYW5u\r\n"), connected(), server("220 mail\r\n"),
                       server("250 mail\r\n"), serverEnded(),
                       expect(greeting + userPrompt + "454 4.4.1 Mail server not available\r\n",
                              ehlo + "AUTH LOGIN\r\n")},
            .lookups = {"login:YW5u\r\n", "login:YW5u\r\n"},
            .connects = loginServer,
            .dials = 1},
        Row{.name = "plainServerUnreachable",
            .script = {client("AUTH PLAIN " + plainAnn + "\r\n"), serverEnded(),
                       expect(greeting + "454 4.4.1 Mail server not available\r\n", "")},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1},
        Row{.name = "greetingRefusalAnswersTheIdentifyingCommand",
            .script = {client(mailFromAnn), connected(),
                       server("554-mx.sender.example\r\n554 no service for you\r\n"),
                       client("QUIT\r\n"), server("221 bye\r\n"),
                       expect(greeting + "554-mx.sender.example\r\n554 no service for you\r\n" +
                                  "221 bye\r\n",
                              "QUIT\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "heloRefusalAnswersTheIdentifyingCommand",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"),
                       server("501 5.5.2 bad HELO\r\n"),
                       expect(greeting + "501 5.5.2 bad HELO\r\n", helo)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "endlessServerLineEndsThePair",
            .script = {client(mailFromAnn), connected(), server("220 " + std::string(5000, 'x')),
                       expect(greeting + "451 4.4.1 Mail server not available\r\n", "", true)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1}),
    rowName);

const std::string ivyMail = "MAIL FROM:<ivy@example.org>\r\n";
const std::string rcptBob = "RCPT TO:<bob@example.net>\r\n";
const std::string quit = "QUIT\r\n";
const Connects senderThenSmtps = {{"mx.sender.example", 25}, {"smtp.tls.example", 465}};
const std::string chunkingEhlo = "250-mx\r\n250-PIPELINING\r\n250 CHUNKING\r\n";

// On the sender route every transaction goes to the server of its own sender; a sender
// of another account moves the session, which the client only sees as the reply to MAIL.
INSTANTIATE_TEST_SUITE_P(
    SenderRouting, Conversations,
    ::testing::Values(
        Row{.name = "anotherAccountsSenderMovesTheSessionToItsServer",
            .script = {client("EHLO pc\r\n" + mailFromAnn), connected(), server("220 mx\r\n"),
                       server("250 mx\r\n"), server("250 2.1.0 ok\r\n"),
                       client(rcptBob + "DATA\r\n"), server("250 2.1.5 ok\r\n354 go\r\n"),
                       client("MAIL FROM:<ivy@example.org> in the text\r\n.\r\n"),
                       server("250 2.0.0 queued\r\n"), client(ivyMail + rcptBob),
                       expect(greeting + ehloReply +
                                  "250 2.1.0 ok\r\n250 2.1.5 ok\r\n354 go\r\n250 2.0.0 queued\r\n",
                              ehlo + mailFromAnn + rcptBob +
                                  "DATA\r\nMAIL FROM:<ivy@example.org> in the text\r\n.\r\n" +
                                  quit),
                       connected(), server("220 smtps\r\n"),
                       server("250-smtps\r\n250 SIZE 1000\r\n"),
                       expect(greeting + ehloReply +
                                  "250 2.1.0 ok\r\n250 2.1.5 ok\r\n354 go\r\n250 2.0.0 queued\r\n",
                              ehlo + mailFromAnn + rcptBob +
                                  "DATA\r\nMAIL FROM:<ivy@example.org> in the text\r\n.\r\n" +
                                  quit + ehlo + ivyMail),
                       server("250 2.1.0 ivy ok\r\n"),
                       expect(greeting + ehloReply +
                                  "250 2.1.0 ok\r\n250 2.1.5 ok\r\n354 go\r\n250 2.0.0 queued\r\n"
                                  "250 2.1.0 ivy ok\r\n",
                              ehlo + mailFromAnn + rcptBob +
                                  "DATA\r\nMAIL FROM:<ivy@example.org> in the text\r\n.\r\n" +
                                  quit + ehlo + ivyMail + rcptBob)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderThenSmtps,
            .dials = 2,
            .tlsConnects = {false, true}},
        Row{// The sender route carries no credentials: the same server is the same session.
            .name = "aSenderOfAnotherAccountOnTheSameServerStaysOnTheConnection",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("RSET\r\n"), server("250 reset\r\n"),
                       client("MAIL FROM:<amy@example.org>\r\n"), server("250 amy ok\r\n"),
                       expect(greeting + "250 ok\r\n250 reset\r\n250 amy ok\r\n",
                              helo + mailFromAnn + "RSET\r\nMAIL FROM:<amy@example.org>\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:amy@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{// The same host and port taken with STARTTLS is another server: the sender's mail
            // never goes in cleartext on the connection already there.
            .name = "theSameHostWithStartTlsIsAnotherServer",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("RSET\r\n"), server("250 reset\r\n"),
                       client("MAIL FROM:<tom@example.org>\r\n"),
                       expect(greeting + "250 ok\r\n250 reset\r\n",
                              helo + mailFromAnn + "RSET\r\n" + quit),
                       connected(), server("220 mx\r\n"), server("250-mx\r\n250 STARTTLS\r\n"),
                       server("220 go ahead\r\n"), secured(), server("250 mx\r\n"),
                       server("250 tom ok\r\n"),
                       expect(greeting + "250 ok\r\n250 reset\r\n250 tom ok\r\n",
                              helo + mailFromAnn + "RSET\r\n" + quit + ehlo + "STARTTLS\r\n" +
                                  helo + "MAIL FROM:<tom@example.org>\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:tom@example.org", "sender:tom@example.org"},
            .connects = {{"mx.sender.example", 25}, {"mx.sender.example", 25}},
            .dials = 2,
            .secureRequests = 1,
            .answered = true},
        Row{.name = "anUnknownSenderIsRefusedAndTheSessionGoesOn",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("RSET\r\n"), server("250 reset\r\n"),
                       client("MAIL FROM:<eve@example.org>\r\n" + mailFromAnn),
                       server("250 again\r\n"),
                       expect(greeting + "250 ok\r\n250 reset\r\n550 5.1.0 Unknown sender\r\n"
                                         "250 again\r\n",
                              helo + mailFromAnn + "RSET\r\n" + mailFromAnn)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:eve@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "aLocalRefusalKeepsItsPlaceAmongTheServersReplies",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"),
                       client("RSET\r\nMAIL FROM:<eve@example.org>\r\nNOOP\r\n"),
                       expect(greeting + "250 ok\r\n", helo + mailFromAnn + "RSET\r\nNOOP\r\n"),
                       server("250 reset\r\n"),
                       expect(greeting + "250 ok\r\n250 reset\r\n550 5.1.0 Unknown sender\r\n",
                              helo + mailFromAnn + "RSET\r\nNOOP\r\n"),
                       server("250 noop\r\n"),
                       expect(greeting +
                                  "250 ok\r\n250 reset\r\n550 5.1.0 Unknown sender\r\n250 noop\r\n",
                              helo + mailFromAnn + "RSET\r\nNOOP\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:eve@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "aStartTlsAccountWaitsForTheOldServersLastReplyAndTakesWhatFollows",
            .script = {client("EHLO pc\r\n" + mailFromAnn), connected(), server("220 mx\r\n"),
                       server("250 mx\r\n"), server("250 ok\r\n"),
                       client("RSET\r\n" + tessMail + rcptBob),
                       expect(greeting + ehloReply + "250 ok\r\n", ehlo + mailFromAnn + "RSET\r\n"),
                       server("250 reset\r\n"), connected(), server("220 tls\r\n"),
                       server(tlsEhloReply), server("220 go ahead\r\n"), secured(),
                       server("250 smtp.tls.example\r\n"),
                       expect(greeting + ehloReply + "250 ok\r\n250 reset\r\n",
                              ehlo + mailFromAnn + "RSET\r\n" + quit + ehlo + "STARTTLS\r\n" +
                                  ehlo + tessMail),
                       server("250 tess ok\r\n"),
                       expect(greeting + ehloReply + "250 ok\r\n250 reset\r\n250 tess ok\r\n",
                              ehlo + mailFromAnn + "RSET\r\n" + quit + ehlo + "STARTTLS\r\n" +
                                  ehlo + tessMail + rcptBob)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:tess@example.org", "sender:tess@example.org"},
            .connects = {{"mx.sender.example", 25}, {"smtp.tls.example", 587}},
            .dials = 2,
            .secureRequests = 1},
        Row{.name = "aMailInsideATransactionStaysWithItsServer",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client(ivyMail), server("503 5.5.1 nested MAIL\r\n"),
                       expect(greeting + "250 ok\r\n503 5.5.1 nested MAIL\r\n",
                              helo + mailFromAnn + ivyMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "aRefusedMailOpensNoTransaction",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("550 not you\r\n"), client(ivyMail), connected(),
                       server("220 smtps\r\n"), server("250 smtps\r\n"),
                       expect(greeting + "550 not you\r\n",
                              helo + mailFromAnn + quit + helo + ivyMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderThenSmtps,
            .dials = 2,
            .tlsConnects = {false, true}},
        Row{.name = "theLoginDecidesEveryTransactionOnTheLoginRoute",
            .script = {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(),
                       server("220 mail\r\n"), server("250 mail\r\n"), server("235 ok\r\n"),
                       client(ivyMail), server("250 ok\r\n"), client("RSET\r\n" + mailFromAnn),
                       server("250 reset\r\n250 ok\r\n"),
                       expect(greeting + "235 ok\r\n250 ok\r\n250 reset\r\n250 ok\r\n",
                              ehlo + "AUTH PLAIN " + plainAnn + "\r\n" + ivyMail + "RSET\r\n" +
                                  mailFromAnn)},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1,
            .answered = true},
        Row{.name = "aNewServerOutOfReachAnswersTheMail",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("RSET\r\n"), server("250 reset\r\n"),
                       client(ivyMail), serverEnded(),
                       expect(greeting +
                                  "250 ok\r\n250 reset\r\n451 4.4.1 Mail server not available\r\n",
                              helo + mailFromAnn + "RSET\r\n" + quit)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderThenSmtps,
            .dials = 2,
            .tlsConnects = {false, true}},
        Row{.name = "anAccountGoneDuringTheMoveLeavesTheSessionWhereItWas",
            .script =
                {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                 server("250 ok\r\n"), client("RSET\r\n"), server("250 reset\r\n"),
                 client(ivyMail + rcptBob), server("503 need MAIL\r\n"),
                 expect(greeting +
                            "250 ok\r\n250 reset\r\n550 5.1.0 Unknown sender\r\n503 need MAIL\r\n",
                        helo + mailFromAnn + "RSET\r\n" + rcptBob)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderServer,
            .dials = 2,
            .lookupsBeforeGone = 3,
            .answered = true},
        Row{.name = "aChunkIsPassedByItsSizeAndNeverReadAsCommands",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("EHLO pc\r\n"), server(chunkingEhlo),
                       client("BDAT 12\r\nRSET\r\nQUIT\r\nBDAT 0 LAST\r\n" + ivyMail),
                       server("250 12 octets\r\n250 message\r\n"),
                       expect(greeting + "250 ok\r\n" + chunkingEhlo +
                                  "250 12 octets\r\n250 message\r\n",
                              helo + mailFromAnn + "EHLO pc\r\n" +
                                  "BDAT 12\r\nRSET\r\nQUIT\r\nBDAT 0 LAST\r\n" + quit)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderThenSmtps,
            .dials = 2,
            .tlsConnects = {false, true}}),
    rowName);

const std::string notImplemented = "502 5.5.1 Command not implemented\r\n";

// CHUNKING is only ever offered by a server whose EHLO reply the client read. Where it is
// not, BDAT is answered here and nothing of it reaches the server, which would otherwise
// refuse it and read its chunk as commands the relay never saw: a MAIL hidden there would
// pass the per-sender routing.
INSTANTIATE_TEST_SUITE_P(
    Chunking, Conversations,
    ::testing::Values(
        Row{.name = "bdatIsAnsweredHereAndItsChunkDroppedWhileChunkingIsNotOffered",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"),
                       client("BDAT 35\r\nRSET\r\n" + ivyMail + "BDAT 0 LAST\r\n" + rcptBob),
                       server("250 bob\r\n"),
                       expect(greeting + "250 ok\r\n" + notImplemented + notImplemented +
                                  "250 bob\r\n",
                              helo + mailFromAnn + rcptBob)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        // Without a size there is no chunk: what follows is read as commands, and followed.
        Row{.name = "aBdatWithoutASizeIsAnsweredHereAndWhatFollowsIsFollowed",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("BDAT x\r\nRSET\r\n"), server("250 reset\r\n"),
                       client(ivyMail), connected(), server("220 smtps\r\n"),
                       server("250 smtps\r\n"), server("250 ivy\r\n"),
                       expect(greeting + "250 ok\r\n" + notImplemented + "250 reset\r\n" +
                                  "250 ivy\r\n",
                              helo + mailFromAnn + "RSET\r\n" + quit + helo + ivyMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderThenSmtps,
            .dials = 2,
            .tlsConnects = {false, true},
            .answered = true},
        // What the server left behind offered does not hold for the next one.
        Row{.name = "chunkingOfTheServerLeftBehindDoesNotCountForTheNextOne",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("EHLO pc\r\n"), server(chunkingEhlo),
                       client(ivyMail), connected(), server("220 smtps\r\n"),
                       server("250 smtps\r\n"), server("250 ivy\r\n"),
                       client("BDAT 6 LAST\r\nRSET\r\n" + rcptBob), server("250 bob\r\n"),
                       expect(greeting + "250 ok\r\n" + chunkingEhlo + "250 ivy\r\n" +
                                  notImplemented + "250 bob\r\n",
                              helo + mailFromAnn + "EHLO pc\r\n" + quit + helo + ivyMail +
                                  rcptBob)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderThenSmtps,
            .dials = 2,
            .tlsConnects = {false, true},
            .answered = true},
        // A size the relay cannot read would leave it guessing where the chunk ends.
        Row{.name = "aBdatTheRelayCannotMeasureIsRefusedHereEvenWithChunking",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 ok\r\n"), client("EHLO pc\r\n"), server(chunkingEhlo),
                       client("BDAT 6 FIRST\r\nRSET\r\n"), server("250 reset\r\n"),
                       expect(greeting + "250 ok\r\n" + chunkingEhlo +
                                  "501 5.5.4 Syntax error in parameters\r\n250 reset\r\n",
                              helo + mailFromAnn + "EHLO pc\r\n" + "RSET\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true}),
    rowName);

const std::string noTls = "454 4.7.0 TLS not available\r\n";
const std::string shuttingDown = "421 4.3.2 shutting down\r\n";

// A reply that comes before the command it answers (a 421 sent unasked, say) waits for that
// command: the client gets the same whether the relay read its lines or the reply first.
INSTANTIATE_TEST_SUITE_P(
    EarlyReplies, Conversations,
    ::testing::Values(
        Row{.name = "anEarlyReplyComesAfterTheLocalAnswersBeforeItsCommand",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n" + shuttingDown),
                       expect(greeting + "250 Ok\r\n", helo + mailFromAnn),
                       client("STARTTLS\r\nNOOP\r\n"),
                       expect(greeting + "250 Ok\r\n" + noTls + shuttingDown,
                              helo + mailFromAnn + "NOOP\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "theSameWhenTheReplyComesAfterTheCommands",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n"), client("STARTTLS\r\nNOOP\r\n"),
                       expect(greeting + "250 Ok\r\n" + noTls, helo + mailFromAnn + "NOOP\r\n"),
                       server(shuttingDown),
                       expect(greeting + "250 Ok\r\n" + noTls + shuttingDown,
                              helo + mailFromAnn + "NOOP\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "anEarlyReplyReachesTheClientWhenTheServerEnds",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n" + shuttingDown), client("STARTTLS\r\n"),
                       expect(greeting + "250 Ok\r\n" + noTls, helo + mailFromAnn), serverEnded(),
                       expect(greeting + "250 Ok\r\n" + noTls + shuttingDown, helo + mailFromAnn)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        // Once the answers owed are given, a line too long ends the pair: an early reply
        // answers nothing the client sent, so it never comes.
        Row{.name = "aLineTooLongEndsThePairBeforeAnEarlyReply",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n250 unasked\r\n"), client(std::string(32769, 'x')),
                       expect(greeting + "250 Ok\r\n500 5.5.2 Line too long\r\n",
                              helo + mailFromAnn, true)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        // The effect of an early reply is there before the client's next line is read.
        Row{.name = "anEarlyReplyAnswersTheNextCommandBeforeTheLineAfterIsRead",
            .script = {client(mailFromAnn), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
                       server("250 Ok\r\n503 5.5.1 nested MAIL\r\n"), client(mailFromAnn + ivyMail),
                       expect(greeting + "250 Ok\r\n503 5.5.1 nested MAIL\r\n",
                              helo + mailFromAnn + mailFromAnn + quit),
                       connected(), server("220 smtps\r\n"), server("250 smtps\r\n"),
                       expect(greeting + "250 Ok\r\n503 5.5.1 nested MAIL\r\n",
                              helo + mailFromAnn + mailFromAnn + quit + helo + ivyMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ivy@example.org", "sender:ivy@example.org"},
            .connects = senderThenSmtps,
            .dials = 2,
            .tlsConnects = {false, true}}),
    rowName);

const std::string tessPlain = accounts::Base64Encode(std::string("\0tess\0pw", 8));
const std::string bigMail = "MAIL FROM:<ann@example.org> SIZE=76546048 BODY=8BITMIME\r\n";

// The MAIL line a server gets is fitted to the EHLO reply it gave; a client that said
// HELO gets a HELO session.
INSTANTIATE_TEST_SUITE_P(
    Extensions, Conversations,
    ::testing::Values(
        Row{.name = "theServersOwnSizeRefusalComesAtMail",
            .script = {client("EHLO pc\r\n" + bigMail), connected(), server("220 mx\r\n"),
                       server("250-mx\r\n250-SIZE 67108864\r\n250 8BITMIME\r\n"),
                       expect(greeting + ehloReply, ehlo + bigMail),
                       server("552 5.3.4 Message size exceeds fixed limit\r\n"),
                       expect(greeting + ehloReply +
                                  "552 5.3.4 Message size exceeds fixed limit\r\n",
                              ehlo + bigMail)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1,
            .answered = true},
        Row{.name = "whatTheServerDoesNotOfferIsLeftOut",
            .script = {client("EHLO pc\r\nMAIL FROM: <ann@example.org> SIZE=9 BODY=8BITMIME "
                              "RET=HDRS\r\n"),
                       connected(), server("220 mx\r\n"), server("250-mx\r\n250 PIPELINING\r\n"),
                       server("250 ok\r\n"), client("RSET\r\n"), server("250 reset\r\n"),
                       client("MAIL FROM:<ann@example.org> BODY=7BIT SIZE=1\r\n"),
                       expect(greeting + ehloReply + "250 ok\r\n250 reset\r\n",
                              ehlo + "MAIL FROM: <ann@example.org> RET=HDRS\r\nRSET\r\n" +
                                  "MAIL FROM:<ann@example.org> BODY=7BIT\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        Row{.name = "aHeloClientGetsAHeloSession",
            .script = {client("HELO pc\r\n" + bigMail), connected(), server("220 mx\r\n"),
                       server("250 mx\r\n"),
                       expect(greeting + "250 2.0.0 OK\r\n", helo + mailFromAnn)},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        Row{.name = "utf8ForAServerWithoutItIsRefusedHereAndNothingIsSent",
            .script = {client("EHLO pc\r\nMAIL FROM:<ann@example.org> SMTPUTF8\r\n"), connected(),
                       server("220 mx\r\n"), server("250-mx\r\n250 8BITMIME\r\n"),
                       expect(greeting + ehloReply +
                                  "553 5.6.7 The mail server does not take UTF-8 addresses\r\n",
                              ehlo),
                       client(
                           "MAIL FROM:<ann@example.org>\r\nRCPT TO:<j\xc3\xb6rg@example.net>\r\n"),
                       server("250 ok\r\n"),
                       expect(greeting + ehloReply +
                                  "553 5.6.7 The mail server does not take UTF-8 addresses\r\n"
                                  "250 ok\r\n",
                              ehlo + mailFromAnn + "RCPT TO:<j\xc3\xb6rg@example.net>\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org",
                        "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1},
        Row{.name = "aLoginOverTlsIsFollowedAndItsMailFittedToo",
            .script = {client("EHLO pc\r\nAUTH PLAIN " + tessPlain + "\r\n"), connected(),
                       server("220 mx\r\n"), server(tlsEhloReply), server("220 go ahead\r\n"),
                       secured(), server("250-smtp.tls.example\r\n250 AUTH PLAIN\r\n"),
                       server("235 ok\r\n"), client(bigMail), server("250 ok\r\n"),
                       expect(greeting + ehloReply + "235 ok\r\n250 ok\r\n",
                              ehlo + "STARTTLS\r\n" + ehlo + "AUTH PLAIN " + tessPlain + "\r\n" +
                                  mailFromAnn)},
            .lookups = {"user:tess", "user:tess"},
            .connects = tlsServer587,
            .dials = 1,
            .secureRequests = 1,
            .answered = true},
        Row{.name = "aLoginToAPlaintextServerThatLacksAnExtensionIsFittedToo",
            .script = {client("EHLO pc\r\nAUTH PLAIN " + plainAnn + "\r\n"), connected(),
                       server("220 mail\r\n"), server("250-mail\r\n250 AUTH PLAIN\r\n"),
                       server("235 2.7.0 ok\r\n"), client(bigMail), server("250 ok\r\n"),
                       expect(greeting + ehloReply + "235 2.7.0 ok\r\n250 ok\r\n",
                              ehlo + "AUTH PLAIN " + plainAnn + "\r\n" + mailFromAnn)},
            .lookups = {"user:ann", "user:ann"},
            .connects = plainServer,
            .dials = 1,
            .answered = true},
        Row{.name = "utf8PassesWhereTheServerOffersIt",
            .script = {client("EHLO pc\r\nMAIL FROM:<ann@example.org> SMTPUTF8\r\n"), connected(),
                       server("220 mx\r\n"), server("250-mx\r\n250 SMTPUTF8\r\n"),
                       expect(greeting + ehloReply,
                              ehlo + "MAIL FROM:<ann@example.org> SMTPUTF8\r\n")},
            .lookups = {"sender:ann@example.org", "sender:ann@example.org"},
            .connects = senderServer,
            .dials = 1}),
    rowName);

// Run by hand where the number of reads matters, which the split player varies.
constexpr std::size_t holdBound = std::size_t{64} * 1024;  // the relay's bound on held bytes

struct RelayOnPair {
    FakeDirectory directory;
    FakePair pair;
    std::unique_ptr<SmtpRelay> relay = std::make_unique<SmtpRelay>(pair, directory);

    RelayOnPair() { relay->clientAccepted(); }

    void replaySender() {
        pair.serverConnected = true;
        relay->serverConnected();
        relay->serverData("220 mx\r\n");
        relay->serverData("250 mx\r\n");
        relay->serverData("250 Ok\r\n");
    }
};

// Unknown senders and logins are told by name for the log: the decoded user name of a
// login, never its Base64 line, and never a password.
// How the login ended, told once with the server's reply to it, however the reads fall:
// for AUTH LOGIN the reply to the password, behind the server's prompt for it.
TEST(SmtpLoginOutcome, toldOnceWithTheReplyToTheLogin) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> logins;
    };
    const Script plainUp = {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(),
                            server("220 mail\r\n"), server("250-mail\r\n250 AUTH PLAIN\r\n")};
    const Script loginUp = {client("EHLO pc\r\nAUTH LOGIN\r\n"),
                            client("YW5u\r\n"),
                            connected(),
                            server("220 mail\r\n"),
                            server("250-mail\r\n250 AUTH LOGIN\r\n"),
                            server(userPrompt),
                            server(passwordPrompt),
                            client("c2VjcmV0\r\n")};
    auto after = [](Script script, const Script& more) {
        script.insert(script.end(), more.begin(), more.end());
        return script;
    };
    const std::vector<Case> cases = {
        {"plainAccepted",
         after(plainUp, {server("235 2.7.0 ok\r\n")}),
         {"routed ann: 235 2.7.0 ok"}},
        {"plainRefused",
         after(plainUp, {server("535 5.7.8 bad credentials\r\n")}),
         {"refused ann: 535 5.7.8 bad credentials"}},
        {"plainTemporarily",
         after(plainUp, {server("454 4.7.0 try later\r\n")}),
         {"temporary ann: 454 4.7.0 try later"}},
        {"loginRefusedAtThePassword",
         after(loginUp, {server("535-5.7.8 bad\r\n535 5.7.8 go\r\n")}),
         {"refused ann: 535-5.7.8 bad"}},
        {"loginAccepted",
         after(loginUp, {server("235 2.7.0 ok\r\n")}),
         {"routed ann: 235 2.7.0 ok"}},
        {"loginNotYetAnswered", loginUp, {}},
        {"senderRouted",
         {client(annMail), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
          server("250 2.1.0 ok\r\n")},
         {"routed ann@example.org: 250 2.1.0 ok"}},
        {"senderRefusedIsNoLogin",
         {client(annMail), connected(), server("220 mx\r\n"), server("250 mx\r\n"),
          server("550 5.7.1 not here\r\n")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::playAllSplitsOf<SmtpRelay, FakeDirectory>(
            c.script, [&](const FakePair& pair) { EXPECT_EQ(pair.logins, c.logins); });
        if (HasFailure()) return;
    }
}

// A login decides every transaction: once the server has taken it, a plaintext server that
// takes the client's MAIL lines as written gets the bytes without the relay looking at
// them, also where AUTH LOGIN's password came behind a prompt of the server's.
TEST(SmtpLoginPassThrough, onceTheServerHasTakenTheLogin) {
    struct Case {
        const char* name;
        Script script;
        int passThroughs;
    };
    const std::string offers = "250-mail\r\n250-AUTH PLAIN LOGIN\r\n250-SIZE 0\r\n250 8BITMIME\r\n";
    const Script loginUp = {client("EHLO pc\r\nAUTH LOGIN\r\n"),
                            client("YW5u\r\n"),
                            connected(),
                            server("220 mail\r\n"),
                            server(offers),
                            server(userPrompt),
                            server(passwordPrompt),
                            client("c2VjcmV0\r\n")};
    auto after = [](Script script, const Script& more) {
        script.insert(script.end(), more.begin(), more.end());
        return script;
    };
    const std::vector<Case> cases = {
        {"plainLogin",
         {client("AUTH PLAIN " + plainAnn + "\r\n"), connected(), server("220 mail\r\n"),
          server(offers), server("235 2.7.0 ok\r\n")},
         1},
        {"passwordTaken", after(loginUp, {server("235 2.7.0 ok\r\n")}), 1},
        {"passwordRefused", after(loginUp, {server("535 5.7.8 bad\r\n")}), 0},
        {"passwordNotYetAnswered", loginUp, 0},
        {"serverWithoutSize",
         {client("EHLO pc\r\nAUTH LOGIN\r\n"), client("YW5u\r\n"), connected(),
          server("220 mail\r\n"), server("250-mail\r\n250 8BITMIME\r\n"), server(userPrompt),
          server(passwordPrompt), client("c2VjcmV0\r\n"), server("235 2.7.0 ok\r\n")},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::playAllSplitsOf<SmtpRelay, FakeDirectory>(
            c.script, [&](const FakePair& pair) { EXPECT_EQ(pair.passThroughs, c.passThroughs); });
        if (HasFailure()) return;
    }
}

TEST(SmtpRelayUnknown, theNameIsToldNeverThePassword) {
    const struct {
        const char* name;
        std::string lines;
        const char* told;
    } cases[] = {
        {"sender", "MAIL FROM:<eve@example.org>\r\n", "eve@example.org"},
        {"login", "EHLO pc\r\nAUTH LOGIN\r\nZXZl\r\n", "eve"},           // "eve"
        {"plain", "EHLO pc\r\nAUTH PLAIN AGV2ZQBzM2NyZXQ=\r\n", "eve"},  // "\0eve\0s3cret"
    };
    for (const auto& c : cases) {
        RelayOnPair s;
        s.relay->clientData(c.lines);
        EXPECT_EQ(s.pair.unknown, std::vector<std::string>{c.told}) << c.name;
        EXPECT_TRUE(s.pair.accounts.empty()) << c.name;
    }
}

TEST(SmtpRelayIdle, everyBlockOfAnIdentifiedPairRearmsInBothDirections) {
    RelayOnPair s;
    s.pair.dialAtOnce = false;
    s.relay->clientData("EHLO client.lan\r\n");
    s.relay->clientData(mailFromAnn);
    EXPECT_EQ(s.pair.rearms, 0);  // the dial re-arms; local answers do not
    s.relay->clientData("RCPT TO:<bob@example.net>\r\n");
    EXPECT_EQ(s.pair.rearms, 1);  // held, but traffic of the pair all the same
    s.pair.finishDial();
    EXPECT_FALSE(s.pair.isRelaying);
    s.replaySender();
    EXPECT_TRUE(s.pair.isRelaying);  // the answer to MAIL FROM ends the replay
    EXPECT_EQ(s.pair.rearms, 4);     // every server block of the replay
    s.relay->clientData("DATA\r\n");
    s.relay->serverData("354 go ahead\r\n");
    s.relay->clientData("body\r\n");
    s.relay->clientData(".\r\n");
    EXPECT_EQ(s.pair.rearms, 8);
}

// A client that ends before its server is reached waits for the server only if it sent
// something behind the command that named its account.
TEST(SmtpRelayHold, onlyWhatFollowsTheNameIsWorthTheServerOnceTheClientEnds) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {mailFromAnn, false},
        {mailFromAnn + "RCPT TO:<zoe@example.com>\r\nDATA\r\n", true},
    };
    for (const auto& [sent, more] : cases) {
        SCOPED_TRACE(sent);
        RelayOnPair s;
        s.pair.dialAtOnce = false;
        s.relay->clientData("EHLO client.test\r\n");
        s.relay->clientData(sent);
        EXPECT_EQ(s.pair.dials, 1);
        EXPECT_EQ(s.relay->sentMoreThanItsName(), more);
    }
}

TEST(SmtpRelayHold, clientIsStoppedPastTheBoundAndResumedWhenPassedOn) {
    RelayOnPair s;
    s.pair.dialAtOnce = false;
    s.relay->clientData(mailFromAnn);
    std::string body;
    for (char c = 'a'; body.size() <= holdBound; c = c == 'z' ? 'a' : char(c + 1))
        body += std::string(1000, c) + "\r\n";
    const std::string first = body.substr(0, holdBound);
    s.relay->clientData(first);
    EXPECT_FALSE(s.pair.clientHeld);  // exactly the bound is still taken in
    s.relay->clientData(body.substr(first.size()));
    EXPECT_TRUE(s.pair.clientHeld);
    s.pair.finishDial();
    s.pair.serverConnected = true;
    s.relay->serverConnected();
    s.relay->serverData("220 mx\r\n");
    s.relay->serverData("250 mx\r\n");
    EXPECT_TRUE(s.pair.clientHeld);
    EXPECT_EQ(s.pair.toServer, helo + mailFromAnn);
    s.relay->serverData("250 Ok\r\n");
    EXPECT_FALSE(s.pair.clientHeld);
    EXPECT_EQ(s.pair.toServer, helo + mailFromAnn + body);
    EXPECT_EQ(s.pair.toClient, greeting + "250 Ok\r\n");
}

TEST(SmtpRelayHold, pipelinedBytesBehindTheIdentificationCountTowardsTheBound) {
    RelayOnPair s;
    std::string rest;
    while (rest.size() <= holdBound) rest += "NOOP " + std::string(1000, 'x') + "\r\n";
    s.pair.dialAtOnce = false;
    s.relay->clientData(mailFromAnn + rest);
    EXPECT_TRUE(s.pair.clientHeld);
    s.pair.finishDial();
    s.replaySender();
    EXPECT_FALSE(s.pair.clientHeld);
    EXPECT_EQ(s.pair.toServer, helo + mailFromAnn + rest);
}

TEST(SmtpRelayHold, heldClientIsResumedWhenTheAccountIsGone) {
    RelayOnPair s;
    s.directory.lookupsBeforeGone = 1;
    s.pair.dialAtOnce = false;
    s.relay->clientData(mailFromAnn + std::string(holdBound + 1, 'x'));
    EXPECT_TRUE(s.pair.clientHeld);
    s.pair.finishDial();
    EXPECT_FALSE(s.pair.clientHeld);
    // The held bytes are read as commands again: one endless line.
    EXPECT_EQ(s.pair.toClient,
              greeting + "550 5.1.0 Unknown sender\r\n500 5.5.2 Line too long\r\n");
    EXPECT_TRUE(s.pair.ended);
}

TEST(SmtpRelayPipe, messageTextPassesUnchangedOnceDataIsTaken) {
    RelayOnPair s;
    s.relay->clientData(mailFromAnn);
    s.replaySender();
    s.relay->clientData("DATA\r\n");
    s.relay->serverData("354 go ahead\r\n");
    // Bytes that no line reader would hand out as they are: no line end, NULs, bare CRs,
    // and lines that would be commands or the end anywhere but where they stand.
    const std::string odd = "\r.\r\nEHLO\0AUTH\rMAIL FROM:<ivy@example.org>\r\n.."s;
    s.relay->clientData(odd);
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::passedOn);  // the text is not over
    s.relay->clientData("\r\n.\r\n");
    s.relay->serverData("250 queued\r\n");
    EXPECT_EQ(s.pair.toServer, helo + mailFromAnn + "DATA\r\n" + odd + "\r\n.\r\n");
    EXPECT_EQ(s.pair.toClient, greeting + "250 Ok\r\n354 go ahead\r\n250 queued\r\n");
    EXPECT_EQ(s.directory.lookups.size(), 2U);
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::answered);
}

TEST(SmtpRelayPipe, whatFollowsAnUnansweredDataIsHeldAndNotYetTheServers) {
    RelayOnPair s;
    s.relay->clientData(mailFromAnn);
    s.replaySender();
    s.relay->clientData("DATA\r\nbody\r\n.\r\n");
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::held);
    EXPECT_EQ(s.pair.toServer, helo + mailFromAnn + "DATA\r\n");
    s.relay->serverData("354 go ahead\r\n");
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::passedOn);
    EXPECT_EQ(s.pair.toServer, helo + mailFromAnn + "DATA\r\nbody\r\n.\r\n");
}

TEST(SmtpRelayPipe, aClientThatSendsWithoutReadingIsReadNoFurther) {
    RelayOnPair s;
    s.relay->clientData(mailFromAnn);
    s.replaySender();
    std::string noops;
    for (int i = 0; i < 1500; ++i) noops += "NOOP\r\n";
    s.relay->clientData(noops);
    const std::string passed = helo + mailFromAnn;
    EXPECT_EQ(s.pair.toServer.size(), passed.size() + 1024 * 6);  // what may be owed at once
    for (int i = 0; i < 1024; ++i) s.relay->serverData("250 ok\r\n");
    EXPECT_EQ(s.pair.toServer, passed + noops);
}

TEST(SmtpRelayPipe, aLastReplyWithoutItsLineEndReachesTheClientWhenTheServerEnds) {
    RelayOnPair s;
    s.relay->clientData(mailFromAnn);
    s.replaySender();
    s.relay->clientData("QUIT\r\n");
    s.relay->serverData("221-bye\r\n221 for");
    EXPECT_EQ(s.pair.toClient, greeting + "250 Ok\r\n221-bye\r\n");
    s.relay->serverEnded("closed");
    EXPECT_EQ(s.pair.toClient, greeting + "250 Ok\r\n221-bye\r\n221 for");
}

TEST(SmtpRelayPipe, aServerThatKeepsAnsweringNothingIsLetGoPastTheBound) {
    RelayOnPair s;
    s.relay->clientData(mailFromAnn);
    s.replaySender();
    std::string unasked;
    while (unasked.size() + 13 <= holdBound) unasked += "250 unasked\r\n";
    unasked.resize(holdBound, '2');
    s.relay->serverData(unasked);
    EXPECT_FALSE(s.pair.ended);  // exactly the bound is still kept
    s.relay->serverData("5");
    EXPECT_TRUE(s.pair.ended);
    EXPECT_EQ(s.pair.toClient, greeting + "250 Ok\r\n");
}

TEST(SmtpRelayPipe, aLineBegunOrAReplyOwedIsNotAnswered) {
    RelayOnPair s;
    s.relay->clientData(mailFromAnn);
    s.replaySender();
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::answered);
    s.relay->clientData("RCPT TO:<bob@example.net>");
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::passedOn);
    s.relay->clientData("\r\n");
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::passedOn);
    s.relay->serverData("250-one\r\n");
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::passedOn);  // half a reply
    s.relay->serverData("250 two\r\n");
    EXPECT_EQ(s.relay->clientBacklog(), net::ClientBacklog::answered);
}

}  // namespace
}  // namespace postwick::relay
