// The lookups on the accounts file: one account a line, its fields separated by
// tabs: user name, POP3 server, SMTP server, sender address and, optionally, IMAP server.
//
// The first line that matches decides, even where its server field is empty; a line
// without the fields a lookup compares and returns is passed over. Names and addresses
// compare with ASCII letters lowercased, other bytes as they are. The empty text means
// no server: no match, and also no file or a file that cannot be read.
//
// Each lookup comes twice: on an index of the file, and on the file itself, which it
// reads whole for that one lookup.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "account_index.h"

namespace postwick::accounts {

// The POP3 server field, unchanged, of the first line whose user name matches.
std::string IsPOP(const AccountIndex& index, std::string_view strUserName);
std::string IsPOP(const std::filesystem::path& file, std::string_view strUserName);

// The SMTP server field, lowercased, of the first line whose sender address (what follows
// the third tab, up to a fourth) matches strUserName, a MAIL FROM address.
std::string IsSMTP(const AccountIndex& index, std::string_view strUserName);
std::string IsSMTP(const std::filesystem::path& file, std::string_view strUserName);

// The SMTP server field, lowercased, of the first line whose user name matches the name
// that strUserName, an AUTH LOGIN line, holds in Base64. Blanks around the Base64 text
// and the line end are ignored; a line that is not Base64 finds nothing.
std::string IsSMTP_ENC(const AccountIndex& index, std::string_view strUserName);
std::string IsSMTP_ENC(const std::filesystem::path& file, std::string_view strUserName);

// The SMTP server field, lowercased, of the first line whose user name matches.
std::string smtpServerOfUser(const AccountIndex& index, std::string_view userName);
std::string smtpServerOfUser(const std::filesystem::path& file, std::string_view userName);

// The IMAP server field, unchanged, of the first line with one whose user name matches.
std::string imapServerOfUser(const AccountIndex& index, std::string_view userName);
std::string imapServerOfUser(const std::filesystem::path& file, std::string_view userName);

// What the lookups above find, with the number of the line it stands on (from 1; 0 when
// no line matches), for a message about that line.
struct FoundField {
    std::string text;
    std::size_t line = 0;
    std::string userName;  // of the line, where the lookup was not by it
};
FoundField popServerField(const AccountIndex& index, std::string_view userName);
FoundField smtpServerFieldOfSender(const AccountIndex& index, std::string_view address);
FoundField smtpServerFieldOfLogin(const AccountIndex& index, std::string_view base64Line);
FoundField smtpServerFieldOfUser(const AccountIndex& index, std::string_view userName);
FoundField imapServerField(const AccountIndex& index, std::string_view userName);

// The index of the file as it is now; of no lines if it cannot be read.
AccountIndex indexOf(const std::filesystem::path& file);

}  // namespace postwick::accounts
