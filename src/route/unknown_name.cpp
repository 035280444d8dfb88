#include "unknown_name.h"

namespace postwick::route {

void tellUnknownName(session::Session& pair, std::string_view name,
                     std::optional<std::string_view> password,
                     const std::function<bool(std::string_view)>& isAccount) {
    if (password && (password->empty() || isAccount(*password))) {
        pair.unknownAccountWithheld();
    } else {
        pair.unknownAccount(name);
    }
}

}  // namespace postwick::route
