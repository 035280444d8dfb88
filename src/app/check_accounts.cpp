#include "check_accounts.h"

#include <optional>
#include <ostream>

#include "accounts/accounts_check.h"
#include "accounts/accounts_file.h"
#include "oauth/machine_key.h"
#include "oauth/oauth_accounts.h"
#include "oauth/token_store.h"

namespace postwick::app {

int checkAccounts(const std::filesystem::path& file, std::ostream& out, std::ostream& problems) {
    std::size_t lines = 0, notes = 0, passedOver = 0;
    bool headed = false;
    std::string problem;
    const bool readable = accounts::forEachCheckedLine(
        file,
        [&](accounts::CheckedLine line) {
            if (!headed) out << "accounts file " << file.string() << '\n';
            headed = true;
            out << accounts::describeCheckedLine(line);
            ++lines;
            if (line.note) ++notes;
            if (!line.passedOver.empty()) ++passedOver;
        },
        problem);
    if (!readable) {
        problems << "postwick: the accounts file " << file.string()
                 << " cannot be read: " << problem << '\n';
        return 1;
    }
    if (!headed) out << "accounts file " << file.string() << '\n';
    const auto accounts = lines - notes - passedOver;
    out << lines << (lines == 1 ? " line: " : " lines: ") << accounts
        << (accounts == 1 ? " account, " : " accounts, ") << notes
        << (notes == 1 ? " note, " : " notes, ") << passedOver << " passed over\n";
    return passedOver == 0 ? 0 : 1;
}

int checkAccounts(const std::filesystem::path& file, const std::filesystem::path& tokenDirectory,
                  std::ostream& out, std::ostream& problems) {
    int result = checkAccounts(file, out, problems);
    const auto oauthFile = oauth::oauthAccountsFileBeside(file);
    const auto listed = oauth::readOAuthAccounts(oauthFile);
    if (!listed.present) return result;
    out << "OAuth2 accounts file " << oauthFile.string() << '\n';
    for (const auto& problem : listed.problems) {
        out << "  " << problem << '\n';
        result = 1;
    }
    const auto index = accounts::indexOf(file);
    // Read once, and only where some account serves devices.
    std::optional<oauth::MachineKeyLoad> machineKey;
    for (const auto& account : listed.accounts)
        if (account.servesDevices() && !machineKey)
            machineKey = oauth::loadMachineKey(oauth::machineKeyFileBeside(file));
    for (const auto& account : listed.accounts) {
        out << "line " << account.line << ": " << account.account << ": OAuth2 via "
            << account.provider;
        if (account.provider == "issuer") out << ' ' << account.issuer;
        const auto store = oauth::readStore(oauth::tokenFileOf(tokenDirectory, account.account));
        const bool sealedByMachine = store.state == oauth::StoreState::ready &&
                                     store.file.keyKind == oauth::StoreKeyKind::machine;
        bool fine = store.state == oauth::StoreState::ready;
        switch (store.state) {
            case oauth::StoreState::ready:
                if (account.servesDevices() && !sealedByMachine) {
                    out << ", its store is sealed by a local password, not the machine key: run "
                           "postwick --authorize "
                        << account.account;
                    fine = false;
                } else if (!account.servesDevices() && sealedByMachine) {
                    out << ", its store is sealed by the machine key but no devices are named "
                           "and it has no local password: run postwick --authorize "
                        << account.account;
                    fine = false;
                } else {
                    out << (sealedByMachine ? ", consent given, sealed by the machine key"
                                            : ", consent given and a local password set");
                }
                break;
            case oauth::StoreState::missing:
                out << (account.servesDevices() ? ", no consent yet"
                                                : ", no consent and no local password yet")
                    << ": run postwick --authorize " << account.account;
                break;
            default:
                out << ", " << store.problem << ": run postwick --authorize " << account.account;
        }
        out << '\n';
        if (!fine) result = 1;
        if (account.servesDevices()) {
            out << "  " << account.account << ": devices may send from";
            for (const auto& range : account.devices) out << ' ' << range.text();
            out << '\n';
            if (!machineKey->key) {
                out << "  " << account.account << ": " << machineKey->problem << '\n';
                result = 1;
            }
        }
        if (accounts::popServerField(index, account.account).line == 0) {
            out << "  " << account.account << " is not a user name of the accounts file\n";
            result = 1;
        }
    }
    return result;
}

}  // namespace postwick::app
