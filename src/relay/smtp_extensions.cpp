#include "smtp_extensions.h"

#include <algorithm>

#include "relay/line_reader.h"

namespace postwick::relay {
namespace {

// The keyword of an EHLO line: up to the first blank or "=", as old servers write AUTH=.
bool offers(std::string_view text, std::string_view keyword) {
    const auto end = text.find_first_of(" =");
    return equalsNoCase(text.substr(0, end), keyword);
}

bool beyondAscii(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

void SmtpExtensions::noteReplyLine(std::string_view line) {
    if (line.size() <= 4) return;
    const auto text = withoutLineEnd(line.substr(4));
    size = size || offers(text, "SIZE");
    eightBitMime = eightBitMime || offers(text, "8BITMIME");
    smtpUtf8 = smtpUtf8 || offers(text, "SMTPUTF8");
    startTls = startTls || offers(text, "STARTTLS");
    chunking = chunking || offers(text, "CHUNKING");
    if (offers(text, "AUTH") && text.size() > 5) authMechanisms.append(text.substr(5)).append(" ");
}

bool SmtpExtensions::offersAuth(std::string_view mechanism) const {
    const std::string_view list = authMechanisms;
    for (std::size_t at = 0; at < list.size();) {
        const auto end = list.find(' ', at);
        if (equalsNoCase(list.substr(at, end - at), mechanism)) return true;
        at = end + 1;
    }
    return false;
}

std::optional<std::string> fitMailLine(std::string_view line, const SmtpExtensions& offered) {
    const auto text = withoutLineEnd(line);
    const auto lineEnd = line.substr(text.size());
    // The reverse-path ends at its closing bracket, or a bare one at the first blank.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    auto pathStart = text.find_first_not_of(' ', colon + 1);
    if (pathStart == std::string_view::npos) return std::string(line);
    std::size_t pathEnd =
        text[pathStart] == '<' ? text.find('>', pathStart) : text.find(' ', pathStart);
    pathEnd = pathEnd == std::string_view::npos ? text.size()
                                                : pathEnd + (text[pathStart] == '<' ? 1 : 0);
    const auto path = text.substr(0, pathEnd);

    // What is left out goes with the blanks before it; the rest stays as written.
    std::string fitted(path);
    bool wantsUtf8 = !offered.smtpUtf8 && beyondAscii(text.substr(pathStart, pathEnd - pathStart));
    std::size_t kept = pathEnd;  // text up to here is in `fitted`, or left out
    for (std::size_t at = pathEnd; at < text.size();) {
        const auto start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(text.find(' ', start), text.size());
        const auto parameter = text.substr(start, end - start);
        at = end;
        if (!offered.smtpUtf8 && equalsNoCase(parameter, "SMTPUTF8")) wantsUtf8 = true;
        const bool leftOut = (!offered.size && startsWithNoCase(parameter, "SIZE=")) ||
                             (!offered.eightBitMime && equalsNoCase(parameter, "BODY=8BITMIME"));
        if (!leftOut) fitted.append(text.substr(kept, end - kept));
        kept = end;
    }
    if (wantsUtf8) return std::nullopt;
    fitted.append(text.substr(kept));
    return fitted.append(lineEnd);
}

}  // namespace postwick::relay
