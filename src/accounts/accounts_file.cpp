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

std::string IsPOP(const AccountIndex& index, std::string_view strUserName) {
    const auto line = index.popLine(strUserName);
    return line ? std::string(*line->popServer) : std::string();
}

std::string IsSMTP(const AccountIndex& index, std::string_view strUserName) {
    const auto line = index.smtpLineOfSender(strUserName);
    return line ? asciiLowercased(*line->smtpServer) : std::string();
}

std::string smtpServerOfUser(const AccountIndex& index, std::string_view userName) {
    const auto line = index.smtpLineOfUser(userName);
    return line ? asciiLowercased(*line->smtpServer) : std::string();
}

std::string imapServerOfUser(const AccountIndex& index, std::string_view userName) {
    const auto line = index.imapLineOfUser(userName);
    return line ? std::string(*line->imapServer) : std::string();
}

std::string IsSMTP_ENC(const AccountIndex& index, std::string_view strUserName) {
    const auto userName = base64Decode(withoutSurroundingBlanks(strUserName));
    if (!userName) return {};
    return smtpServerOfUser(index, *userName);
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
