#include "mail_client.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace postwick::bench {
namespace {

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

Account makeAccount(std::string user, std::string password, std::string sender) {
    Account account;
    account.userCommand = "USER " + user + "\r\n";
    account.passCommand = "PASS " + password + "\r\n";
    account.user64 = base64(user) + "\r\n";
    account.password64 = base64(password) + "\r\n";
    account.mailCommand = "MAIL FROM:<" + sender + ">\r\n";
    account.imapLogin = "L LOGIN " + user + " " + password + "\r\n";
    return account;
}

MailClient::MailClient(const asio::any_io_executor& executor, std::size_t buffer,
                       const ClientTls* tls)
    : stream_(asio::ip::tcp::socket(executor), buffer), tls_(tls) {}

bool MailClient::fail(std::string_view step, std::string_view why) {
    if (failure_.empty()) {
        failure_.assign(step).append(": ").append(why);
        if (failure_.size() > 200) failure_.resize(200);
    }
    return false;
}

// Each co_await stands in a statement of its own, its arguments held by name: GCC 12
// miscompiles a co_await in a condition or a co_return when a temporary string is in it.
asio::awaitable<bool> MailClient::connect(const asio::ip::tcp::endpoint& where) {
    std::error_code error;
    co_await stream_.socket().async_connect(where,
                                            asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return fail("connect", error.message());
    stream_.socket().set_option(asio::ip::tcp::no_delay(true), error);
    if (tls_) {
        const bool secured = co_await stream_.startTlsClient(*tls_->context, tls_->host);
        if (!secured) co_return fail("TLS handshake", stream_.error().message());
    }
    co_return true;
}

asio::awaitable<bool> MailClient::pop3Reply(std::string_view step) {
    const auto line = co_await stream_.readLine();
    if (!line) co_return fail(step, stream_.error() ? stream_.error().message() : "closed");
    if (!line->starts_with("+OK")) co_return fail(step, *line);
    co_return true;
}

asio::awaitable<bool> MailClient::smtpReply(std::string_view step, char expected) {
    for (;;) {
        const auto line = co_await stream_.readLine();
        if (!line) co_return fail(step, stream_.error() ? stream_.error().message() : "closed");
        if (line->size() < 3 || (*line)[0] != expected) co_return fail(step, *line);
        if (line->size() == 3 || (*line)[3] != '-') co_return true;
    }
}

asio::awaitable<bool> MailClient::skip(std::uint64_t size) {
    while (size > 0) {
        if (stream_.pending().empty()) {
            const bool more = co_await stream_.readMore();
            if (!more)
                co_return fail("literal", stream_.error() ? stream_.error().message() : "closed");
        }
        const auto take = std::min<std::uint64_t>(size, stream_.pending().size());
        stream_.consume(static_cast<std::size_t>(take));
        size -= take;
    }
    co_return true;
}

asio::awaitable<bool> MailClient::imapReply(std::string_view step, std::string_view tag,
                                            std::uint64_t* literal) {
    for (;;) {
        const auto read = co_await stream_.readLine();
        if (!read) co_return fail(step, stream_.error() ? stream_.error().message() : "closed");
        const std::string line(*read);
        if (line.size() > tag.size() && line.starts_with(tag) && line[tag.size()] == ' ') {
            if (line.compare(tag.size() + 1, 3, "OK ") == 0) co_return true;
            co_return fail(step, line);
        }
        // A literal at the end of an untagged line: its bytes, then the line goes on.
        if (line.ends_with('}')) {
            const auto open = line.rfind('{');
            if (open != std::string::npos) {
                const std::uint64_t size = std::stoull(line.substr(open + 1));
                if (literal) *literal = size;
                const bool skipped = co_await skip(size);
                if (!skipped) co_return false;
            }
        }
    }
}

asio::awaitable<bool> MailClient::imap(std::string_view command) {
    const bool sent = co_await stream_.write(command);
    if (!sent) co_return fail(command, stream_.error().message());
    const auto tag = command.substr(0, command.find(' '));
    const bool ok = co_await imapReply(command.substr(0, 16), tag);
    co_return ok;
}

asio::awaitable<std::optional<std::uint64_t>> MailClient::fetch(unsigned message) {
    const std::string command = "F FETCH " + std::to_string(message) + " BODY.PEEK[]\r\n";
    const bool sent = co_await stream_.write(command);
    if (!sent) {
        fail("FETCH", stream_.error().message());
        co_return std::nullopt;
    }
    std::uint64_t size = 0;
    const bool ok = co_await imapReply("FETCH", "F", &size);
    if (!ok) co_return std::nullopt;
    co_return size;
}

asio::awaitable<bool> MailClient::pop3(std::string_view command) {
    const bool sent = co_await stream_.write(command);
    if (!sent) co_return fail(command, stream_.error().message());
    const bool ok = co_await pop3Reply(command.substr(0, 4));
    co_return ok;
}

asio::awaitable<bool> MailClient::smtp(std::string_view command, char expected) {
    const bool sent = co_await stream_.write(command);
    if (!sent) co_return fail(command, stream_.error().message());
    const bool ok = co_await smtpReply(command.substr(0, 4), expected);
    co_return ok;
}

asio::awaitable<bool> MailClient::logIn(Protocol protocol, const Account& account) {
    bool ok = false;
    if (protocol == Protocol::pop3) {
        ok = co_await pop3Reply("greeting");
        if (ok) ok = co_await pop3(account.userCommand);
        if (ok) ok = co_await pop3(account.passCommand);
        co_return ok;
    }
    if (protocol == Protocol::imap) {
        const auto greeting = co_await stream_.readLine();
        if (!greeting || !greeting->starts_with("* OK"))
            co_return fail("greeting", greeting ? std::string(*greeting) : "closed");
        ok = co_await imap(account.imapLogin);
        co_return ok;
    }
    ok = co_await smtpReply("greeting", '2');
    if (ok) ok = co_await smtp("EHLO load.bench.example\r\n", '2');
    if (!account.login) co_return ok;
    if (ok) ok = co_await smtp("AUTH LOGIN\r\n", '3');
    if (ok) ok = co_await smtp(account.user64, '3');
    if (ok) ok = co_await smtp(account.password64, '2');
    co_return ok;
}

asio::awaitable<bool> MailClient::open(const asio::ip::tcp::endpoint& where, Protocol protocol,
                                       const Account& account) {
    bool ok = co_await connect(where);
    if (ok) ok = co_await logIn(protocol, account);
    co_return ok;
}

asio::awaitable<std::optional<std::uint64_t>> MailClient::retrieve(unsigned message) {
    const std::string command = "RETR " + std::to_string(message) + "\r\n";
    const bool ok = co_await pop3(command);
    if (!ok) co_return std::nullopt;
    TerminatorScan scan;
    std::uint64_t received = 0;
    for (;;) {
        const auto chunk = stream_.pending();
        const auto end = scan.feed(chunk);
        if (end != TerminatorScan::npos) {
            stream_.consume(end);
            co_return received + end;
        }
        received += chunk.size();
        stream_.consume(chunk.size());
        const bool more = co_await stream_.readMore();
        if (!more) {
            fail("RETR body", stream_.error() ? stream_.error().message() : "closed");
            co_return std::nullopt;
        }
    }
}

asio::awaitable<bool> MailClient::sendMail(const Account& account, std::string_view body) {
    bool ok = co_await smtp(account.mailCommand, '2');
    if (ok) ok = co_await smtp("RCPT TO:<postmaster@bench.example>\r\n", '2');
    if (ok) ok = co_await smtp("DATA\r\n", '3');
    if (!ok) co_return false;
    const bool sent = co_await stream_.write(body);
    if (!sent) co_return fail("DATA body", stream_.error().message());
    ok = co_await smtpReply("end of data", '2');
    co_return ok;
}

asio::awaitable<bool> MailClient::quit(Protocol protocol) {
    bool ok = false;
    if (protocol == Protocol::pop3) {
        ok = co_await pop3("QUIT\r\n");
    } else if (protocol == Protocol::imap) {
        ok = co_await imap("Q LOGOUT\r\n");
    } else {
        ok = co_await smtp("QUIT\r\n", '2');
    }
    if (ok) co_await stream_.drainToEnd();
    close();
    co_return ok;
}

}  // namespace postwick::bench
