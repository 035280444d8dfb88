#include "check_accounts.h"

#include <ostream>

#include "accounts/accounts_check.h"

namespace postwick::app {

int checkAccounts(const std::filesystem::path& file, std::ostream& out, std::ostream& problems) {
    const auto checked = accounts::checkAccountsFile(file);
    if (!checked.readable) {
        problems << "postwick: the accounts file " << file.string()
                 << " cannot be read: " << checked.problem << '\n';
        return 1;
    }
    out << "accounts file " << file.string() << '\n';
    std::size_t passedOver = 0;
    for (const auto& line : checked.lines) {
        out << accounts::describeCheckedLine(line);
        if (!line.passedOver.empty()) ++passedOver;
    }
    out << checked.lines.size() << (checked.lines.size() == 1 ? " line, " : " lines, ")
        << checked.lines.size() - passedOver << " usable, " << passedOver << " passed over\n";
    return passedOver == 0 ? 0 : 1;
}

}  // namespace postwick::app
