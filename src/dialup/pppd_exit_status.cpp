#include "dialup/pppd_exit_status.h"

#include <array>

namespace postwick::dialup {

std::string_view pppdExitMeaning(int status) {
    static constexpr std::array<std::string_view, 20> meanings = {
        "the link ended normally",
        "a fatal error, such as a system call failing or memory running out",
        "an error in the options given",
        "pppd is not setuid-root and the user is not root",
        "the kernel does not support PPP",
        "pppd was sent SIGINT, SIGTERM or SIGHUP",
        "the serial port could not be locked",
        "the serial port could not be opened",
        "the connect script failed",
        "the command given to the pty option could not be run",
        "the PPP negotiation failed",
        "the peer failed or refused to authenticate itself",
        "the link was idle and was ended",
        "the connect time limit was reached",
        "callback was negotiated; an incoming call should arrive shortly",
        "the peer does not answer echo requests",
        "the modem hung up",
        "the PPP negotiation failed because a serial loopback was detected",
        "the init script failed",
        "we failed to authenticate ourselves to the peer",
    };
    if (status < 0 || status >= static_cast<int>(meanings.size())) return {};
    return meanings[static_cast<std::size_t>(status)];
}

}  // namespace postwick::dialup
