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

// Whether the line reads as an account once its runs of spaces are taken for tabs: a
// user name, a POP3 and an SMTP server field, and more of the fields, where the tabs
// alone give fewer. The servers name hosts (a dot, a colon or a scheme in each) or a
// sender address follows them, so that a note in words is not taken for one.
bool usesSpacesForTabs(std::string_view line);

}  // namespace postwick::accounts
