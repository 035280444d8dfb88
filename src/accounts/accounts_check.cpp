#include "accounts_check.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "account_line.h"
#include "file_lines.h"

namespace postwick::accounts {
namespace {

// The port of a server field when it is written out but lies outside 1 to 65535.
bool portOutOfRange(std::string_view field) {
    if (const auto scheme = field.find("://"); scheme != std::string_view::npos)
        field = field.substr(scheme + 3);
    if (!field.empty() && field.back() == '/') field.remove_suffix(1);
    const auto close = field.rfind(']');
    const auto colon = field.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (field.front() == '[' ? close == std::string_view::npos || colon < close
                             : field.find(':') != colon)
        return false;  // a bare IPv6 address has no port
    const auto digits = field.substr(colon + 1);
    if (digits.empty() || digits.size() > 10) return digits.size() > 10;
    unsigned long long port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port == 0 || port > 65535;
}

CheckedServer checkServer(const char* role, std::string_view field, MailProtocol protocol,
                          std::string& passedOver) {
    CheckedServer server{role, std::string(field), std::nullopt};
    auto read = readServerField(field, protocol);
    server.address = std::move(read.address);
    if (server.address || !passedOver.empty()) return server;
    const std::string quoted = "'" + std::string(field) + "'";
    if (field.empty())
        passedOver = "the " + std::string(role) + " field is empty";
    else if (portOutOfRange(field))
        passedOver =
            "the " + std::string(role) + " " + quoted + " has a port out of range (1 to 65535)";
    else if (read.problem.find("scheme") != std::string::npos)
        passedOver = "the " + std::string(role) + " " + quoted + " has an unknown scheme (" +
                     (protocol == MailProtocol::pop3   ? "pop3s:// or pop3+starttls://"
                      : protocol == MailProtocol::smtp ? "smtps:// or smtp+starttls://"
                                                       : "imaps:// or imap+starttls://") +
                     ")";
    else
        passedOver = "the " + std::string(role) + " " + quoted + " names no host and port";
    return server;
}

const char* securityText(Security security) {
    switch (security) {
        case Security::implicitTls:
            return "TLS from the first byte";
        case Security::startTls:
            return "STARTTLS before anything else";
        case Security::plain:
            break;
    }
    return "plain, no TLS";
}

}  // namespace

CheckedLine checkAccountLine(std::string_view line, std::size_t number) {
    CheckedLine checked;
    checked.number = number;
    const auto fields = splitAccountLine(line);
    if (!fields) {
        checked.passedOver = line.empty() ? "no tab (an empty line)" : "no tab";
        return checked;
    }
    checked.account = std::string(fields->userName);
    if (!fields->senderAddress) {
        // A server field counts once its own tab ends it.
        const int count = fields->popServer ? 3 : 2;
        checked.passedOver = "too few fields: " + std::to_string(count) +
                             " of 4 (user name, POP3 server, SMTP server, sender address)";
        return checked;
    }
    if (fields->userName.empty()) checked.passedOver = "an empty user name";
    checked.servers.push_back(
        checkServer("POP3 server", *fields->popServer, MailProtocol::pop3, checked.passedOver));
    checked.servers.push_back(
        checkServer("SMTP server", *fields->smtpServer, MailProtocol::smtp, checked.passedOver));

    // The fifth field, the IMAP server, is optional: empty, the account has none.
    if (fields->imapServer && !fields->imapServer->empty())
        checked.servers.push_back(checkServer("IMAP server", *fields->imapServer,
                                              MailProtocol::imap, checked.passedOver));
    checked.sender = std::string(*fields->senderAddress);
    // Fields after the fifth are shown as they stand.
    std::size_t from = 0;
    for (int field = 1; from != std::string_view::npos; ++field) {
        const auto tab = line.find('\t', from);
        if (field > 5)
            checked.extraFields.emplace_back(
                line.substr(from, tab == std::string_view::npos ? tab : tab - from));
        from = tab == std::string_view::npos ? tab : tab + 1;
    }
    if (checked.sender.empty() && checked.passedOver.empty())
        checked.passedOver = "an empty sender address";
    return checked;
}

CheckedFile checkAccountsFile(const std::filesystem::path& file) {
    CheckedFile checked;
    std::size_t number = 0;
    checked.readable = forEachLine(file, [&](std::string_view line) {
        checked.lines.push_back(checkAccountLine(line, ++number));
        return false;
    });
    if (!checked.readable) {
        std::error_code error;
        if (!std::filesystem::exists(file, error))
            checked.problem = "it is not there";
        else if (std::filesystem::is_directory(file, error))
            checked.problem = "it is a directory";
        else if (std::ifstream in(file); !in)
            checked.problem = std::strerror(errno);
        else
            checked.problem = "it could not be read to its end";
    }
    return checked;
}

std::string describeServer(const ServerAddress& server) {
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + " port " + std::to_string(server.port) +
           ", " + securityText(server.security);
}

std::string describeCheckedLine(const CheckedLine& line) {
    std::string text = "line " + std::to_string(line.number) + ": ";
    if (!line.account.empty()) text += "account " + line.account + "\n";
    if (!line.passedOver.empty()) {
        if (!line.account.empty()) text += "  ";
        return text + "passed over: " + line.passedOver + "\n";
    }
    for (const auto& server : line.servers)
        text += "  " + server.role + ": " + describeServer(*server.address) + "\n";
    text += "  sender: " + line.sender + "\n";
    for (std::size_t i = 0; i < line.extraFields.size(); ++i)
        text += "  field " + std::to_string(6 + i) + ": " + line.extraFields[i] + "\n";
    return text;
}

}  // namespace postwick::accounts
