// One line of the accounts file cut into its tab-separated fields.
#pragma once

#include <optional>
#include <string_view>

namespace postwick::accounts {

// Each field exactly as it stands between its tabs, blanks kept. A server field is there
// only when its own tab ends it, so a line has an SMTP server only with three tabs; the
// IMAP server, last and optional, ends at the next tab or the end of the line.
struct AccountLine {
    std::string_view userName;                      // before the first tab
    std::optional<std::string_view> popServer;      // up to the second tab
    std::optional<std::string_view> smtpServer;     // up to the third tab
    std::optional<std::string_view> senderAddress;  // after the third tab, up to a fourth
    std::optional<std::string_view> imapServer;     // after the fourth tab
};

// nullopt for a line without a tab, the empty line among them.
std::optional<AccountLine> splitAccountLine(std::string_view line);

}  // namespace postwick::accounts
