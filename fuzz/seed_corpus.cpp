// Writes the seed corpus of the fuzz targets: the conversations of the relay unit tests
// as event scripts, and the accounts files of the accounts tests with keys to look up.
//   postwick-fuzz-seeds DIR  ->  DIR/pop3/*, DIR/smtp/*, DIR/imap/*, DIR/accounts/*
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/base64.h"
#include "event_script.h"

namespace {

using postwick::fuzz::ScriptWriter;
using namespace std::string_literals;

// Options bytes (event_script.h).
constexpr std::uint8_t dialLater = 0x00;
// Seeds written out by hand with this option go straight from the client's bytes to serverUp or to
// the end, with no dialDone; up() writes dialDone whatever the options are.
constexpr std::uint8_t dialAtOnce = 0x01;
constexpr std::uint8_t accountGone = 0x02;   // the lookup after the dial finds nothing
// Three bits, 0x08, 0x10 and 0x20, that together hold one value. cutInThrees uses the middle bit
// alone, so OR-ing the two gives 0x38 again and the cutting is lost: a script takes one of them at
// most.
constexpr std::uint8_t joinReads = 0x38;     // the second run joins reads
// For example "user ann\n" is 9 bytes and is cut into "use", "r a" and "nn\n", while "+OK
// ready\r\n" is 11 bytes and leaves a last piece of 2, the CR LF.
constexpr std::uint8_t cutInThrees = 0x10;   // the second run cuts reads into 3 bytes
// The top two bits are one value too, not two flags: tlsOffered | tlsRequired is 0x40 | 0x80 =
// 0xC0, which is tlsFromStart. A script picks one of the three or none, and may OR it with the
// lower bits, as tlsOffered | joinReads does to give 0x78.
constexpr std::uint8_t tlsOffered = 0x40;    // STLS and STARTTLS towards the client
constexpr std::uint8_t tlsRequired = 0x80;   // offered, and required before login
constexpr std::uint8_t tlsFromStart = 0xC0;  // secured from the first byte, and required

using Seeds = std::vector<std::pair<std::string, std::string>>;

// The initial responses of XOAUTH2 and OAUTHBEARER, and a server's error challenge.
std::string xoauth2(const std::string& user, const std::string& token) {
    // The \x01 stands in a literal of its own because a hex escape takes every hex digit that
    // follows: "\x01auth" would begin with the one byte 0x1A and lose the a. For ann and the token
    // t the text is 5 + 3 + 1 + 12 + 1 + 2 = 24 bytes, which makes 32 base64 characters. An empty
    // user still gives a well-formed response, which the token-without-user seeds rely on.
    return postwick::accounts::Base64Encode("user=" + user + "\x01" + "auth=Bearer " + token +
                                            "\x01\x01");
}
// gs2Authzid is passed with its "a=" prefix, as in "a=ann", or empty for a response that names
// nobody; the commas around it are added here. The token is the same bearer field as in xoauth2,
// closed by the same two \x01 bytes.
std::string oauthBearer(const std::string& gs2Authzid, const std::string& token) {
    return postwick::accounts::Base64Encode("n," + gs2Authzid + ",\x01" + "auth=Bearer " + token +
                                            "\x01\x01");
}
// Built before main runs and shared by the POP3, SMTP and IMAP seeds, each of which puts its own
// prefix before it: "+ " for POP3 and IMAP, "334 " for SMTP.
const std::string errorChallenge =
    postwick::accounts::Base64Encode(R"({"status":"invalid_token","schemes":"bearer"})");

// A client that identifies with `identify`, whose link comes up and whose server connects.
ScriptWriter up(std::uint8_t options, std::string_view identify) {
    // The calls append to s itself, so the returned copy carries the three events and the caller
    // chains the server's greeting and the rest onto it. Scripts that need something between the
    // first bytes, the dial and the connect, or a connect that fails, cannot start from here and
    // use ScriptWriter directly.
    ScriptWriter s(options);
    s.client(identify).dialDone().serverUp();
    return s;
}

// Each add call is one complete conversation in the order of its events. A string passed to client
// or server is one event, so putting two lines into one string or into two calls makes different
// seeds, even though the bytes are the same.
Seeds pop3Seeds() {
    Seeds seeds;
    // The name becomes a file name in write(), so it has to be unique within this list and free of
    // slashes; a second seed of the same name would overwrite the first. The writer is often a
    // temporary, which lives until the call ends, long enough for bytes() to be taken from it.
    auto add = [&](std::string name, const ScriptWriter& s) {
        seeds.emplace_back(name, s.bytes());
    };

    add("greeting-swallowed-user-replayed",
        up(dialLater, "USER ann\r\n")
            .server("+OK POP3 ready <1896.697170952@pop.example.net>\r\n")
            .server("+OK ann is known\r\n")
            .client("PASS s3cret\r\n")
            .server("+OK 2 messages\r\n")
            .serverEnded());
    // All three commands arrive in one client event, before the server has said anything, and the
    // three answers come back in one server event.
    add("pipelined-lines-follow-user", up(dialAtOnce, "USER ann\r\nPASS s3cret\r\nSTAT\r\n")
                                           .server("+OK ready\r\n")
                                           .server("+OK\r\n+OK\r\n+OK 2 320\r\n"));
    // The line ends in LF alone, and the cutting puts that LF into the same piece as the end of
    // the name.
    add("lower-case-user-bare-lf", up(cutInThrees, "user ann\n").server("+OK ready\r\n"));
    add("mixed-case-user", up(joinReads, "User Bob\r\n").server("+OK ready\r\n"));
    // Two blanks before the name and one behind it. The script stops there, without a dial or a
    // server.
    add("name-not-trimmed", ScriptWriter(dialLater).client("USER  ann \r\n"));
    add("empty-name", up(dialLater, "USER \r\n").server("+OK ready\r\n"));
    // The bare USER has no blank and no argument, unlike empty-name above, which has the blank.
    // The valid USER in the next event shows whether the conversation goes on after the first.
    add("user-without-name", ScriptWriter(dialAtOnce)
                                 .client("USER\r\n")
                                 .client("USER ann\r\n")
                                 .serverUp()
                                 .server("+OK ready\r\n"));
    // The PASS stands in the same event as the USER that finds no account, so there is a line left
    // over to deal with before the second USER arrives.
    add("unknown-user",
        ScriptWriter(dialLater).client("USER zed\r\nPASS s3cret\r\n").client("USER ann\r\n"));
    add("account-gone-after-dial",
        ScriptWriter(dialLater | accountGone).client("USER ann\r\n").dialDone());
    add("capa-then-user", up(dialLater, "CAPA\r\ncapa\r\nUSER ann\r\n").server("+OK ready\r\n"));
    // The USER behind QUIT comes in the same event, so it is already received when QUIT is
    // handled.
    add("quit", ScriptWriter(dialLater).client("QUIT\r\nUSER ann\r\n"));
    // Identified by SASL: the same mechanism where the server offers it, USER and PASS where not.
    add("auth-plain-replayed", up(dialLater, "AUTH PLAIN AGFubgBzZWNyZXQ=\r\nSTAT\r\n")
                                   .server("+OK ready\r\n")
                                   .server("+OK\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n")
                                   .server("+OK logged in\r\n+OK 2 320\r\n"));
    // After the error challenge the client has to send one more line before the server gives its
    // final answer; here that line is empty. The challenge and the -ERR are separate events with
    // the client's line between them.
    add("xoauth2-replayed-then-error-challenge",
        up(dialLater, "AUTH XOAUTH2 " + xoauth2("ann", "ya29") + "\r\n")
            .server("+OK ready\r\n")
            .server("+OK\r\nSASL PLAIN XOAUTH2\r\n.\r\n")
            .server("+ " + errorChallenge + "\r\n")
            .client("\r\n")
            .server("-ERR [AUTH] failed\r\n"));
    // The response is 2 + 5 + 2 + 12 + 300 + 2 = 323 bytes, or 432 base64 characters, more than
    // the 255 octets that RFC 2449 allows for a POP3 command line. The server therefore prompts
    // with "+ " before its final +OK, although its capabilities list the mechanism.
    add("oauthbearer-prompted-and-too-long-for-a-line",
        ScriptWriter(dialLater)
            .client("AUTH OAUTHBEARER\r\n")
            .client(oauthBearer("a=ann", std::string(300, 't')) + "\r\n")
            .dialDone()
            .serverUp()
            .server("+OK ready\r\n")
            .server("+OK\r\nSASL OAUTHBEARER\r\n.\r\n")
            .server("+ \r\n")
            .server("+OK\r\n"));
    // The capability answer lists PLAIN alone, so the token of the client has no mechanism to be
    // replayed with. The script ends at that answer.
    add("token-mechanism-not-offered", up(dialLater, "AUTH XOAUTH2 " + xoauth2("ann", "t") + "\r\n")
                                           .server("+OK ready\r\n")
                                           .server("+OK\r\nSASL PLAIN\r\n.\r\n"));
    // Three responses that lead to no account: an empty user, an empty authzid and the unknown
    // name zed. No event for a server follows.
    add("token-without-user",
        ScriptWriter(dialAtOnce)
            .client("AUTH XOAUTH2 " + xoauth2("", "t") + "\r\n")
            .client("AUTH OAUTHBEARER " + oauthBearer("", "t") + "\r\n")
            .client("AUTH OAUTHBEARER " + oauthBearer("a=zed", "t") + "\r\n"));
    // The client gives name and password before the dial. The server then refuses CAPA, so no
    // mechanism is known, and its two remaining answers are those to USER and PASS.
    add("auth-login-as-user-and-pass", ScriptWriter(dialLater)
                                           .client("AUTH LOGIN\r\n")
                                           .client("YW5u\r\n")
                                           .client("c2VjcmV0\r\n")
                                           .dialDone()
                                           .serverUp()
                                           .server("+OK ready\r\n")
                                           .server("-ERR no CAPA\r\n")
                                           .server("+OK\r\n")
                                           .server("+OK logged in\r\n"));
    // One event with four lines that are not a USER command: USERann lacks the blank after the
    // verb, and the last line is empty. The real USER follows in its own event.
    add("other-commands",
        ScriptWriter(dialAtOnce)
            .client("STAT\r\nUSERann\r\nAPOP ann c4c9334bac560ecc979e58001b3e22fb\r\n\r\n")
            .client("USER ann\r\n")
            .serverUp()
            .server("+OK ready\r\n"));
    // 5 + 600 + 2 = 607 bytes with the line end present, against the next seed, where a line one
    // byte past 512 has no end at all.
    add("overlong-line", ScriptWriter(dialLater).client("USER " + std::string(600, 'a') + "\r\n"));
    add("overlong-line-unended", ScriptWriter(dialLater).client(std::string(513, 'x')));
    // 5 + 505 + 2 = 512 bytes with the CR LF counted: the largest line on the accepted side of the
    // limit that the two seeds before it exceed.
    add("longest-command",
        ScriptWriter(dialLater).client("USER " + std::string(505, 'a') + "\r\n"));
    // The CR ends one event and the LF is the next one, so the line end has to be recognised
    // across two reads; the second run cuts the other events further.
    add("greeting-in-pieces", up(cutInThrees, "USER ann\r\n")
                                  .server("+OK POP3 ")
                                  .server("ready\r")
                                  .server("\n")
                                  .server("+OK\r\n"));
    // The answer to USER arrives in the same event as the greeting. Whoever takes the greeting out
    // of the stream must keep the bytes behind it.
    add("bytes-after-greeting",
        up(dialLater, "USER ann\r\n").server("+OK ready\r\n+OK ann is known\r\n"));
    add("negative-greeting",
        up(dialLater, "USER ann\r\nPASS s3cret\r\n").server("-ERR too many connections\r\n"));
    add("foreign-greeting", up(dialLater, "USER ann\r\n").server("* OK IMAP4rev1 ready\r\n"));
    // No CR LF follows the "+OK " in this script, so the greeting has a valid start and no end.
    add("overlong-greeting", up(dialLater, "USER ann\r\n").server("+OK ").bigServer("g", 19));
    // The server ends where serverUp would stand: the dial is done but no connection came up. The
    // next seed does connect and ends inside the greeting.
    add("unreachable-server",
        ScriptWriter(dialLater).client("USER ann\r\n").dialDone().serverEnded());
    add("server-ends-in-greeting",
        up(dialLater, "USER ann\r\nPASS s3cret\r\n").server("+OK PO").serverEnded());
    // One client event in each gap of the setup: before the dial, between dial and connect,
    // between connect and greeting, and after the greeting. The PASS line is also split over two
    // events. The bytes have to reach the server in this order, whatever state they arrived in.
    add("client-data-during-dial-and-connect", ScriptWriter(dialLater)
                                                   .client("USER ann\r\nPASS s3")
                                                   .client("cret\r\n")
                                                   .dialDone()
                                                   .client("STAT\r\n")
                                                   .serverUp()
                                                   .client("LIST\r\n")
                                                   .server("+OK ready\r\n")
                                                   .client("UIDL\r\n"));
    // The second USER names another account but comes after the greeting, when the lines belong to
    // the server; it must not start a new lookup.
    add("later-commands-unchanged", up(dialLater, "USER ann\r\n")
                                        .server("+OK ready\r\n")
                                        .client("CAPA\r\nUSER Bob\r\nQUIT\r\n"));
    // Each line is 1002 bytes with its CR LF, well past the 512 that bound a command before the
    // account is known.
    add("long-lines-pass", up(joinReads, "USER ann\r\n")
                               .server("+OK ready\r\n")
                               .client(std::string(1000, 'c') + "\r\n")
                               .server(std::string(1000, 's') + "\r\n"));
    add("implicit-tls",
        up(dialLater, "USER tina\r\nPASS pw\r\n").server("+OK secure ready\r\n").server("+OK\r\n"));
    // The serverUp inside up() is the plain connection; the second one, after the server's answer
    // to STLS, reports the secured one. Only then does the answer to the client's own command
    // follow.
    add("stls-before-replay", up(dialLater, "USER stan\r\nPASS pw\r\n")
                                  .server("+OK ready\r\n")
                                  .server("+OK begin TLS\r\n")
                                  .serverUp()
                                  .server("+OK\r\n"));
    // The second line stands in the same event as the answer to STLS, so it arrived in cleartext,
    // before the handshake. It must not be read as part of the secured conversation, whose own +OK
    // comes after serverUp.
    add("cleartext-after-stls-answer", up(dialLater, "USER stan\r\n")
                                           .server("+OK ready\r\n")
                                           .server("+OK begin TLS\r\n+OK injected\r\n")
                                           .serverUp()
                                           .server("+OK\r\n"));
    add("stls-refused", up(dialLater, "USER stan\r\nPASS pw\r\n")
                            .server("+OK ready\r\n")
                            .server("-ERR not here\r\n"));
    // tlsFailed takes the place of the second serverUp. In the next seed it takes the place of the
    // first, as TLS starts there without an STLS exchange.
    add("stls-handshake-fails", up(dialLater, "USER stan\r\nPASS pw\r\n")
                                    .server("+OK ready\r\n")
                                    .server("+OK begin TLS\r\n")
                                    .tlsFailed());
    add("implicit-tls-certificate-fails",
        ScriptWriter(dialLater).client("USER tina\r\nPASS pw\r\n").dialDone().tlsFailed());
    // All of the client's bytes come before dialDone, so they have to be held. The single x comes
    // on top of the big block, to step over the bound rather than just reach it.
    add("held-past-the-bound", ScriptWriter(dialLater)
                                   .client("USER ann\r\n")
                                   .bigClient("h", 255)
                                   .client("x")
                                   .dialDone()
                                   .serverUp()
                                   .server("+OK ready\r\n"));
    add("large-blocks-relayed", up(dialLater, "USER ann\r\n")
                                    .server("+OK ready\r\n")
                                    .bigServer("message line\r\n", 255)
                                    .bigClient("upload", 255));
    // The client closes its side after QUIT, yet the server still has an answer to deliver before
    // it ends, so closing one direction must not drop the other.
    add("client-closes-before-and-after", up(dialLater, "USER ann\r\n")
                                              .server("+OK ready\r\n")
                                              .client("QUIT\r\n")
                                              .clientClosed()
                                              .server("+OK bye\r\n")
                                              .serverEnded());
    // The client goes away before the dial is done; no further event follows to end the
    // conversation.
    add("client-closes-while-held", ScriptWriter(dialLater).client("USER ann\r\n").clientClosed());
    // TLS towards the client: STLS, then the conversation afresh.
    add("client-stls-then-user", ScriptWriter(tlsOffered)
                                     .client("CAPA\r\nSTLS\r\n")
                                     .serverUp()
                                     .client("USER ann\r\n")
                                     .dialDone()
                                     .serverUp()
                                     .server("+OK ready\r\n"));
    // USER stands in the same event as STLS and so came in cleartext. Only QUIT is sent after the
    // handshake, which makes it visible if the USER was kept: it would be answered on the secured
    // link. Joining reads leaves the two lines together.
    add("client-stls-injected-user", ScriptWriter(tlsOffered | joinReads)
                                         .client("STLS\r\nUSER ann\r\n")
                                         .serverUp()
                                         .client("QUIT\r\n"));
    // The first serverUp has no dial before it: it reports the secured link to the client, while
    // the second one is the server's connection. USER and PASS are tried before STLS, where TLS is
    // still missing, and USER is repeated after it.
    add("client-tls-required", ScriptWriter(tlsRequired)
                                   .client("CAPA\r\nUSER ann\r\nPASS pw\r\nSTLS\r\n")
                                   .serverUp()
                                   .client("USER ann\r\n")
                                   .dialDone()
                                   .serverUp()
                                   .server("+OK ready\r\n"));
    add("client-tls-from-start", up(tlsFromStart, "USER ann\r\n").server("+OK ready\r\n"));
    return seeds;
}

const std::string ehloReply = "250-mx.example\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n";
// Ends in its own CR LF, so it can be joined to other commands to make one event, as in "EHLO
// client.lan\r\n" + mailFromAnn, or be sent alone.
const std::string mailFromAnn = "MAIL FROM:<ann@example.org>\r\n";
const std::string tessMail = "MAIL FROM:<tess@example.org>\r\n";
// The hyphen after 250 says that more lines follow and the blank marks the last one, so the offer
// of STARTTLS stands in the very last line of the reply.
const std::string tlsEhloReply = "250-smtp.tls.example\r\n250-PIPELINING\r\n250 STARTTLS\r\n";
const std::string userPrompt = "334 VXNlcm5hbWU6\r\n";
const std::string passwordPrompt = "334 UGFzc3dvcmQ6\r\n";

Seeds smtpSeeds() {
    using postwick::accounts::Base64Encode;
    // The s suffix keeps the NUL bytes: as a plain literal the text would end at the first one and
    // be empty. Here it is 1 + 3 + 1 + 6 = 11 bytes, an empty authorization identity, the name and
    // the password, which encode to 16 characters.
    const std::string plainAnn = Base64Encode("\0ann\0secret"s);
    const std::string plainTess = Base64Encode("\0tess\0pw"s);
    // The text before the first NUL is the identity to act as, boss; the one between the NULs,
    // ann, is the one that logs in. The account has to be looked up by ann.
    const std::string plainBossAsAnn = Base64Encode("boss\0ann\0secret"s);
    // 500 + 11 = 511 bytes become 684 base64 characters, so "AUTH PLAIN ", the response and CR LF
    // make a line of 697 bytes, past the 512 of an ordinary command.
    const std::string plainLong = Base64Encode(std::string(500, 'z') + "\0ann\0secret"s);

    Seeds seeds;
    auto add = [&](std::string name, const ScriptWriter& s) {
        seeds.emplace_back(name, s.bytes());
    };

    // No dial and no server: the script holds only what the client sends. The second event packs
    // ten lines together, among them mixed-case verbs, an empty line, and EHLOX and MAILFROM,
    // which start like known verbs but are not the same word.
    add("local-answers",
        ScriptWriter(dialLater)
            .client("EHLO client.lan\r\n")
            .client("HELO client.lan\r\nnoop\r\nRSET\r\nrcpt TO:<bob@example.net>\r\n"
                    "DATA\r\nStartTLS\r\nVRFY ann\r\nEHLOX\r\n\r\nMAILFROM:<a@b>\r\n"));
    add("quit", ScriptWriter(dialLater).client("Quit\r\nNOOP\r\n"));
    // A lone * cancels an AUTH exchange. The second one has blanks around it, so the NOOP at the
    // end shows whether the exchange is over or still takes the next line as an answer.
    add("mechanisms-and-cancel", ScriptWriter(dialLater)
                                     .client("AUTH CRAM-MD5\r\n")
                                     .client("AUTH\r\n")
                                     .client("AUTH LOGIN\r\n")
                                     .client("*\r\n")
                                     .client("auth plain\r\n")
                                     .client(" * \r\n")
                                     .client("NOOP\r\n"));
    // 5 + 505 + 2 = 512 bytes with CR LF. The next seed has one x more, 513 bytes, and a valid
    // NOOP behind it in the same event, so that what happens to the rest of the read is covered
    // too.
    add("command-of-512", ScriptWriter(dialLater).client("NOOP " + std::string(505, 'x') + "\r\n"));
    add("command-of-513",
        ScriptWriter(dialLater).client("NOOP " + std::string(506, 'x') + "\r\nNOOP\r\n"));
    // 611 bytes without a line end: the length has to be noticed while the line is still
    // incomplete, not when its end arrives.
    add("overlong-unended", ScriptWriter(dialLater).client("MAIL FROM:<" + std::string(600, 'a')));
    add("overlong-login-answer",
        ScriptWriter(dialLater).client("AUTH LOGIN\r\n").bigClient("Q", 47).client("Q"));
    // The message text contains lines that look like EHLO and AUTH LOGIN commands and a line that
    // begins with a stuffed dot. After the 354 they are content and must pass unchanged; the lone
    // dot ends the message, and QUIT is a command again.
    add("sender-route-whole-conversation", ScriptWriter(dialLater)
                                               .client("EHLO client.lan\r\n")
                                               .client(mailFromAnn)
                                               .dialDone()
                                               .serverUp()
                                               .server("220 mx.sender.example ESMTP\r\n")
                                               .server("250 mx.sender.example\r\n")
                                               .server("250 2.1.0 Ok\r\n")
                                               .client("RCPT TO:<bob@example.net>\r\n")
                                               .server("250 2.1.5 Ok\r\n")
                                               .client("DATA\r\n")
                                               .server("354 End data with <CR><LF>.<CR><LF>\r\n")
                                               .client("EHLO is how it starts\r\n")
                                               .client("AUTH LOGIN\r\n")
                                               .client("..dot-stuffed\r\n.\r\n")
                                               .server("250 2.0.0 queued\r\n")
                                               .client("QUIT\r\n")
                                               .server("221 2.0.0 Bye\r\n")
                                               .serverEnded());
    // A second account's sender after the first transaction: QUIT, a dial, smtps; an
    // unknown sender and a BDAT chunk on the way.
    add("sender-route-moves-to-another-server",
        ScriptWriter(dialLater)
            .client("EHLO client.lan\r\n" + mailFromAnn)
            .dialDone()
            .serverUp()
            .server("220 mx\r\n")
            .server("250-mx\r\n250-SIZE 100\r\n250 CHUNKING\r\n")
            .server("250 2.1.0 Ok\r\n")
            .client("RCPT TO:<bob@example.net>\r\nBDAT 6 LAST\r\nRSET\r\n")
            .server("250 2.1.5 Ok\r\n250 2.0.0 queued\r\n")
            .client(
                "MAIL FROM:<eve@example.org>\r\n"
                "MAIL FROM:<ivy@example.org> SIZE=9 BODY=8BITMIME\r\nRCPT TO:<bob@example.net>\r\n")
            .dialDone()
            .serverUp()
            .server("220 smtps\r\n")
            .server("250 smtps\r\n")
            .server("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n")
            .client("QUIT\r\n")
            .server("221 Bye\r\n"));
    // The verbs are in lower case in both transactions' commands while the reads are also cut into
    // 3 bytes, so a verb is split over reads as well: "ehl", "o [" and so on.
    add("lower-case-verbs", up(cutInThrees, "ehlo [127.0.1.1]\r\nmail FROM:<ann@example.org>\r\n")
                                .server("220 mx\r\n")
                                .server("250 mx\r\n")
                                .server("250 Ok\r\n")
                                .client("rcpt TO:<bob@example.net>\r\n"));
    add("mail-from-with-parameters",
        up(dialAtOnce, "MAIL FROM: <ann@example.org> BODY=8BITMIME\r\n")
            .server("220 mx\r\n")
            .server("250 mx\r\n"));
    // Only a line with a blank after its code ends a reply. The greeting's three lines are split
    // over two events, and so is the answer to the hello, whereas the third reply comes whole;
    // acting on the first 220- or 250- line would be too early.
    add("multi-line-replies-in-pieces", up(joinReads, mailFromAnn)
                                            .server("220-mx.sender.example ESMTP\r\n")
                                            .server("220-no UCE\r\n220 ready\r\n")
                                            .server("250-mx.sender.example\r\n")
                                            .server("250 hello\r\n")
                                            .server("250-first of two\r\n250 Ok\r\n"));
    // The client does not wait: it sends recipients before the dial, DATA before the connect, and
    // QUIT between the greeting and the answer to the hello. All of it has to stay behind the
    // replayed MAIL, in this order.
    add("client-data-during-dial-and-connect",
        ScriptWriter(dialLater)
            .client("MAIL FROM:<ann@example.org>\r\nRCPT TO:<bob@example.net>\r\n")
            .client("RCPT TO:<cy@example.net>\r\n")
            .dialDone()
            .client("DATA\r\n")
            .serverUp()
            .server("220 mx\r\n")
            .client("QUIT\r\n")
            .server("250 mx\r\n")
            .server("250 Ok\r\n"));
    // The 421 comes in the same event as the reply to MAIL FROM, so it must not be lost when that
    // reply is picked out.
    add("bytes-behind-the-reply", up(dialLater, mailFromAnn)
                                      .server("220 mx\r\n")
                                      .server("250 mx\r\n")
                                      .server("250 Ok\r\n421 shutting down\r\n"));
    // The null sender <> is what delivery reports use. It names no account of its own, yet the
    // script goes on with a dial, a greeting and an answer to the hello.
    add("empty-reverse-path",
        up(dialLater, "MAIL FROM:<>\r\n").server("220 mx\r\n").server("250 mx\r\n"));
    // The first three lines carry an address in different dress: blanks, mixed case, no angle
    // brackets, parameters, LF alone. The last event holds the broken ones: nothing after the
    // colon, only a blank, no closing bracket, TO for FROM and the verb alone. None of them leads
    // to a dial in the script.
    add("sender-address-forms",
        ScriptWriter(dialLater)
            .client("mail from: <Eve@Example.org> SIZE=120 BODY=7BIT\r\n")
            .client("MAIL FROM:eve@example.org\n")
            .client("MAIL FROM: eve@example.org SIZE=1\r\n")
            .client("MAIL FROM:\r\nMAIL FROM: \r\nMAIL FROM:<eve@example.org\r\n"
                    "MAIL TO:<eve@example.org>\r\nMAIL\r\n"));
    // The name arrives before the dial and the password only after the server's two prompts. So
    // the name has to be kept and given to the server, and the second prompt is the one that the
    // client answers itself.
    add("login-prompted", ScriptWriter(dialLater)
                              .client("EHLO client.lan\r\n")
                              .client("AUTH LOGIN\r\n")
                              .client("YW5u\r\n")
                              .dialDone()
                              .serverUp()
                              .server("220 mail.login.example ESMTP\r\n")
                              .server("250-mail.login.example\r\n")
                              .server("250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n")
                              .server(userPrompt)
                              .server(passwordPrompt)
                              .client("c2VjcmV0\r\n")
                              .server("235 2.7.0 Authentication successful\r\n")
                              .client("MAIL FROM:<ann@example.org>\r\n"));
    add("login-initial-response", up(dialLater, "ehlo [127.0.1.1]\r\nauth login YW5u\r\n")
                                      .server("220 mail\r\n")
                                      .server("250 mail\r\n")
                                      .server(userPrompt)
                                      .server(passwordPrompt));
    // The server's 504 comes where its first prompt would, so the client's name is never asked
    // for. The QUIT afterwards follows a refused login on a connection that is still open.
    add("login-refused-by-server", up(dialLater, "AUTH LOGIN YW5u\r\n")
                                       .server("220 mail\r\n")
                                       .server("250 mail\r\n")
                                       .server("504 5.5.4 Unrecognized authentication type\r\n")
                                       .client("QUIT\r\n"));
    // The same unknown name comes once as an answer to a prompt and once on the AUTH line, so both
    // ways to refuse it are taken before a login that goes on to a server.
    add("unknown-login-then-known", ScriptWriter(dialAtOnce)
                                        .client("AUTH LOGIN\r\n")
                                        .client("ZXZl\r\n")
                                        .client("AUTH LOGIN ZXZl\r\n")
                                        .client("AUTH LOGIN YW5u\r\n")
                                        .serverUp()
                                        .server("220 mail\r\n"));
    // 4 + 600 + 2 = 606 bytes: longer than a command may be, though all but four of the characters
    // before the line end are blanks. An answer inside AUTH has a bound of its own, larger than
    // this one.
    add("long-login-answer", ScriptWriter(dialLater)
                                 .client("AUTH LOGIN\r\n")
                                 .client("YW5u" + std::string(600, ' ') + "\r\n"));
    add("plain-initial-response", up(dialLater, "AUTH PLAIN " + plainAnn + "\r\n")
                                      .server("220 mail\r\n")
                                      .server("250-mail\r\n250 AUTH PLAIN\r\n")
                                      .server("235 2.7.0 ok\r\n")
                                      .client(mailFromAnn));
    // After the 535 the client tries again on the same connection and gets a 235, so a failed
    // exchange must leave room for a second one.
    add("xoauth2-replayed-then-error-challenge",
        up(dialLater, "EHLO client\r\nAUTH XOAUTH2 " + xoauth2("ann", "ya29") + "\r\n")
            .server("220 mail\r\n")
            .server("250-mail\r\n250 AUTH PLAIN XOAUTH2\r\n")
            .server("334 " + errorChallenge + "\r\n")
            .client("\r\n")
            .server("535 5.7.8 failed\r\n")
            .client("AUTH XOAUTH2 " + xoauth2("ann", "ya29") + "\r\n")
            .server("235 2.7.0 ok\r\n"));
    // The client sends its response in a line of its own, yet the server answers 235 with no 334
    // before it: the response travels to the server on the AUTH line.
    add("oauthbearer-prompted", ScriptWriter(dialLater)
                                    .client("AUTH OAUTHBEARER\r\n")
                                    .client(oauthBearer("a=ann", "ya29") + "\r\n")
                                    .dialDone()
                                    .serverUp()
                                    .server("220 mail\r\n")
                                    .server("250-mail\r\n250 AUTH OAUTHBEARER\r\n")
                                    .server("235 2.7.0 ok\r\n"));
    // QUIT stands in the same event as the AUTH, so a client line is still waiting when the
    // capabilities turn out to lack the mechanism.
    add("token-mechanism-not-offered",
        up(dialLater, "AUTH OAUTHBEARER " + oauthBearer("a=ann", "t") + "\r\nQUIT\r\n")
            .server("220 mail\r\n")
            .server("250-mail\r\n250 AUTH PLAIN\r\n"));
    add("token-without-user",
        ScriptWriter(dialAtOnce)
            .client("AUTH XOAUTH2 " + xoauth2("", "t") + "\r\n")
            .client("AUTH OAUTHBEARER " + oauthBearer("a=zed", "t") + "\r\n"));
    add("plain-prompted-with-authzid", ScriptWriter(dialLater)
                                           .client("auth plain\r\n")
                                           .client(plainBossAsAnn + "\r\n")
                                           .dialDone()
                                           .serverUp()
                                           .server("220 mail\r\n")
                                           .server("250 mail\r\n")
                                           .server("535 5.7.8 bad credentials\r\n"));
    // At 697 bytes the line passes the 512 that stop NOOP in command-of-513, so AUTH with an
    // initial response needs a larger limit than other commands.
    add("plain-longer-than-a-command", up(dialLater, "AUTH PLAIN " + plainLong + "\r\n")
                                           .server("220 mail\r\n")
                                           .server("250 mail\r\n"));
    // Five attempts without a dial. The first is not base64 at all, and the lone = is the notation
    // for an empty initial response (RFC 4954).
    add("plain-malformed", ScriptWriter(dialLater)
                               .client("AUTH PLAIN !!!!\r\n")
                               .client("AUTH PLAIN YW5uAHNlY3JldA==\r\n")
                               .client("AUTH PLAIN AABzZWNyZXQ=\r\n")
                               .client("AUTH PLAIN =\r\n")
                               .client("AUTH PLAIN AGV2ZQBzZWNyZXQ=\r\n"));
    add("unknown-sender-then-known", ScriptWriter(dialLater)
                                         .client("MAIL FROM:<eve@example.org>\r\n")
                                         .client(mailFromAnn)
                                         .dialDone()
                                         .serverUp()
                                         .server("220 mx\r\n"));
    // The account is found for the MAIL and missing once the dial is done. NOOP is in the same
    // event, so a command is waiting at the moment the route is given up.
    add("account-gone-after-dial",
        ScriptWriter(dialLater | accountGone).client(mailFromAnn + "NOOP\r\n").dialDone());
    // With the link already up there is no wait for the dial, hence no dialDone event: the second
    // lookup follows the first directly.
    add("account-gone-link-already-up",
        ScriptWriter(dialAtOnce | accountGone).client("AUTH LOGIN YW5u\r\nNOOP\r\n"));
    // Combines the failed second lookup with more held client data than a short command, so the
    // held bytes have to be given up with the route.
    add("held-account-gone", ScriptWriter(dialLater | accountGone)
                                 .client(mailFromAnn)
                                 .bigClient("x", 255)
                                 .client("x")
                                 .dialDone());
    add("sender-server-unreachable", ScriptWriter(dialLater)
                                         .client(mailFromAnn + "RCPT TO:<bob@example.net>\r\n")
                                         .dialDone()
                                         .serverEnded());
    add("server-ends-after-helo", up(dialLater, mailFromAnn).server("220 mx\r\n").serverEnded());
    // The hello has been answered, but the connection ends before the prompt for the name: the
    // login is half done and the client still waits for an answer.
    add("login-server-ends-before-prompt", up(dialLater, "AUTH LOGIN\r\nYW5u\r\n")
                                               .server("220 mail\r\n")
                                               .server("250 mail\r\n")
                                               .serverEnded());
    // The refusal has two lines, and only the second, with a blank after 554, completes it. The
    // client's QUIT and the server's 221 follow on the same connection.
    add("greeting-refusal", up(dialLater, mailFromAnn)
                                .server("554-mx.sender.example\r\n554 no service for you\r\n")
                                .client("QUIT\r\n")
                                .server("221 bye\r\n"));
    add("helo-refusal",
        up(dialLater, mailFromAnn).server("220 mx\r\n").server("501 5.5.2 bad HELO\r\n"));
    // The line starts as a greeting and no CR LF follows in the script, so it cannot be waited for
    // without a bound.
    add("endless-server-line", up(dialLater, mailFromAnn).server("220 ").bigServer("x", 19));
    // The capabilities learned in cleartext do not count after the handshake, so the hello is sent
    // again: the second serverUp is followed by a new 250 reply, and the reply to MAIL FROM comes
    // last. The two seeds below take the same path with AUTH PLAIN and AUTH LOGIN in place of
    // MAIL.
    add("starttls-sender-route", up(dialLater, "EHLO pc\r\n" + tessMail)
                                     .server("220 mx\r\n")
                                     .server(tlsEhloReply)
                                     .server("220 go ahead\r\n")
                                     .serverUp()
                                     .server("250-smtp.tls.example\r\n250 AUTH PLAIN\r\n")
                                     .server("250 sender ok\r\n"));
    add("starttls-plain-route", up(dialLater, "AUTH PLAIN " + plainTess + "\r\n")
                                    .server("220 mx\r\n")
                                    .server(tlsEhloReply)
                                    .server("220 go ahead\r\n")
                                    .serverUp()
                                    .server("250 ok\r\n")
                                    .server("235 ok\r\n"));
    add("starttls-login-route", up(dialLater, "AUTH LOGIN dGVzcw==\r\n")
                                    .server("220 mx\r\n")
                                    .server(tlsEhloReply)
                                    .server("220 go ahead\r\n")
                                    .serverUp()
                                    .server("250 ok\r\n")
                                    .server(userPrompt)
                                    .server(passwordPrompt));
    // STARTTLSX merely begins like the keyword. A comparison by prefix would take it for an offer,
    // so the whole word has to match.
    add("starttls-not-offered", up(dialLater, tessMail)
                                    .server("220 mx\r\n")
                                    .server("250-smtp.tls.example\r\n250 STARTTLSX\r\n"));
    add("starttls-refused", up(dialLater, tessMail)
                                .server("220 mx\r\n")
                                .server(tlsEhloReply)
                                .server("454 not now\r\n"));
    // The 250 behind the 220 arrived before the handshake. If it were kept, it would pass for the
    // answer to the hello that is sent on the secured link, for which this script has no reply.
    add("cleartext-behind-starttls-answer", up(dialLater, tessMail)
                                                .server("220 mx\r\n")
                                                .server(tlsEhloReply)
                                                .server("220 go ahead\r\n250 injected\r\n")
                                                .serverUp());
    add("starttls-handshake-fails", up(dialLater, tessMail)
                                        .server("220 mx\r\n")
                                        .server(tlsEhloReply)
                                        .server("220 go ahead\r\n")
                                        .tlsFailed());
    add("implicit-tls", up(dialLater, "MAIL FROM:<ivy@example.org>\r\n")
                            .server("220 mx\r\n")
                            .server("250 mx\r\n")
                            .server("250 ok\r\n"));
    add("implicit-tls-certificate-fails",
        ScriptWriter(dialLater).client("MAIL FROM:<ivy@example.org>\r\n").dialDone().tlsFailed());
    // The held data is made of whole 12-byte lines, and one more line follows the block, so the
    // bound is passed at a line end rather than inside a line. The server's three replies still
    // come afterwards.
    add("held-past-the-bound", ScriptWriter(dialLater)
                                   .client(mailFromAnn)
                                   .bigClient("aaaaaaaaaa\r\n", 255)
                                   .client("bbbbbbbbbb\r\n")
                                   .dialDone()
                                   .serverUp()
                                   .server("220 mx\r\n")
                                   .server("250 mx\r\n")
                                   .server("250 Ok\r\n"));
    // 24 bytes with a CR alone, a dot line, a NUL and pieces of verbs, sent both ways after the
    // route is set up, where they must pass unchanged. The s suffix matters: without it the text
    // would end at the NUL, after EHLO.
    add("odd-bytes-after-replay", up(dialLater, mailFromAnn)
                                      .server("220 mx\r\n")
                                      .server("250 mx\r\n")
                                      .server("250 Ok\r\n")
                                      .client("\r.\r\nEHLO\0AUTH\rMAIL FROM:"s)
                                      .server("\r.\r\nEHLO\0AUTH\rMAIL FROM:"s)
                                      .clientClosed()
                                      .server("221 bye\r\n"));
    // TLS towards the client: STARTTLS, then the conversation afresh.
    add("client-starttls-then-mail", ScriptWriter(tlsOffered)
                                         .client("EHLO pc\r\nSTARTTLS\r\n")
                                         .serverUp()
                                         .client("EHLO pc\r\nMAIL FROM:<ann@example.org>\r\n")
                                         .dialDone()
                                         .serverUp()
                                         .server("220 mx\r\n")
                                         .server("250 mx\r\n")
                                         .server("250 OK\r\n"));
    // MAIL comes in the same event as STARTTLS, before the handshake, and must be dropped; after
    // it the client sends only QUIT. Cutting the reads splits the two lines at other places than
    // their ends.
    add("client-starttls-injected-mail", ScriptWriter(tlsOffered | cutInThrees)
                                             .client("STARTTLS\r\nMAIL FROM:<ann@example.org>\r\n")
                                             .serverUp()
                                             .client("QUIT\r\n"));
    // MAIL and AUTH LOGIN are tried in cleartext before STARTTLS, where TLS is required first.
    // After the first serverUp, which secures the client's link, AUTH LOGIN is sent again and
    // leads to a dial.
    add("client-tls-required", ScriptWriter(tlsRequired)
                                   .client("EHLO pc\r\nMAIL FROM:<ann@example.org>\r\n"
                                           "AUTH LOGIN\r\nSTARTTLS\r\n")
                                   .serverUp()
                                   .client("AUTH LOGIN\r\n")
                                   .client("YW5u\r\n")
                                   .dialDone()
                                   .serverUp());
    add("client-tls-from-start",
        up(tlsFromStart, "MAIL FROM:<ann@example.org>\r\n").server("220 mx\r\n"));
    return seeds;
}

// flags, key length, boundary offset, key, file (accounts_fuzz.cpp).
std::string accountsInput(std::uint8_t flags, std::string_view key, std::string_view file,
                          std::uint8_t boundary = 0) {
    // For the key ann and boundary 9 the input starts with the flags, then the bytes 3 and 9, then
    // "ann", and the rest is the file. The key length has one byte, so a key may have at most 255
    // bytes; the file needs no length because it runs to the end of the input.
    std::string input;
    input += char(flags);
    input += char(key.size());
    input += char(boundary);
    input.append(key);
    input.append(file);
    return input;
}

Seeds accountsSeeds() {
    // One tab-separated line per account: name, POP server, SMTP server, sender address. Several
    // names come twice, first in an incomplete or empty line and later in a full one (short,
    // carol, dave, oscar), so the order of the lines matters. Others differ by case or a blank
    // only, as Alice and alice, or hold ports outside 1 to 65535, as hank's 0 and 99999.
    const std::string accounts =
        "\n"
        "oscar@x\n"
        "short\tpop.short\n"
        "Alice\tPOP.Example.com\tSMTP.Example.COM\tAlice@Example.com\n"
        "alice\tpop.second\tsmtp.second\talice@second\n"
        "bob \tpop.bob-blank\tsmtp.bob-blank\t bob@blank\n"
        "carol\tpop.carol\tsmtp.carol\n"
        "dave\t\t\tdave@empty\n"
        "dave\tpop.dave-later\tsmtp.dave-later\tdave@empty\n"
        "erin\tpop.erin\tsmtp.erin\terin@x\tErin Smith\n"
        "\tpop.nameless\tsmtp.nameless\tnameless@x\n"
        "nosender\tpop.ns\tsmtp.ns\t\n"
        "oscar\tpop.oscar\tsmtp.oscar\toscar@x\n"
        "\xC4rne\tpop.bytes\tSMTP.\xC4\tx\xC4@x\n"
        "frank\tpop.frank:1110\tSMTP.frank:2525\tfrank@x\n"
        "gina\t[::1]:1110\t[2001:DB8::1]:2525\tgina@x\n"
        "hank\tpop.hank:0\tsmtp.hank:99999\thank@x\n"
        "short\tpop.short-full\tsmtp.short-full\tshort@x\n"
        "carol\tpop.carol-full\tsmtp.carol-full\tcarol@x\n";
    // Schemes, ports and address forms in the server fields. The later lines hold the odd ones: a
    // scheme without a host, port 0, a path after the host, an empty scheme, an IPv6 address
    // without brackets, and a port with leading zeros and blanks around the field.
    const std::string tlsForms =
        "ann\tpop3s://Pop.Example.net\tsmtp+starttls://SMTP.example.net\tann@x\n"
        "bob\timaps://pop.example.net\tsmtps://smtp.example.net:4650\tbob@x\n"
        "cy\tPOP3S://pop.example.net:9950/\tsmtp+starttls://[::1]\tcy@x\n"
        "di\tpop3+starttls://[2001:db8::5]:1110\tsmtp+starttls://127.0.0.1:2587\tdi@x\n"
        "ed\tpop3s://\tsmtps://host:0\ted@x\n"
        "fay\tpop3s://host/inbox\t://mail.example.net\tfay@x\n"
        "gus\tfe80::1%eth0\t host:00025 \tgus@x\n";
    // Three ways to end a line: CR LF with an empty line after it, CR alone, and no line end at
    // all after the last account.
    const std::string threeLines =
        "first\tpop.first\tsmtp.first\tfirst@x\r\n\r\n"
        "second\tpop.second\tsmtp.second\tsecond@x\r"
        "third\tpop.third\tsmtp.third\tthird@x";

    Seeds seeds;
    seeds.emplace_back("lookup-rules-user", accountsInput(0x00, "alice", accounts));
    seeds.emplace_back("lookup-rules-sender", accountsInput(0x10, "ALICE@EXAMPLE.COM", accounts));
    seeds.emplace_back("lookup-rules-login", accountsInput(0x20, " \tYWxpY2U= \r\n", accounts));
    // The key holds the byte 0xC4, which is not ASCII, just as it stands in the address field of
    // the line with pop.bytes.
    seeds.emplace_back("lookup-rules-bytes", accountsInput(0x00, "x\xC4@x", accounts));
    seeds.emplace_back("any-line-end", accountsInput(0x00, "dGhpcmQ=\r\n", threeLines));
    // The mark and the text after it are separate literals because b and a are hex digits: in one
    // literal they would be read into the escape \xBF. The mark stands at the start of the key, of
    // the file and of the file's second line; only at the start of a file is it a byte order mark.
    seeds.emplace_back("byte-order-mark", accountsInput(0x00,
                                                        "\xEF\xBB\xBF"
                                                        "bob",
                                                        "\xEF\xBB\xBF"
                                                        "alice\tpop.a\tsmtp.a\talice@x\r\n"
                                                        "\xEF\xBB\xBF"
                                                        "bob\tpop.b\tsmtp.b\tbob@x\r\n"));
    seeds.emplace_back("tls-forms", accountsInput(0x00, "bob", tlsForms));
    // The file is empty, so no line can match; the key itself is shaped like a server field, with
    // an IPv6 address in brackets and a port.
    seeds.emplace_back("server-field-key", accountsInput(0x00, "[2001:db8::1]:2525", ""));
    // The file starts with CR LF, and offset 1 lies between the two bytes: the CR is the last byte
    // before the boundary and the LF the first one after it. They still have to count as one line
    // end.
    seeds.emplace_back("cr-lf-across-the-read-boundary",
                       accountsInput(0x01, "ann", "\r\nann\tpop.a\tsmtp.a\tann@x\r\n", 1));
    // Offset 9 lies just behind "ann", the tab and "pop.a", so the second field is complete but
    // its closing tab is on the other side.
    seeds.emplace_back("line-across-the-read-boundary",
                       accountsInput(0x01, "ann", "ann\tpop.a\tsmtp.a\tann@x\r\n", 9));
    return seeds;
}

// The client's commands carry the tags a1, a2 and so on. The tags P1 and P2 in server answers
// belong to no client command here; they complete commands that the relay sent itself.
Seeds imapSeeds() {
    Seeds seeds;
    auto add = [&](std::string name, const ScriptWriter& s) {
        seeds.emplace_back(name, s.bytes());
    };
    const std::string greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR] ready\r\n";
    const std::string loggedIn = "a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n";
    // The server's greeting is one event and the tagged answer to the login another. SELECT, sent
    // after the login, and its untagged and tagged answers pass through.
    add("login-atoms", up(dialLater, "a1 LOGIN ann s3cret\r\n")
                           .server(greeting)
                           .server(loggedIn)
                           .client("a2 SELECT INBOX\r\n")
                           .server("* 2 EXISTS\r\na2 OK\r\n")
                           .serverEnded());
    // The capabilities name both SASL-IR and the mechanism, so the token can go out on the command
    // line and the server's first answer to it is already the error challenge. The client's empty
    // line then brings the tagged NO.
    add("xoauth2-sasl-ir-then-error-challenge",
        up(dialLater, "a1 AUTHENTICATE XOAUTH2 " + xoauth2("ann", "ya29") + "\r\n")
            .server(greeting)
            .server("* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2\r\nP2 OK done\r\n")
            .server("+ " + errorChallenge + "\r\n")
            .client("\r\n")
            .server("a1 NO [AUTHENTICATIONFAILED] failed\r\n"));
    // Neither the greeting nor the capabilities mention SASL-IR, so the response may not stand on
    // the AUTHENTICATE line: the server prompts with "+ " first, and the response follows on a
    // line of its own.
    add("oauthbearer-prompted-without-sasl-ir",
        ScriptWriter(dialLater)
            .client("a1 AUTHENTICATE OAUTHBEARER\r\n")
            .client(oauthBearer("a=ann", "ya29") + "\r\n")
            .dialDone()
            .serverUp()
            .server("* OK ready\r\n")
            .server("* CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER\r\nP2 OK done\r\n")
            .server("+ \r\n")
            .server(loggedIn));
    add("token-mechanism-not-offered",
        up(dialLater, "a1 AUTHENTICATE XOAUTH2 " + xoauth2("ann", "t") + "\r\n")
            .server(greeting)
            .server("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nP2 OK done\r\n"));
    add("token-without-user",
        ScriptWriter(dialAtOnce)
            .client("a1 AUTHENTICATE XOAUTH2 " + xoauth2("", "t") + "\r\n")
            .client("a2 AUTHENTICATE OAUTHBEARER " + oauthBearer("a=zed", "t") + "\r\n"));
    // On the wire the password is "p\"w\\d", which stands for the five characters p"w\d: the
    // backslash quotes a quote and itself. The bytes have to be unescaped to be understood, and
    // escaped again if they are sent as a quoted string.
    add("login-quoted", up(dialAtOnce, "a1 login \"ann\" \"p\\\"w\\\\d\"\r\n").server(greeting));
    // "ann doe" has 7 bytes and "s3cret" 6, as the braces announce. The rest of the command, with
    // the next announcement, follows directly after the literal's last byte. The server's two "+
    // OK" lines ask for the literals in turn, before the tagged answer.
    add("login-literals", ScriptWriter(cutInThrees)
                              .client("a1 LOGIN {7}\r\n")
                              .client("ann doe {6}\r\n")
                              .client("s3cret\r\n")
                              .dialDone()
                              .serverUp()
                              .server(greeting)
                              .server("+ OK\r\n")
                              .server("+ OK\r\n")
                              .server(loggedIn));
    // With {3+} and {2+} the client does not wait to be asked, so the whole login and the IDLE
    // after it fit into one event. Of the three + lines the first two belong to the literals; the
    // third answers IDLE and has to reach the client.
    add("login-literal-plus", up(joinReads, "a1 LOGIN {3+}\r\nann {2+}\r\npw\r\na2 IDLE\r\n")
                                  .server(greeting)
                                  .server("+ go\r\n+ go\r\n" + loggedIn + "+ idling\r\n")
                                  .client("DONE\r\n"));
    // The tagged NO comes where a request for the literal would, so the login is over before the
    // password bytes are wanted.
    add("literal-refused-by-server", up(dialLater, "a1 LOGIN ann {2+}\r\npw\r\n")
                                         .server(greeting)
                                         .server("a1 NO no literals\r\n"));
    const std::string annPlain = postwick::accounts::Base64Encode("\0ann\0pw"s);
    add("authenticate-plain-ir", up(dialLater, "a1 AUTHENTICATE PLAIN " + annPlain + "\r\n")
                                     .server(greeting)
                                     .server("+ \r\n")
                                     .server(loggedIn));
    add("authenticate-plain", ScriptWriter(dialAtOnce)
                                  .client("a1 AUTHENTICATE PLAIN\r\n")
                                  .client(annPlain + "\r\n")
                                  .serverUp()
                                  .server(greeting)
                                  .server("+ \r\n")
                                  .server(loggedIn));
    // The name comes in the same event as the command, before any prompt, and the password only
    // after the server's two prompts.
    add("authenticate-login", ScriptWriter(dialAtOnce)
                                  .client("a1 AUTHENTICATE LOGIN\r\nYW5u\r\n")
                                  .serverUp()
                                  .server(greeting)
                                  .server("+ VXNlcm5hbWU6\r\n")
                                  .server("+ UGFzc3dvcmQ6\r\n")
                                  .client("cHc=\r\n")
                                  .server(loggedIn));
    // Commands before a login, with no dial. Among them are a line with a tag and nothing else, an
    // AUTHENTICATE cancelled by *, and a LOGIN for the unknown name zed.
    add("before-login", ScriptWriter(dialLater)
                            .client("a1 CAPABILITY\r\na2 NOOP\r\na3 ID NIL\r\na4 STARTTLS\r\n")
                            .client("a5 SELECT INBOX\r\nx\r\na6 AUTHENTICATE PLAIN\r\n*\r\n")
                            .client("a7 LOGIN zed pw\r\na8 LOGOUT\r\n"));
    // The literal is announced with 9000 bytes but not sent. The size has to be judged from the
    // number alone, and a2 NOOP is either the next command or the start of the literal.
    add("literal-too-large", ScriptWriter(dialLater).client("a1 LOGIN ann {9000}\r\na2 NOOP\r\n"));
    add("account-gone-after-dial",
        ScriptWriter(dialLater | accountGone).client("a1 LOGIN ann pw\r\n").dialDone());
    add("bye-greeting", up(dialLater, "a1 LOGIN ann pw\r\n").server("* BYE busy\r\n"));
    add("imaps", up(dialLater, "a1 LOGIN tina pw\r\n").server(greeting).server(loggedIn));
    add("client-starttls", ScriptWriter(tlsOffered)
                               .client("a1 CAPABILITY\r\na2 STARTTLS\r\n")
                               .serverUp()
                               .client("a3 LOGIN ann pw\r\n")
                               .dialDone()
                               .serverUp()
                               .server(greeting)
                               .server(loggedIn));
    // The LOGIN behind STARTTLS also opens a literal of 2 bytes. If it survived the handshake, the
    // start of a3 LOGOUT would be taken for that literal.
    add("client-starttls-injected-login", ScriptWriter(tlsOffered | joinReads)
                                              .client("a1 STARTTLS\r\na2 LOGIN ann {2}\r\n")
                                              .serverUp()
                                              .client("a3 LOGOUT\r\n"));
    add("client-tls-required", ScriptWriter(tlsRequired)
                                   .client("a1 CAPABILITY\r\na2 LOGIN ann pw\r\na3 STARTTLS\r\n")
                                   .serverUp()
                                   .client("a4 AUTHENTICATE PLAIN AGFubgBwdw==\r\n")
                                   .dialDone()
                                   .serverUp()
                                   .server(greeting));
    add("client-tls-from-start", up(tlsFromStart, "a1 LOGIN ann pw\r\n").server(greeting));
    add("starttls", up(dialLater, "a1 LOGIN stan pw\r\n")
                        .server(greeting)
                        .server("* CAPABILITY IMAP4rev1\r\nP1 OK go\r\n")
                        .server(loggedIn));
    // The handshake fails after the tagged go-ahead, so neither a secured link nor an answer to
    // the LOGIN follows.
    add("starttls-handshake-fails",
        up(dialLater, "a1 LOGIN stan pw\r\n").server(greeting).server("P1 OK go\r\n").tlsFailed());
    // Greeting and login answer share one event. The blocks after it look like literal
    // announcements, {65536} and {9}, but after the login they are only bytes to pass on, in both
    // directions.
    add("big-after-login", up(dialLater, "a1 LOGIN ann pw\r\n")
                               .server(greeting + loggedIn)
                               .bigServer("* 1 FETCH (BODY[] {65536}\r\n", 200)
                               .bigClient("a2 APPEND INBOX {9}\r\n", 200));
    return seeds;
}

// Files of the same name are replaced, and other files already in the directory stay, so a seed
// that is renamed here leaves its old file behind.
void write(const std::filesystem::path& dir, const Seeds& seeds) {
    // Creates missing parents as well, so DIR itself need not exist, and an existing directory is
    // no error.
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : seeds) {
        // Binary mode keeps the CR, LF and NUL bytes as they are; text mode would change line ends
        // on Windows.
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Covers a failed open too, as that leaves the stream in a failed state and the write then
        // does nothing. The exception ends the run at the first such file.
        if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is accepted. A wrong call gives exit status 2, a failure while making
    // the seeds 1.
    if (argc != 2) {
        std::cerr << "usage: postwick-fuzz-seeds DIR\n";
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        // Each list is built and written before the next one is built, so after a failure the
        // directories before it are complete and the later ones are untouched.
        write(dir / "pop3", pop3Seeds());
        write(dir / "smtp", smtpSeeds());
        write(dir / "imap", imapSeeds());
        write(dir / "accounts", accountsSeeds());
    } catch (const std::exception& failure) {
        // The text comes from write() or from the filesystem library, whose errors also derive
        // from std::exception.
        std::cerr << "postwick-fuzz-seeds: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
