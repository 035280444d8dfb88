#include "log/peer_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>

namespace postwick::log {
namespace {

using namespace std::string_literals;

TEST(PeerText, ShowsEveryByteAsPrintableAscii) {
    const struct {
        std::string bytes, shown;
    } cases[] = {
        {"bob", "bob"},
        {"ann smith@example.org", "ann smith@example.org"},
        {"x\npostwick: POP3 pair 9: account bob identified",
         "x\\x0apostwick: POP3 pair 9: account bob identified"},
        {"a\rb", "a\\x0db"},
        {"a\0b"s, "a\\x00b"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\x7f", "\\x7f"},
        // The peer's own backslash is doubled: "\x0a" from a peer is never an escape.
        {"a\\x0ab", "a\\\\x0ab"},
        {"\\", "\\\\"},
        {"\x80\xff", "\\x80\\xff"},
        // UTF-8 too: its C1 controls and bidirectional overrides would reach the terminal.
        {"j\xc3\xbcrgen", "j\\xc3\\xbcrgen"},
        {"\xc2\x9bK", "\\xc2\\x9bK"},
        {"\xe2\x80\xaegnp.exe", "\\xe2\\x80\\xaegnp.exe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(peerText(c.bytes), c.shown) << c.shown;
}

TEST(PeerText, CutsWhatIsLongerThanItsBoundAndSaysSo) {
    EXPECT_EQ(peerText(std::string(64, 'n')), std::string(64, 'n'));
    EXPECT_EQ(peerText(std::string(65, 'n')), std::string(64, 'n') + "...");
    // The bound is on the peer's bytes, never cutting an escape.
    EXPECT_EQ(peerText(std::string(63, 'n') + "\n\n"), std::string(63, 'n') + "\\x0a...");
    EXPECT_EQ(peerText(std::string(100, '\n')).size(), 64 * 4 + 3);
    EXPECT_EQ(peerText("abcdef", 3), "abc...");
}

// Reads a shown text back: only what peerText() can write is accepted.
std::optional<std::string> readBack(const std::string& shown) {
    std::string bytes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c >= 0x7f) return std::nullopt;
        if (c != '\\') {
            bytes += shown[i];
            continue;
        }
        if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            bytes += '\\';
            ++i;
            continue;
        }
        if (i + 3 >= shown.size() || shown[i + 1] != 'x' || !std::isxdigit(shown[i + 2]) ||
            !std::isxdigit(shown[i + 3]))
            return std::nullopt;
        const auto value = std::stoi(shown.substr(i + 2, 2), nullptr, 16);
        // An escape only for what could not stand as itself.
        if (value >= 0x20 && value < 0x7f) return std::nullopt;
        bytes += static_cast<char>(value);
        i += 3;
    }
    return bytes;
}

TEST(PeerText, EveryTextReadsBackToItsBytesAlone) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    EXPECT_EQ(readBack(peerText(every, every.size())), every);

    std::mt19937 random(25);
    std::uniform_int_distribution<int> length(0, 64), byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(static_cast<std::size_t>(length(random)), '\0');
        for (auto& c : bytes) c = static_cast<char>(byte(random));
        ASSERT_EQ(readBack(peerText(bytes)), bytes) << peerText(bytes);
    }
}

TEST(OneLine, EscapesControlsAndLeavesTheRest) {
    const struct {
        std::string text, line;
    } cases[] = {
        {"cannot open /home/ann/accounts", "cannot open /home/ann/accounts"},
        {"a\nREADY=1", "a\\x0aREADY=1"},
        {"a\rb\0c\x1b[2J\x7f"s, "a\\x0db\\x00c\\x1b[2J\\x7f"},
        // Words of its own keep their backslashes and their UTF-8.
        {"C:\\mail j\xc3\xbcrgen \xc2\xa0", "C:\\mail j\xc3\xbcrgen \xc2\xa0"},
        {"\xc2\x9bK \xc2\x85", "\\xc2\\x9bK \\xc2\\x85"},
        {"end \xc2", "end \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(oneLine(c.text), c.line) << c.line;
}

}  // namespace
}  // namespace postwick::log
