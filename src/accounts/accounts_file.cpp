#include "accounts_file.h"

#include <optional>

#include "ascii_case.h"
#include "base64.h"
#include "file_lines.h"

namespace postwick::accounts {

namespace {

std::string_view withoutSurroundingBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) + 1 - begin);
}

}  // namespace

AccountIndex indexOf(const std::filesystem::path& file) {
    auto read = readFileText(file);
    if (read.state != FileState::read) return {};
    return AccountIndex(std::move(read.text));
}

FoundField popServerField(const AccountIndex& index, std::string_view userName) {
    const auto line = index.popLine(userName);
    if (!line) return {};
    return {std::string(*line->popServer), index.lineNumberOf(*line)};
}

FoundField smtpServerFieldOfSender(const AccountIndex& index, std::string_view address) {
    const auto line = index.smtpLineOfSender(address);
    if (!line) return {};
    return {asciiLowercased(*line->smtpServer), index.lineNumberOf(*line),
            std::string(line->userName)};
}

FoundField smtpServerFieldOfUser(const AccountIndex& index, std::string_view userName) {
    const auto line = index.smtpLineOfUser(userName);
    if (!line) return {};
    return {asciiLowercased(*line->smtpServer), index.lineNumberOf(*line)};
}

FoundField smtpServerFieldOfLogin(const AccountIndex& index, std::string_view base64Line) {
    const auto userName = base64Decode(withoutSurroundingBlanks(base64Line));
    if (!userName) return {};
    return smtpServerFieldOfUser(index, *userName);
}

FoundField imapServerField(const AccountIndex& index, std::string_view userName) {
    const auto line = index.imapLineOfUser(userName);
    if (!line) return {};
    return {std::string(*line->imapServer), index.lineNumberOf(*line)};
}

std::string IsPOP(const AccountIndex& index, std::string_view strUserName) {
    return popServerField(index, strUserName).text;
}

std::string IsSMTP(const AccountIndex& index, std::string_view strUserName) {
    return smtpServerFieldOfSender(index, strUserName).text;
}

std::string smtpServerOfUser(const AccountIndex& index, std::string_view userName) {
    return smtpServerFieldOfUser(index, userName).text;
}

std::string imapServerOfUser(const AccountIndex& index, std::string_view userName) {
    return imapServerField(index, userName).text;
}

std::string IsSMTP_ENC(const AccountIndex& index, std::string_view strUserName) {
    return smtpServerFieldOfLogin(index, strUserName).text;
}

std::string IsPOP(const std::filesystem::path& file, std::string_view strUserName) {
    return IsPOP(indexOf(file), strUserName);
}

std::string IsSMTP(const std::filesystem::path& file, std::string_view strUserName) {
    return IsSMTP(indexOf(file), strUserName);
}

std::string IsSMTP_ENC(const std::filesystem::path& file, std::string_view strUserName) {
    return IsSMTP_ENC(indexOf(file), strUserName);
}

std::string smtpServerOfUser(const std::filesystem::path& file, std::string_view userName) {
    return smtpServerOfUser(indexOf(file), userName);
}

std::string imapServerOfUser(const std::filesystem::path& file, std::string_view userName) {
    return imapServerOfUser(indexOf(file), userName);
}

}  // namespace postwick::accounts
