#include "message_text.h"

#include <stdexcept>
#include <string_view>

namespace postwick::bench {

std::string messageText(std::size_t size) {
    if (size < 2) throw std::invalid_argument("a message needs at least 2 bytes");
    std::string text;
    text.reserve(size + 5);
    const std::string header =
        "From: load@bench.example\r\nTo: user@bench.example\r\nSubject: " + std::to_string(size) +
        " bytes\r\n\r\n";
    if (header.size() + 2 <= size) text = header;

    // 78-byte lines, the last two shortened so that none is under 2 bytes.
    std::string line(76, 'a');
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
    line += "\r\n";
    std::size_t rest = size - text.size();
    while (rest > 0) {
        const std::size_t length = rest > 156 ? 78 : (rest > 78 ? rest / 2 : rest);
        text.append(line, line.size() - length, length);  // keeps the CRLF at its end
        rest -= length;
    }
    return text;
}

std::string dataBody(std::size_t size) {
    std::string body = messageText(size);
    body += ".\r\n";
    return body;
}

}  // namespace postwick::bench
