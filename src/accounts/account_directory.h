// What the relays ask of the accounts file. Every lookup gives nullopt when no account
// matches, when its server field is empty or does not parse, and when the file cannot
// be read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "server_address.h"

namespace postwick::accounts {

class AccountDirectory {
  public:
    virtual ~AccountDirectory() = default;

    // The POP3 server of a USER name.
    virtual std::optional<ServerAddress> popServer(std::string_view userName) const = 0;
    // The SMTP server of a MAIL FROM sender address (brackets already removed).
    virtual std::optional<ServerAddress> smtpServerForSender(std::string_view address) const = 0;
    // The SMTP server of an AUTH LOGIN user-name line, as the client sent it (Base64).
    virtual std::optional<ServerAddress> smtpServerForLogin(std::string_view base64Line) const = 0;
    // The SMTP server of a plain user name (the authentication identity of AUTH PLAIN),
    // matched as the login route matches its decoded name.
    virtual std::optional<ServerAddress> smtpServerForUser(std::string_view userName) const = 0;
    // The IMAP server of a LOGIN or AUTHENTICATE user name; a directory that knows no
    // IMAP servers finds none.
    virtual std::optional<ServerAddress> imapServer(std::string_view /*userName*/) const {
        return std::nullopt;
    }
};

// The directory over one accounts file, read anew at every lookup. A matching line whose
// server field cannot be used finds nothing, and `problem` hears why.
class AccountsFile final : public AccountDirectory {
  public:
    using ProblemHandler = std::function<void(std::string_view)>;

    explicit AccountsFile(std::filesystem::path file, ProblemHandler problem = {})
        : file_(std::move(file)), problem_(std::move(problem)) {}

    std::optional<ServerAddress> popServer(std::string_view userName) const override;
    std::optional<ServerAddress> smtpServerForSender(std::string_view address) const override;
    std::optional<ServerAddress> smtpServerForLogin(std::string_view base64Line) const override;
    std::optional<ServerAddress> smtpServerForUser(std::string_view userName) const override;
    std::optional<ServerAddress> imapServer(std::string_view userName) const override;

    const std::filesystem::path& path() const { return file_; }

  private:
    std::optional<ServerAddress> server(const std::string& field, MailProtocol protocol) const;

    std::filesystem::path file_;
    ProblemHandler problem_;
};

}  // namespace postwick::accounts
