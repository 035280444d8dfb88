#include "base64.h"

#include <array>
#include <cstdint>

namespace postwick::accounts {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t notInAlphabet = -1;

constexpr std::array<std::int8_t, 256> valueTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(notInAlphabet);
    for (std::size_t v = 0; v < alphabet.size(); ++v) {
        table[static_cast<unsigned char>(alphabet[v])] = static_cast<std::int8_t>(v);
    }
    return table;
}

constexpr auto valueOf = valueTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string result;
    result.reserve((bytes.size() + 2) / 3 * 4);
    const std::size_t full = bytes.size() - bytes.size() % 3;
    auto code = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < full; i += 3) {
        const unsigned a = code(i), b = code(i + 1), c = code(i + 2);
        result += alphabet[a / 4];
        result += alphabet[(a % 4) * 16 + b / 16];
        result += alphabet[(b % 16) * 4 + c / 64];
        result += alphabet[c % 64];
    }
    if (bytes.size() % 3 == 2) {
        const unsigned a = code(full), b = code(full + 1);
        result += alphabet[a / 4];
        result += alphabet[(a % 4) * 16 + b / 16];
        result += alphabet[(b % 16) * 4];
        result += '=';
    } else if (bytes.size() % 3 == 1) {
        const unsigned a = code(full);
        result += alphabet[a / 4];
        result += alphabet[(a % 4) * 16];
        result += "==";
    }
    return result;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }

    const std::size_t digits = text.size() - padding;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::int8_t v = valueOf[static_cast<unsigned char>(text[i])];
        if (v == notInAlphabet) return std::nullopt;  // "=" among them
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    // What is left over are the pad bits of a short last group; an encoder writes zeros.
    if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
    return bytes;
}

}  // namespace postwick::accounts
