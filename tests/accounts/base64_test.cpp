#include "accounts/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace postwick::accounts {
namespace {

using namespace std::string_view_literals;

// Reference encoder that works bit by bit, nothing like the div/mod groups of the real one.
std::string referenceEncode(std::string_view bytes) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bits;
    for (const char c : bytes) {
        for (int bit = 7; bit >= 0; --bit)
            bits += ((static_cast<unsigned char>(c) >> bit) & 1) ? '1' : '0';
    }
    while (bits.size() % 6 != 0) bits += '0';
    std::string text;
    for (std::size_t i = 0; i < bits.size(); i += 6)
        text += alphabet[std::stoul(bits.substr(i, 6), nullptr, 2)];
    while (text.size() % 4 != 0) text += '=';
    return text;
}

TEST(Base64, Rfc4648TestVectors) {
    const struct {
        std::string_view bytes, text;
    } vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::string(v.bytes));
        EXPECT_EQ(Base64Encode(v.bytes), v.text);
        EXPECT_EQ(base64Decode(v.text), std::string(v.bytes));
    }
}

TEST(Base64, EveryByteValueAtEveryPositionOfAGroup) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // As written by an independent tool for the bytes 0 to 255 in order.
    EXPECT_EQ(Base64Encode(all),
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7"
              "PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3"
              "eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKz"
              "tLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v"
              "8PHy8/T19vf4+fr7/P3+/w==");
    // Rotations put every byte in the first, second and third place of a group, and end
    // in each of the three kinds of last group.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        for (std::size_t cut = 0; cut < 3; ++cut) {
            const std::string bytes = (all.substr(shift) + all.substr(0, shift)).substr(cut);
            EXPECT_EQ(Base64Encode(bytes), referenceEncode(bytes)) << shift << "/" << cut;
            EXPECT_EQ(base64Decode(Base64Encode(bytes)), bytes) << shift << "/" << cut;
        }
    }
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(Base64Encode(one), referenceEncode(one)) << b;
        EXPECT_EQ(base64Decode(Base64Encode(one)), one) << b;
    }
}

TEST(Base64, LengthHasNoLimit) {
    std::string bytes;
    for (std::size_t i = 0; i < 70001; ++i) bytes += static_cast<char>(i * 7 % 256);
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text, referenceEncode(bytes));
    EXPECT_EQ(base64Decode(text), bytes);
}

TEST(Base64, DecodeRejectsAnythingButCanonicalBase64) {
    const std::string_view malformed[] = {
        "Z",        "Zg",       "Zg=",   "Zm9vY",    // length not a multiple of four
        "Zm9v\r\n", " Zm9v",    "Zm9v ", "Zm 9v",    // blanks and line ends are not trimmed
        "Zm9*",     "Zm9-",     "Zm9_",  "Zm\x80v",  // outside the standard alphabet
        "Zg=\0"sv,  "Z===",     "====",  "Z=g=",     // padding where no padding goes
        "Zg==Zg==", "Zm8=Zm9v", "=Zm8",              // padding before the end
        "Zh==",     "Zm9=",     "AB==",              // pad bits that are not zero
    };
    for (const auto text : malformed) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace postwick::accounts
