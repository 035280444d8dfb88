// postwick --check-accounts: the accounts file as Postwick reads it, line by line.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace postwick::app {

// The report on `out`; 0 when every line is a note or an account that some lookup uses,
// 1 when a line looks like an account but no lookup uses it, or the file cannot be read
// (then `problems` says why).
int checkAccounts(const std::filesystem::path& file, std::ostream& out, std::ostream& problems);

// The same, then the OAuth2 accounts of oauth.txt beside it, if there is one: each with
// its provider and whether its store in tokenDirectory holds consent and a local
// password; for an account that serves devices, their addresses and whether the machine
// key (beside the accounts file, or the service's credential) is at hand. 1 also when
// oauth.txt has a line that cannot be used or an account lacks any of these.
int checkAccounts(const std::filesystem::path& file, const std::filesystem::path& tokenDirectory,
                  std::ostream& out, std::ostream& problems);

}  // namespace postwick::app
