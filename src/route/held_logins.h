// Accounts whose login to their server Postwick makes itself, with an OAuth2 access token
// it holds: the mail program logs in here with a local password, which is checked here and
// goes nowhere else.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace postwick::route {

struct HeldToken {
    enum class Outcome {
        token,          // accessToken is current
        wrongPassword,  // answered only after a delay
        unavailable,    // for now: consent withdrawn, the provider not reached, the store damaged
    };
    Outcome outcome = Outcome::unavailable;
    std::string accessToken;
    std::string problem;  // for people: the account, what went wrong, what to do
};

class HeldLogins {
  public:
    virtual ~HeldLogins() = default;

    // Whether the account's login is held here; from any thread.
    virtual bool holds(std::string_view account) const = 0;
    // Checks the local password and gets a current token without blocking the caller;
    // `done` is called once, on a thread of its own choosing.
    virtual void accessToken(const std::string& account, std::string localPassword,
                             std::function<void(HeldToken)> done) = 0;
    // As accessToken(), without going to the provider: `token` (perhaps without one) once
    // the password is the account's, before the outside link is brought up for it.
    virtual void checkPassword(const std::string& account, std::string localPassword,
                               std::function<void(HeldToken)> done) = 0;

    // Whether a device at `clientAddress` may send as the account without logging in.
    virtual bool servesDevice(std::string_view account, std::string_view clientAddress) const = 0;
    // A current token of such an account, whose store needs no password.
    virtual void deviceToken(const std::string& account, std::function<void(HeldToken)> done) = 0;
};

}  // namespace postwick::route
