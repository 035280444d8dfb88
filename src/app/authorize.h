// postwick --authorize ACCOUNT: consent for an account whose tokens Postwick holds, and
// its local password, then the refresh token in the account's store. An account that
// serves devices has no local password: its store is sealed by the machine key.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace postwick::app {

enum class ConsentFlow {
    automatic,  // the device grant where the provider allows it for mail, else the code grant
    device,
    code,
};

struct AuthorizeRequest {
    std::string account;
    std::filesystem::path accountsFile;
    std::filesystem::path tokenDirectory;
    // For an account that serves devices (the service's credential comes first).
    std::filesystem::path machineKeyFile;
    bool passwordFromStdin = false;
    ConsentFlow flow = ConsentFlow::automatic;
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(20)};
    // How long the user may take to consent.
    std::chrono::milliseconds consentTimeout{std::chrono::minutes(15)};
};

// Reads the password and any pasted address from standard input (descriptor 0) or the
// terminal; 0 once the store is written, 1 with the reason on `problems` otherwise.
int authorizeAccount(const AuthorizeRequest& request, std::ostream& out, std::ostream& problems);

}  // namespace postwick::app
