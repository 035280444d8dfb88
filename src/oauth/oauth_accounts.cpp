#include "oauth_accounts.h"

#include <algorithm>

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

bool OAuthAccount::allowsDevice(std::string_view clientAddress) const {
    const auto address = address::parseClientAddress(clientAddress);
    if (!address) return false;
    for (const auto& range : devices)
        if (range.contains(*address)) return true;
    return false;
}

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

std::optional<std::vector<address::AddressRange>> parseDeviceAddresses(std::string_view field,
                                                             std::string& problem) {
    problem.clear();
    std::vector<address::AddressRange> ranges;
    while (!field.empty()) {
        const auto start = field.find_first_not_of(" ,\r");
        if (start == std::string_view::npos) break;
        field.remove_prefix(start);
        const auto word = field.substr(0, field.find_first_of(" ,\r"));
        field.remove_prefix(word.size());
        const auto range = address::parseAddressRange(word);
        if (!range) {
            problem = "'" + std::string(word) +
                      "' is not a client address or a prefix of them (192.0.2.7, "
                      "10.1.0.0/16, 2001:db8:5::/48, no bits set below the prefix)";
            return std::nullopt;
        }
        ranges.push_back(*range);
    }
    if (ranges.empty()) {
        problem =
            "name the devices' addresses: single addresses or prefixes, separated by blanks "
            "or commas";
        return std::nullopt;
    }
    return ranges;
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
    std::vector<std::pair<std::size_t, std::string>> problems;
    const auto report = [&](std::size_t number, const std::string& problem) {
        problems.emplace_back(number,
                              file.string() + ":" + std::to_string(number) + ": " + problem);
    };
    struct DevicesLine {
        std::size_t number;
        std::string account;
        std::vector<address::AddressRange> ranges;
    };
    std::vector<DevicesLine> devicesLines;
    std::size_t number = 0;
    accounts::forEachLineOf(text.text, [&](std::string_view line) {
        ++number;
        std::string problem;
        const auto fields = tabFields(line);
        if (fields.size() >= 2 && fields[1] == "devices" && !line.starts_with('#')) {
            if (fields.size() != 3)
                report(number, "write account, devices and the addresses, separated by tabs");
            else if (auto ranges = parseDeviceAddresses(fields[2], problem))
                devicesLines.push_back({number, std::string(fields[0]), std::move(*ranges)});
            else
                report(number, problem);
            return false;
        }
        auto account = parseOAuthLine(line, problem);
        if (account) {
            if (result.find(account->account)) {
                report(number, account->account + " is named again; the first line counts");
            } else {
                account->line = number;
                result.accounts.push_back(std::move(*account));
            }
        } else if (!problem.empty()) {
            report(number, problem);
        }
        return false;
    });
    // Attached once all are read, so that a devices line may come before its account's.
    for (auto& devices : devicesLines) {
        bool attached = false;
        for (auto& account : result.accounts) {
            if (!accounts::equalsIgnoringAsciiCase(account.account, devices.account)) continue;
            account.devices.insert(account.devices.end(), devices.ranges.begin(),
                                   devices.ranges.end());
            attached = true;
        }
        if (!attached)
            report(devices.number,
                   devices.account + " has devices but no line of its own (provider, client id)");
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, problem] : problems) result.problems.push_back(std::move(problem));
    return result;
}

}  // namespace postwick::oauth
