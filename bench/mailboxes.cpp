#include "mailboxes.h"

#include <stdexcept>

#include "command_words.h"
#include "message_text.h"

namespace postwick::bench {

std::uint64_t parseSize(std::string_view text) {
    std::uint64_t scale = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) scale = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1024 * 1024;
    if (scale != 1) text.remove_suffix(1);
    const auto value = number(text);
    if (!value) throw std::invalid_argument("not a size: " + std::string(text));
    return *value * scale;
}

void Mailboxes::add(std::string_view definition) {
    const auto equals = definition.find('=');
    if (equals == std::string_view::npos)
        throw std::invalid_argument("a mailbox is USER=SIZE,...: " + std::string(definition));
    const auto user = definition.substr(0, equals);
    auto sizes = definition.substr(equals + 1);
    Mailbox box;
    while (!sizes.empty()) {
        const auto comma = sizes.find(',');
        const auto size = parseSize(sizes.substr(0, comma));
        box.messages.push_back(message(size));
        box.totalSize += size;
        sizes = comma == std::string_view::npos ? std::string_view() : sizes.substr(comma + 1);
    }
    if (user == "*") {
        others_ = std::move(box);
    } else {
        byUser_[std::string(user)] = std::move(box);
    }
}

const Mailbox& Mailboxes::find(std::string_view userName) const {
    const auto found = byUser_.find(userName);
    return found == byUser_.end() ? others_ : found->second;
}

std::shared_ptr<const std::string> Mailboxes::message(std::uint64_t size) {
    auto& text = bySize_[size];
    if (!text) text = std::make_shared<const std::string>(messageText(size));
    return text;
}

}  // namespace postwick::bench
