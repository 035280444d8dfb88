// What pppd's exit statuses mean, in words for people (from pppd's manual page).
#pragma once

#include <string_view>

namespace postwick::dialup {

// Empty for a status that pppd does not document.
std::string_view pppdExitMeaning(int status);

}  // namespace postwick::dialup
