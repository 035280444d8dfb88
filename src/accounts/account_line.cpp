#include "account_line.h"

namespace postwick::accounts {

std::optional<AccountLine> splitAccountLine(std::string_view line) {
    const auto first = line.find('\t');
    if (first == std::string_view::npos) return std::nullopt;
    AccountLine fields;
    fields.userName = line.substr(0, first);
    const auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return fields;
    fields.popServer = line.substr(first + 1, second - first - 1);
    const auto third = line.find('\t', second + 1);
    if (third == std::string_view::npos) return fields;
    fields.smtpServer = line.substr(second + 1, third - second - 1);
    const auto fourth = line.find('\t', third + 1);
    if (fourth == std::string_view::npos) {
        fields.senderAddress = line.substr(third + 1);
        return fields;
    }
    fields.senderAddress = line.substr(third + 1, fourth - third - 1);
    fields.imapServer = line.substr(fourth + 1, line.find('\t', fourth + 1) - fourth - 1);
    return fields;
}

}  // namespace postwick::accounts
