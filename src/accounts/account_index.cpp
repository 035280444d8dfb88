#include "account_index.h"

#include <algorithm>
#include <limits>

#include "file_lines.h"

namespace postwick::accounts {

AccountIndex::AccountIndex(std::string text) : text_(std::move(text)) {
    // As many lines as line ends at most (a CR LF counted once): the tables are sized
    // once, and each line is split and entered in one pass.
    std::size_t most = 1;
    for (std::size_t i = 0; i < text_.size(); ++i)
        most += text_[i] == '\n' || (text_[i] == '\r' && text_[i + 1] != '\n');
    popUsers_ = KeyTable(most);
    smtpUsers_ = KeyTable(most);
    senders_ = KeyTable(most);
    imapUsers_ = KeyTable(most);
    const auto userOf = [this](std::uint32_t n) { return line(n).userName; };
    const auto senderOf = [this](std::uint32_t n) { return *line(n).senderAddress; };
    // Lines are split and hashed in batches; the slots of a batch are prefetched before any
    // of its keys is entered, in file order, so that the first line of a key still wins.
    struct Pending {
        AccountLine fields;
        std::uint32_t line;
        std::uint64_t user;
        std::uint64_t sender;
    };
    constexpr std::size_t batch = 16;
    std::vector<Pending> pending;
    pending.reserve(batch);
    const auto enter = [&] {
        for (const auto& p : pending) {
            popUsers_.prefetch(p.user);
            if (p.fields.imapServer) imapUsers_.prefetch(p.user);
            if (!p.fields.smtpServer) continue;
            smtpUsers_.prefetch(p.user);
            senders_.prefetch(p.sender);
        }
        for (const auto& p : pending) {
            popUsers_.addFirst(p.user, p.fields.userName, p.line, userOf);
            if (p.fields.imapServer) imapUsers_.addFirst(p.user, p.fields.userName, p.line, userOf);
            if (!p.fields.smtpServer) continue;
            smtpUsers_.addFirst(p.user, p.fields.userName, p.line, userOf);
            senders_.addFirst(p.sender, *p.fields.senderAddress, p.line, senderOf);
        }
        pending.clear();
    };
    const char* const start = text_.data();
    forEachLineOf(text_, [&](std::string_view text) {
        const auto fields = splitAccountLine(text);
        if (!fields || !fields->popServer) return false;
        if (lines_.size() == std::numeric_limits<std::uint32_t>::max() - 1) return true;
        const auto n = std::uint32_t(lines_.size());
        lines_.push_back({std::size_t(text.data() - start), text.size()});
        pending.push_back({*fields, n, KeyTable::hashOf(fields->userName),
                           fields->senderAddress ? KeyTable::hashOf(*fields->senderAddress) : 0});
        if (pending.size() == batch) enter();
        return false;
    });
    enter();
    lines_.shrink_to_fit();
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

std::optional<AccountLine> AccountIndex::imapLineOfUser(std::string_view userName) const {
    return found(imapUsers_.find(userName, [this](std::uint32_t n) { return line(n).userName; }));
}

std::size_t AccountIndex::lineNumberOf(const AccountLine& line) const {
    const auto offset = std::min(std::size_t(line.userName.data() - text_.data()), text_.size());
    // Line ends as forEachLineOf counts them: LF, CR LF once, a lone CR.
    std::size_t number = 1;
    for (std::size_t i = 0; i < offset; ++i)
        number += text_[i] == '\n' ||
                  (text_[i] == '\r' && (i + 1 == text_.size() || text_[i + 1] != '\n'));
    return number;
}

std::size_t AccountIndex::bytes() const {
    return text_.capacity() + lines_.capacity() * sizeof(Span) + popUsers_.bytes() +
           smtpUsers_.bytes() + senders_.bytes() + imapUsers_.bytes();
}

}  // namespace postwick::accounts
