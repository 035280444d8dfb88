#include "account_line.h"

#include <vector>

#include "server_address.h"

namespace postwick::accounts {
namespace {

std::vector<std::string_view> wordsOf(std::string_view line, std::string_view blanks) {
    std::vector<std::string_view> words;
    for (auto begin = line.find_first_not_of(blanks); begin != std::string_view::npos;) {
        const auto end = line.find_first_of(blanks, begin);
        words.push_back(line.substr(begin, end - begin));
        begin = end == std::string_view::npos ? end : line.find_first_not_of(blanks, end);
    }
    return words;
}

bool namesAHost(std::string_view field) {
    return field.find_first_of(".:") != std::string_view::npos;
}

}  // namespace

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

bool usesSpacesForTabs(std::string_view line) {
    if (line.find(' ') == std::string_view::npos) return false;
    const auto words = wordsOf(line, " \t");
    const auto tabFields = wordsOf(line, "\t").size();
    if (words.size() < 3 || words.size() <= tabFields) return false;
    if (!parseServerField(words[1], MailProtocol::pop3) ||
        !parseServerField(words[2], MailProtocol::smtp))
        return false;
    const bool sender = words.size() > 3 && words[3].find('@') != std::string_view::npos;
    return sender || (namesAHost(words[1]) && namesAHost(words[2]));
}

}  // namespace postwick::accounts
