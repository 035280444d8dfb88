/*
 * Runs each client conversation as one coroutine over a LineStream that takes over the socket.
 * Both servers do the TLS handshake if a context is given, greet the client, then loop: read a
 * line, split off the verb, write the reply. A failed read or write ends the coroutine without a
 * further reply. POP3 keeps its deletion marks per session and leaves the shared mailboxes
 * unchanged; SMTP keeps nothing of a message but the scanner's state while it looks for the end of
 * DATA.
 */
#include "upstream_sessions.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "command_words.h"
#include "line_stream.h"
#include "terminator_scan.h"

namespace postwick::bench {
namespace {

constexpr std::size_t pop3Buffer = 4 * 1024;
// Large enough that a big DATA is read in few calls.
constexpr std::size_t smtpBuffer = 256 * 1024;

// Turns off Nagle's algorithm, which could hold back a small write, such as the dot line after a
// message, until earlier data is acknowledged. A failure is ignored because the conversation works
// without the option.
void tune(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<void> finish(LineStream& stream) {
    co_await stream.endSending();
    stream.close();
}

// The header and the first `lines` lines of the body.
std::string_view topOf(std::string_view message, std::uint64_t lines) {
    // For the header "A: b", an empty line and the body lines "x" and "y", with one line asked
    // for, the match is at 4, the body starts at 8 and the cut falls at 11, just behind x. Zero
    // lines give the header with its empty line, too many give the whole message.
    auto at = message.find("\r\n\r\n");
    if (at == std::string_view::npos) return message;
    at += 4;
    for (std::uint64_t i = 0; i < lines && at < message.size(); ++i) {
        const auto next = message.find("\r\n", at);
        if (next == std::string_view::npos) return message;
        at = next + 2;
    }
    return message.substr(0, at);
}

}  // namespace

asio::awaitable<void> servePop3(asio::ip::tcp::socket socket, const Mailboxes& mailboxes,
                                asio::ssl::context* tls) {
    tune(socket);
    bool ok = false;
    LineStream stream(std::move(socket), pop3Buffer);
    if (tls) {
        ok = co_await stream.startTlsServer(*tls);
        if (!ok) co_return;
    }
    ok = co_await stream.write("+OK upstream ready\r\n");
    if (!ok) co_return;
    const Mailbox* box = &mailboxes.find({});
    // Holds one mark per message of box, so whatever changes box must resize this as well, as USER
    // does.
    std::vector<bool> deleted(box->messages.size(), false);
    std::string reply;

    // The message a command names, 1-based, unless deleted.
    const auto pick = [&](std::string_view argument) -> const std::string* {
        const auto n = number(argument);
        // The deleted test comes last because the index is valid only for numbers from 1 to the
        // mailbox size. With three messages, 3 looks at mark 2, while 0 and 4 are refused before
        // any lookup.
        if (!n || *n == 0 || *n > box->messages.size() || deleted[*n - 1]) return nullptr;
        return box->messages[*n - 1].get();
    };

    for (;;) {
        const auto line = co_await stream.readLine();
        if (!line) co_return;
        const auto [verb, argument] = splitCommand(*line);
        reply.clear();
        if (sameWord(verb, "USER")) {
            box = &mailboxes.find(argument);
            deleted.assign(box->messages.size(), false);
            reply = "+OK\r\n";
        } else if (sameWord(verb, "PASS") || sameWord(verb, "NOOP") || sameWord(verb, "RSET")) {
            if (sameWord(verb, "RSET")) deleted.assign(box->messages.size(), false);
            reply = "+OK\r\n";
        } else if (sameWord(verb, "STAT")) {
            std::uint64_t count = 0;
            std::uint64_t size = 0;
            for (std::size_t i = 0; i < box->messages.size(); ++i) {
                if (deleted[i]) continue;
                ++count;
                size += box->messages[i]->size();
            }
            reply = "+OK " + std::to_string(count) + " " + std::to_string(size) + "\r\n";
        } else if (sameWord(verb, "LIST") || sameWord(verb, "UIDL")) {
            const bool list = sameWord(verb, "LIST");
            // Numbers follow the position in the mailbox and do not shift after DELE: with message
            // 1 marked, a second message of 1200 octets is still "2 1200" for LIST and "2 m2" for
            // UIDL.
            const auto entry = [&](std::size_t i) {
                return std::to_string(i + 1) + " " +
                       (list ? std::to_string(box->messages[i]->size())
                             : "m" + std::to_string(i + 1));
            };
            if (!argument.empty()) {
                if (pick(argument)) {
                    reply = "+OK " + entry(*number(argument) - 1) + "\r\n";
                } else {
                    reply = "-ERR no such message\r\n";
                }
            } else {
                reply = "+OK\r\n";
                for (std::size_t i = 0; i < box->messages.size(); ++i) {
                    if (!deleted[i]) reply += entry(i) + "\r\n";
                }
                reply += ".\r\n";
            }
        } else if (sameWord(verb, "RETR") || sameWord(verb, "TOP")) {
            const auto words = splitCommand(argument);
            const std::string* message = pick(words.verb);
            const auto lines = number(words.argument);
            // Only TOP needs a line count, and only TOP dereferences lines below.
            if (!message || (sameWord(verb, "TOP") && !lines)) {
                reply = "-ERR no such message\r\n";
            } else {
                const std::string_view text =
                    sameWord(verb, "TOP") ? topOf(*message, *lines) : std::string_view(*message);
                reply = "+OK " + std::to_string(message->size()) + " octets\r\n";
                ok = co_await stream.write(reply);
                // The text goes out as stored, with no dot stuffing, so it must end in CRLF and
                // have no line starting with a dot. The answer is then complete, hence the
                // continue past the common write.
                if (ok) ok = co_await stream.write(text);
                if (ok) ok = co_await stream.write(".\r\n");
                if (!ok) co_return;
                continue;
            }
        } else if (sameWord(verb, "DELE")) {
            if (pick(argument)) {
                // Since pick found a message, number(argument) has a value here. RSET or another
                // USER clears the mark, and QUIT removes nothing.
                deleted[*number(argument) - 1] = true;
                reply = "+OK deleted\r\n";
            } else {
                reply = "-ERR no such message\r\n";
            }
        } else if (sameWord(verb, "CAPA")) {
            reply = "+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n";
        } else if (sameWord(verb, "QUIT")) {
            ok = co_await stream.write("+OK bye\r\n");
            if (ok) co_await finish(stream);
            co_return;
        } else {
            reply = "-ERR unknown command\r\n";
        }
        ok = co_await stream.write(reply);
        if (!ok) co_return;
    }
}

asio::awaitable<void> serveSmtp(asio::ip::tcp::socket socket, asio::ssl::context* tls) {
    tune(socket);
    bool ok = false;
    LineStream stream(std::move(socket), smtpBuffer);
    if (tls) {
        ok = co_await stream.startTlsServer(*tls);
        if (!ok) co_return;
    }
    ok = co_await stream.write("220 upstream ESMTP\r\n");
    if (!ok) co_return;
    TerminatorScan scan;

    for (;;) {
        auto line = co_await stream.readLine();
        if (!line) co_return;
        const auto [verb, argument] = splitCommand(*line);
        std::string_view reply;
        if (sameWord(verb, "EHLO")) {
            reply = "250-upstream\r\n250-AUTH PLAIN LOGIN\r\n250-SIZE 0\r\n250 8BITMIME\r\n";
        } else if (sameWord(verb, "HELO")) {
            reply = "250 upstream\r\n";
        } else if (sameWord(verb, "AUTH")) {
            const auto [mechanism, initial] = splitCommand(argument);
            if (sameWord(mechanism, "LOGIN")) {
                // A first answer sent along with the command replaces the first prompt. Answers
                // are read only to keep the dialogue in step.
                if (initial.empty()) {
                    ok = co_await stream.write("334 VXNlcm5hbWU6\r\n");
                    if (!ok) co_return;
                    const auto answer = co_await stream.readLine();
                    if (!answer) co_return;
                }
                ok = co_await stream.write("334 UGFzc3dvcmQ6\r\n");
                if (!ok) co_return;
                const auto answer = co_await stream.readLine();
                if (!answer) co_return;
                reply = "235 2.7.0 Authentication successful\r\n";
            } else if (sameWord(mechanism, "PLAIN")) {
                if (initial.empty()) {
                    ok = co_await stream.write("334 \r\n");
                    if (!ok) co_return;
                    const auto answer = co_await stream.readLine();
                    if (!answer) co_return;
                }
                reply = "235 2.7.0 Authentication successful\r\n";
            } else {
                reply = "504 5.5.4 Unrecognized authentication type\r\n";
            }
        } else if (sameWord(verb, "MAIL") || sameWord(verb, "RCPT") || sameWord(verb, "RSET") ||
                   sameWord(verb, "NOOP")) {
            reply = "250 2.0.0 Ok\r\n";
        } else if (sameWord(verb, "DATA")) {
            ok = co_await stream.write("354 End data with <CR><LF>.<CR><LF>\r\n");
            if (!ok) co_return;
            // Drops what the scanner kept from an earlier message, so that a body of just a dot
            // line ends at once.
            scan.restart();
            for (;;) {
                // Buffered bytes are scanned before more are read, as part of the body may be
                // there already. If "hi\r\n.\r" comes first and "\nQUIT\r\n" next, the first feed
                // gives npos and the second gives 1, so only the "\n" is consumed and QUIT is left
                // for readLine.
                const auto end = scan.feed(stream.pending());
                if (end != TerminatorScan::npos) {
                    stream.consume(end);
                    break;
                }
                // Scanned bytes are dropped before reading on, so the body never has to fit in the
                // buffer; the scanner itself remembers the last four.
                stream.consume(stream.pending().size());
                ok = co_await stream.readMore();
                if (!ok) co_return;
            }
            reply = "250 2.0.0 Ok: queued\r\n";
        } else if (sameWord(verb, "QUIT")) {
            ok = co_await stream.write("221 2.0.0 Bye\r\n");
            if (ok) co_await finish(stream);
            co_return;
        } else {
            reply = "502 5.5.2 Command not recognized\r\n";
        }
        ok = co_await stream.write(reply);
        if (!ok) co_return;
    }
}

}  // namespace postwick::bench
