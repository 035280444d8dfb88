#include "dialup/network_manager_reasons.h"

#include <array>
#include <string_view>

namespace postwick::dialup {

std::string activationFailureReason(std::uint32_t reason) {
    // Indexed by NetworkManager's NMActiveConnectionStateReason values.
    static constexpr std::array<std::string_view, 15> words{
        "no reason given",
        "no reason given",
        "it was disconnected by a user",
        "its device was disconnected",
        "the service providing it stopped",
        "its IP configuration was not valid",
        "it timed out while connecting",
        "the service providing it took too long to start",
        "the service providing it could not start",
        "the password or other secrets it needs were not given",
        "the login was refused",
        "its profile was removed",
        "a connection it depends on failed",
        "its software device could not be made",
        "its device was removed",
    };
    if (reason < words.size()) return std::string(words[reason]);
    return "reason " + std::to_string(reason);
}

}  // namespace postwick::dialup
