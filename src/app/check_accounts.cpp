#include "check_accounts.h"

#include <ostream>

#include "accounts/accounts_check.h"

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

}  // namespace postwick::app
