#include "oauth_accounts.h"

#include "accounts/ascii_case.h"
#include "accounts/file_lines.h"
#include "provider.h"

namespace postwick::oauth {

namespace {

std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

bool hasBlank(std::string_view text) {
    return text.find_first_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

const OAuthAccount* OAuthAccounts::find(std::string_view account) const {
    for (const auto& each : accounts)
        if (accounts::equalsIgnoringAsciiCase(each.account, account)) return &each;
    return nullptr;
}

std::filesystem::path oauthAccountsFileBeside(const std::filesystem::path& accountsFile) {
    return accountsFile.parent_path() / "oauth.txt";
}

std::optional<OAuthAccount> parseOAuthLine(std::string_view line, std::string& problem) {
    problem.clear();
    if (line.empty() || line.starts_with('#')) return std::nullopt;
    const auto fields = tabFields(line);
    if (fields.size() < 3) {
        problem = "write account, provider and client id, separated by tabs";
        return std::nullopt;
    }
    if (fields.size() > 6) {
        problem =
            "more than six fields (account, provider, client id, client secret, "
            "issuer, scope)";
        return std::nullopt;
    }
    OAuthAccount account;
    account.account = fields[0];
    account.provider = fields[1];
    account.clientId = fields[2];
    if (fields.size() > 3) account.clientSecret = fields[3];
    if (fields.size() > 4) account.issuer = fields[4];
    if (fields.size() > 5) account.scope = fields[5];
    if (account.account.empty() || hasBlank(account.account)) {
        problem = "the account name is empty or holds a blank";
    } else if (account.provider != "issuer" && !builtInProvider(account.provider)) {
        problem = "'" + account.provider + "' is not a provider: write microsoft, google or issuer";
    } else if (account.clientId.empty() || hasBlank(account.clientId)) {
        problem = "the client id is empty or holds a blank: it is your own registration's";
    } else if (account.provider == "issuer" && !account.issuer.starts_with("https://") &&
               !account.issuer.starts_with("http://")) {
        problem =
            "the provider 'issuer' needs the issuer's address (https://...) in the "
            "fifth field";
    } else if (account.provider == "issuer" && account.scope.empty()) {
        problem = "the provider 'issuer' needs the scope to ask for in the sixth field";
    }
    if (!problem.empty()) return std::nullopt;
    return account;
}

OAuthAccounts readOAuthAccounts(const std::filesystem::path& file) {
    OAuthAccounts result;
    const auto text = accounts::readFileText(file);
    if (text.state == accounts::FileState::missing) return result;
    result.present = true;
    if (text.state != accounts::FileState::read) {
        result.problems.push_back(file.string() + ": cannot be read");
        return result;
    }
    std::size_t number = 0;
    accounts::forEachLineOf(text.text, [&](std::string_view line) {
        ++number;
        std::string problem;
        auto account = parseOAuthLine(line, problem);
        const std::string at = file.string() + ":" + std::to_string(number) + ": ";
        if (account) {
            if (result.find(account->account)) {
                result.problems.push_back(at + account->account +
                                          " is named again; the first line counts");
            } else {
                account->line = number;
                result.accounts.push_back(std::move(*account));
            }
        } else if (!problem.empty()) {
            result.problems.push_back(at + problem);
        }
        return false;
    });
    return result;
}

}  // namespace postwick::oauth
