#include "accounts_file.h"

#include <functional>
#include <optional>

#include "account_directory.h"
#include "account_line.h"
#include "ascii_case.h"
#include "base64.h"
#include "file_lines.h"

namespace postwick::accounts {

namespace {

// What a line test gives: nullopt to go on with the next line, else the result.
using LineTest = std::function<std::optional<std::string>(const AccountLine&)>;

std::string firstMatch(const std::filesystem::path& file, const LineTest& test) {
    std::string result;
    // Failure needs no test: a matching line stops the reading before any failure.
    forEachLine(file, [&](std::string_view line) {
        const auto fields = splitAccountLine(line);
        if (!fields) return false;
        auto found = test(*fields);
        if (!found) return false;
        result = std::move(*found);
        return true;
    });
    return result;
}

std::string_view withoutSurroundingBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) + 1 - begin);
}

}  // namespace

std::string IsPOP(const std::filesystem::path& file, std::string_view strUserName) {
    return firstMatch(file, [&](const AccountLine& line) -> std::optional<std::string> {
        if (!line.popServer || !equalsIgnoringAsciiCase(line.userName, strUserName)) {
            return std::nullopt;
        }
        return std::string(*line.popServer);
    });
}

std::string IsSMTP(const std::filesystem::path& file, std::string_view strUserName) {
    return firstMatch(file, [&](const AccountLine& line) -> std::optional<std::string> {
        if (!line.senderAddress || !equalsIgnoringAsciiCase(*line.senderAddress, strUserName)) {
            return std::nullopt;
        }
        return asciiLowercased(*line.smtpServer);
    });
}

std::string smtpServerOfUser(const std::filesystem::path& file, std::string_view userName) {
    return firstMatch(file, [&](const AccountLine& line) -> std::optional<std::string> {
        if (!line.smtpServer || !equalsIgnoringAsciiCase(line.userName, userName)) {
            return std::nullopt;
        }
        return asciiLowercased(*line.smtpServer);
    });
}

std::string imapServerOfUser(const std::filesystem::path& file, std::string_view userName) {
    return firstMatch(file, [&](const AccountLine& line) -> std::optional<std::string> {
        if (!line.imapServer || !equalsIgnoringAsciiCase(line.userName, userName)) {
            return std::nullopt;
        }
        return std::string(*line.imapServer);
    });
}

std::string IsSMTP_ENC(const std::filesystem::path& file, std::string_view strUserName) {
    const auto userName = base64Decode(withoutSurroundingBlanks(strUserName));
    if (!userName) return {};
    return smtpServerOfUser(file, *userName);
}

std::optional<ServerAddress> AccountsFile::server(const std::string& field,
                                                  MailProtocol protocol) const {
    auto parsed = readServerField(field, protocol);
    if (!parsed.address && !parsed.problem.empty() && problem_)
        problem_(file_.string() + ": " + parsed.problem);
    return std::move(parsed.address);
}

std::optional<ServerAddress> AccountsFile::popServer(std::string_view userName) const {
    return server(IsPOP(file_, userName), MailProtocol::pop3);
}

std::optional<ServerAddress> AccountsFile::smtpServerForSender(std::string_view address) const {
    return server(IsSMTP(file_, address), MailProtocol::smtp);
}

std::optional<ServerAddress> AccountsFile::smtpServerForLogin(std::string_view base64Line) const {
    return server(IsSMTP_ENC(file_, base64Line), MailProtocol::smtp);
}

std::optional<ServerAddress> AccountsFile::smtpServerForUser(std::string_view userName) const {
    return server(smtpServerOfUser(file_, userName), MailProtocol::smtp);
}

std::optional<ServerAddress> AccountsFile::imapServer(std::string_view userName) const {
    return server(imapServerOfUser(file_, userName), MailProtocol::imap);
}

}  // namespace postwick::accounts
