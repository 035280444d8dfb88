#include "accounts_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "account_index.h"
#include "account_line.h"
#include "ascii_case.h"
#include "file_lines.h"

namespace postwick::accounts {
namespace {

constexpr std::string_view spacesForTabs = "it uses spaces where tabs must separate the fields";
constexpr std::string_view noServer = "no lookup finds a server in it";
// Start-up names this many lines that no lookup uses, and counts the rest.
constexpr std::size_t linesToldAtStartUp = 3;

// As the relay reads the field: empty finds no server, the parser's reason otherwise.
CheckedServer serverOf(const char* role, std::string_view field, MailProtocol protocol) {
    CheckedServer server{role, std::nullopt, {}, {}};
    if (field.empty()) {
        server.none = "the field is empty";
        return server;
    }
    auto read = readServerField(field, protocol);
    server.address = std::move(read.address);
    server.none = std::move(read.problem);
    return server;
}

CheckedServer noneFrom(const char* role, std::string why) {
    return {role, std::nullopt, std::move(why), {}};
}

bool anyServer(const CheckedLine& line) {
    for (const auto& server : line.servers)
        if (server.address) return true;
    return false;
}

void passOverWithoutServer(CheckedLine& line, std::string_view text) {
    if (line.note || !line.passedOver.empty() || anyServer(line)) return;
    line.passedOver = std::string(usesSpacesForTabs(text) ? spacesForTabs : noServer);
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

std::string lineText(std::size_t number) {
    return "line " + std::to_string(number);
}

// A lookup that an earlier line answers does not reach this one.
void answerEarlier(CheckedServer& server, std::size_t earlier, std::string_view user) {
    server.address.reset();
    server.aside.clear();
    server.none = lineText(earlier) + " comes first for " + std::string(user);
}

void smtpAnsweredEarlier(CheckedServer& server, std::optional<std::size_t> byLogin,
                         std::optional<std::size_t> bySender, bool nameless, std::string_view user,
                         std::string_view sender) {
    const std::string login = "the login " + std::string(user);
    const std::string from = "the sender " + std::string(sender);
    if (bySender && (byLogin || nameless)) {
        server.address.reset();
        server.aside.clear();
        if (nameless)
            server.none = lineText(*bySender) + " comes first for " + from;
        else if (*byLogin == *bySender)
            server.none = lineText(*byLogin) + " comes first for " + login + " and for " + from;
        else
            server.none = lineText(*byLogin) + " comes first for " + login + ", " +
                          lineText(*bySender) + " for " + from;
    } else if (byLogin && !nameless && server.address) {
        server.aside =
            "for MAIL FROM only (" + lineText(*byLogin) + " comes first for " + login + ")";
    } else if (bySender && server.address) {
        server.aside = "for logins only (" + lineText(*bySender) + " comes first for " + from + ")";
    }
}

// The relay's own index tells which line each lookup reaches first.
class EarlierLines {
  public:
    explicit EarlierLines(std::string text) : index_(std::move(text)) {}

    const std::string& text() const { return index_.text(); }

    // Called for each line in order, with its fields cut from text().
    void apply(CheckedLine& checked, const AccountLine& fields) {
        numbers_.push_back({fields.userName.data(), checked.number});
        const auto user = fields.userName;
        const bool nameless = user.empty();
        if (fields.popServer)
            if (const auto earlier = before(index_.popLine(user), fields); earlier && !nameless)
                answerEarlier(checked.servers[0], *earlier, user);
        if (fields.smtpServer)
            smtpAnsweredEarlier(checked.servers[1], before(index_.smtpLineOfUser(user), fields),
                                before(index_.smtpLineOfSender(*fields.senderAddress), fields),
                                nameless, user, *fields.senderAddress);
        if (fields.imapServer)
            if (const auto earlier = before(index_.imapLineOfUser(user), fields);
                earlier && !nameless)
                answerEarlier(checked.servers[2], *earlier, user);
    }

  private:
    // The number of the line found, when it is not this one.
    std::optional<std::size_t> before(const std::optional<AccountLine>& found,
                                      const AccountLine& fields) const {
        if (!found || found->userName.data() == fields.userName.data()) return std::nullopt;
        const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), found->userName.data(),
                                         [](const std::pair<const char*, std::size_t>& line,
                                            const char* start) { return line.first < start; });
        if (at == numbers_.end() || at->first != found->userName.data()) return std::nullopt;
        return at->second;
    }

    AccountIndex index_;
    std::vector<std::pair<const char*, std::size_t>> numbers_;  // where each line starts
};

std::string whyUnreadable(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return "it is not there";
    if (std::filesystem::is_directory(file, error)) return "it is a directory";
    if (std::ifstream in(file); !in) return std::strerror(errno);
    return "it could not be read to its end";
}

}  // namespace

CheckedLine checkAccountLine(std::string_view line, std::size_t number) {
    CheckedLine checked;
    checked.number = number;
    const auto fields = splitAccountLine(line);
    if (!fields) {
        if (usesSpacesForTabs(line))
            checked.passedOver = std::string(spacesForTabs);
        else
            checked.note = true;
        checked.empty = line.empty();
        return checked;
    }
    checked.account = std::string(fields->userName);
    const bool nameless = fields->userName.empty();
    // A server field counts once its own tab ends it.
    const int count = !fields->popServer ? 2 : !fields->smtpServer ? 3 : 4;
    const std::string tooFew = "the line has " + std::to_string(count) +
                               " of the 4 fields (user name, POP3 server, SMTP server, sender "
                               "address)";
    const std::string noName = "the user name is empty";

    if (!fields->popServer)
        checked.servers.push_back(noneFrom("POP3 server", tooFew));
    else if (nameless)
        checked.servers.push_back(noneFrom("POP3 server", noName));
    else
        checked.servers.push_back(serverOf("POP3 server", *fields->popServer, MailProtocol::pop3));

    if (!fields->smtpServer) {
        checked.servers.push_back(noneFrom("SMTP server", tooFew));
    } else {
        // The SMTP lookups give the field lowercased.
        auto smtp =
            serverOf("SMTP server", asciiLowercased(*fields->smtpServer), MailProtocol::smtp);
        if (nameless && smtp.address) smtp.aside = "for MAIL FROM only";
        checked.servers.push_back(std::move(smtp));
    }

    // The fifth field, the IMAP server, is optional: empty, the account has none.
    if (!fields->imapServer)
        checked.servers.push_back(noneFrom("IMAP server", "no fifth field"));
    else if (nameless && !fields->imapServer->empty())
        checked.servers.push_back(noneFrom("IMAP server", noName));
    else
        checked.servers.push_back(serverOf("IMAP server", *fields->imapServer, MailProtocol::imap));

    if (fields->senderAddress) checked.sender = std::string(*fields->senderAddress);
    // Fields after the fifth are shown as they stand.
    std::size_t from = 0;
    for (int field = 1; from != std::string_view::npos; ++field) {
        const auto tab = line.find('\t', from);
        if (field > 5)
            checked.extraFields.emplace_back(
                line.substr(from, tab == std::string_view::npos ? tab : tab - from));
        from = tab == std::string_view::npos ? tab : tab + 1;
    }
    passOverWithoutServer(checked, line);
    return checked;
}

bool forEachCheckedLine(const std::filesystem::path& file,
                        const std::function<void(CheckedLine)>& onLine, std::string& problem) {
    auto read = readFileText(file);
    if (read.state != FileState::read) {
        problem = whyUnreadable(file);
        return false;
    }
    EarlierLines earlier(std::move(read.text));
    std::size_t number = 0;
    forEachLineOf(earlier.text(), [&](std::string_view line) {
        auto checked = checkAccountLine(line, ++number);
        if (const auto fields = splitAccountLine(line)) {
            earlier.apply(checked, *fields);
            passOverWithoutServer(checked, line);
        }
        onLine(std::move(checked));
        return false;
    });
    return true;
}

CheckedFile checkAccountsFile(const std::filesystem::path& file) {
    CheckedFile checked;
    checked.readable = forEachCheckedLine(
        file, [&](CheckedLine line) { checked.lines.push_back(std::move(line)); }, checked.problem);
    return checked;
}

std::string describeServer(const ServerAddress& server) {
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + " port " + std::to_string(server.port) +
           ", " + securityText(server.security);
}

std::string describeCheckedLine(const CheckedLine& line) {
    std::string text = "line " + std::to_string(line.number) + ": ";
    if (line.note) return text + (line.empty ? "empty\n" : "note, no tab\n");
    if (line.servers.empty()) return text + "passed over: " + line.passedOver + "\n";
    text +=
        line.account.empty() ? "account without a user name\n" : "account " + line.account + "\n";
    for (const auto& server : line.servers) {
        text += "  " + server.role + ": ";
        if (server.address) {
            text += describeServer(*server.address);
            if (!server.aside.empty()) text += ", " + server.aside;
        } else {
            text += "none, " + server.none;
        }
        text += "\n";
    }
    if (line.sender)
        text += line.sender->empty() ? "  sender: none (MAIL FROM:<> finds this line)\n"
                                     : "  sender: " + *line.sender + "\n";
    for (std::size_t i = 0; i < line.extraFields.size(); ++i)
        text += "  field " + std::to_string(6 + i) + ": " + line.extraFields[i] + "\n";
    if (!line.passedOver.empty()) text += "  passed over: " + line.passedOver + "\n";
    return text;
}

std::vector<std::string> startUpWarnings(const std::filesystem::path& file) {
    std::vector<std::string> told;
    std::size_t accounts = 0, unusable = 0;
    std::string problem;
    const bool readable = forEachCheckedLine(
        file,
        [&](CheckedLine line) {
            if (line.note) return;
            if (line.passedOver.empty()) {
                ++accounts;
                return;
            }
            if (++unusable > linesToldAtStartUp) return;
            told.push_back(file.string() + " " + lineText(line.number) + ": " + line.passedOver +
                           (line.passedOver == noServer ? "" : "; no lookup uses it"));
        },
        problem);
    if (!readable) return {};  // the file's state is told as it changes
    if (unusable > linesToldAtStartUp) {
        const auto more = unusable - linesToldAtStartUp;
        told.push_back(file.string() + ": " + std::to_string(more) +
                       (more == 1 ? " more line" : " more lines") +
                       " that no lookup uses (postwick --check-accounts shows them)");
    }
    if (accounts == 0)
        told.push_back(file.string() +
                       ": no line is an account that can be used; every client is told that its "
                       "account is unknown (postwick --check-accounts shows why)");
    return told;
}

}  // namespace postwick::accounts
