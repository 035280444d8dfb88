// Why NetworkManager ended an activation, in words: the reason that comes with the
// active connection's StateChanged signal.
#pragma once

#include <cstdint>
#include <string>

namespace postwick::dialup {

// Words for a reason code, such as "the login was refused"; codes that NetworkManager
// may add later are given by number.
std::string activationFailureReason(std::uint32_t reason);

}  // namespace postwick::dialup
