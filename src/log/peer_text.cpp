#include "peer_text.h"

namespace postwick::log {
namespace {

void appendEscaped(std::string& text, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    text += "\\x";
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
}

bool isControl(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string peerText(std::string_view bytes, std::size_t shown) {
    const bool cut = bytes.size() > shown;
    if (cut) bytes = bytes.substr(0, shown);
    std::string text;
    text.reserve(bytes.size() + 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (isControl(byte) || byte >= 0x80) {
            appendEscaped(text, byte);
        } else {
            text += c;
        }
    }
    if (cut) text += "...";
    return text;
}

std::string oneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F: a CSI among them moves a terminal's cursor as ESC [ does.
        const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c1) {
            appendEscaped(line, byte);
            appendEscaped(line, static_cast<unsigned char>(text[++i]));
        } else if (isControl(byte)) {
            appendEscaped(line, byte);
        } else {
            line += text[i];
        }
    }
    return line;
}

}  // namespace postwick::log
