// The client side of one POP3, SMTP or IMAP session, step by step, as mail programs go through
// it. Every step answers false (and keeps a short reason) when the peer says no or the
// connection fails.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "line_stream.h"
#include "terminator_scan.h"

namespace postwick::bench {

enum class Protocol { pop3, smtp, imap };

// The lines that name an account, made once.
struct Account {
    std::string userCommand;  // POP3 USER and PASS
    std::string passCommand;
    std::string user64;  // the answers to the AUTH LOGIN prompts
    std::string password64;
    std::string mailCommand;  // MAIL FROM
    std::string imapLogin;    // IMAP LOGIN, tagged
    bool login = true;        // SMTP: AUTH LOGIN, or only the sender of MAIL FROM
};

Account makeAccount(std::string user, std::string password, std::string sender);

// Implicit TLS towards the target: the handshake right after the connect, the server's
// certificate checked against the context's trusted certificates and `host`.
struct ClientTls {
    asio::ssl::context* context = nullptr;
    std::string host;
};

class MailClient {
  public:
    // With `tls`, every connection made is TLS; it must outlive the client.
    MailClient(const asio::any_io_executor& executor, std::size_t buffer,
               const ClientTls* tls = nullptr);

    const std::string& failure() const { return failure_; }
    LineStream& stream() { return stream_; }

    // The TCP connection and, with TLS, the handshake.
    asio::awaitable<bool> connect(const asio::ip::tcp::endpoint& where);
    // connect() and logIn().
    asio::awaitable<bool> open(const asio::ip::tcp::endpoint& where, Protocol protocol,
                               const Account& account);

    // Greeting and identification: POP3 USER and PASS; SMTP EHLO and AUTH LOGIN; IMAP LOGIN.
    asio::awaitable<bool> logIn(Protocol protocol, const Account& account);

    // POP3: a command with a one-line reply that must be positive.
    asio::awaitable<bool> pop3(std::string_view command);
    // POP3 RETR: the number of bytes after the status line, the end line included.
    asio::awaitable<std::optional<std::uint64_t>> retrieve(unsigned message);

    // SMTP: a command whose reply must start with `expected`.
    asio::awaitable<bool> smtp(std::string_view command, char expected);
    // MAIL, RCPT and DATA with `body`, which ends with the end-of-data line.
    asio::awaitable<bool> sendMail(const Account& account, std::string_view body);

    // IMAP: a tagged command; true when its tagged answer is OK. Untagged lines are
    // passed over, literals in them taken whole.
    asio::awaitable<bool> imap(std::string_view command);
    // IMAP FETCH of BODY[]: the size of the literal that carries the message.
    asio::awaitable<std::optional<std::uint64_t>> fetch(unsigned message);

    // QUIT (IMAP: LOGOUT), its reply, and the peer's close.
    asio::awaitable<bool> quit(Protocol protocol);

    void close() { stream_.close(); }

  private:
    asio::awaitable<bool> pop3Reply(std::string_view step);
    asio::awaitable<bool> smtpReply(std::string_view step, char expected);
    // Reads to the tagged answer of `tag`; `literal` gets the size of the last literal.
    asio::awaitable<bool> imapReply(std::string_view step, std::string_view tag,
                                    std::uint64_t* literal = nullptr);
    // Takes `size` bytes of the stream unread.
    asio::awaitable<bool> skip(std::uint64_t size);
    bool fail(std::string_view step, std::string_view why);

    LineStream stream_;
    const ClientTls* tls_;
    std::string failure_;
};

}  // namespace postwick::bench
