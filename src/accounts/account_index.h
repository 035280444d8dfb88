// The accounts file parsed once: its text, where each account line lies in it, and one
// table for each key a lookup compares, from that key to the first line that answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_line.h"
#include "key_table.h"

namespace postwick::accounts {

class AccountIndex {
  public:
    AccountIndex() = default;  // as no file: finds nothing
    explicit AccountIndex(std::string text);

    // The first line with a POP3 server field whose user name matches.
    std::optional<AccountLine> popLine(std::string_view userName) const;
    // The first line with an SMTP server field whose user name matches.
    std::optional<AccountLine> smtpLineOfUser(std::string_view userName) const;
    // The first line whose sender address field (after the third tab, up to a fourth)
    // matches.
    std::optional<AccountLine> smtpLineOfSender(std::string_view address) const;
    // The first line with an IMAP server field whose user name matches.
    std::optional<AccountLine> imapLineOfUser(std::string_view userName) const;

    // The number in the file (from 1) of a line found above; counted only when asked, for
    // a message, so that the index holds no number for each line.
    std::size_t lineNumberOf(const AccountLine& line) const;

    std::size_t accountLines() const { return lines_.size(); }
    // The file's text, as it was read.
    const std::string& text() const { return text_; }
    // Memory held, in bytes.
    std::size_t bytes() const;

  private:
    struct Span {
        std::size_t offset;
        std::size_t size;
    };

    AccountLine line(std::uint32_t number) const;
    std::optional<AccountLine> found(std::optional<std::uint32_t> number) const;

    std::string text_;
    std::vector<Span> lines_;  // lines with two tabs or more: no lookup can use the others
    KeyTable popUsers_;
    KeyTable smtpUsers_;
    KeyTable senders_;
    KeyTable imapUsers_;
};

}  // namespace postwick::accounts
