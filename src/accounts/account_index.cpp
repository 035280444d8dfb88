#include "account_index.h"

#include <limits>

#include "file_lines.h"

namespace postwick::accounts {

AccountIndex::AccountIndex(std::string text) : text_(std::move(text)) {
    const char* const start = text_.data();
    std::size_t smtpLines = 0;
    forEachLineOf(text_, [&](std::string_view line) {
        const auto fields = splitAccountLine(line);
        if (!fields || !fields->popServer) return false;
        if (lines_.size() == std::numeric_limits<std::uint32_t>::max() - 1) return true;
        lines_.push_back({std::size_t(line.data() - start), line.size()});
        if (fields->smtpServer) ++smtpLines;
        return false;
    });
    lines_.shrink_to_fit();
    popUsers_ = KeyTable(lines_.size());
    smtpUsers_ = KeyTable(smtpLines);
    senders_ = KeyTable(smtpLines);
    const auto userOf = [this](std::uint32_t n) { return line(n).userName; };
    const auto senderOf = [this](std::uint32_t n) { return *line(n).senderAddress; };
    for (std::uint32_t n = 0; n < lines_.size(); ++n) {
        const auto fields = line(n);
        popUsers_.addFirst(fields.userName, n, userOf);
        if (!fields.smtpServer) continue;
        smtpUsers_.addFirst(fields.userName, n, userOf);
        senders_.addFirst(*fields.senderAddress, n, senderOf);
    }
}

AccountLine AccountIndex::line(std::uint32_t number) const {
    const auto& span = lines_[number];
    return *splitAccountLine(std::string_view(text_).substr(span.offset, span.size));
}

std::optional<AccountLine> AccountIndex::found(std::optional<std::uint32_t> number) const {
    if (!number) return std::nullopt;
    return line(*number);
}

std::optional<AccountLine> AccountIndex::popLine(std::string_view userName) const {
    return found(popUsers_.find(userName, [this](std::uint32_t n) { return line(n).userName; }));
}

std::optional<AccountLine> AccountIndex::smtpLineOfUser(std::string_view userName) const {
    return found(smtpUsers_.find(userName, [this](std::uint32_t n) { return line(n).userName; }));
}

std::optional<AccountLine> AccountIndex::smtpLineOfSender(std::string_view address) const {
    return found(
        senders_.find(address, [this](std::uint32_t n) { return *line(n).senderAddress; }));
}

std::size_t AccountIndex::bytes() const {
    return text_.capacity() + lines_.capacity() * sizeof(Span) + popUsers_.bytes() +
           smtpUsers_.bytes() + senders_.bytes();
}

}  // namespace postwick::accounts
