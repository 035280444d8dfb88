#include "sasl_plain.h"

#include "accounts/base64.h"

namespace postwick::relay {

std::optional<PlainMessage> decodePlain(std::string_view base64) {
    const auto message = accounts::base64Decode(base64);
    if (!message) return std::nullopt;
    const auto first = message->find('\0');
    if (first == std::string::npos) return std::nullopt;
    const auto second = message->find('\0', first + 1);
    if (second == std::string::npos || message->find('\0', second + 1) != std::string::npos)
        return std::nullopt;
    return PlainMessage{message->substr(first + 1, second - first - 1),
                        message->substr(second + 1)};
}

}  // namespace postwick::relay
