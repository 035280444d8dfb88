#include "registry.h"

#include <cctype>

namespace postwick::metrics {

Protocol protocolNamed(std::string_view name) {
    auto is = [name](std::string_view wanted) {
        if (name.size() != wanted.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
        return true;
    };
    if (is("smtp")) return Protocol::smtp;
    if (is("imap")) return Protocol::imap;
    return Protocol::pop3;
}

std::string_view labelOf(Protocol protocol) {
    switch (protocol) {
        case Protocol::pop3:
            return "pop3";
        case Protocol::smtp:
            return "smtp";
        case Protocol::imap:
            return "imap";
    }
    return "pop3";
}

Registry& registry() {
    static Registry table;
    return table;
}

}  // namespace postwick::metrics
