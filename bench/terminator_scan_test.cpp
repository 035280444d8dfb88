// The load tool and the upstream both trust TerminatorScan to find where a body ends, so
// it is checked against a plain search over every way a body can be cut into reads.
#include "terminator_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_text.h"

namespace postwick::bench {
namespace {

// Where the end is, fed in pieces of the given sizes (the last size repeats).
std::size_t endFedInPieces(const std::string& stream, const std::vector<std::size_t>& sizes) {
    TerminatorScan scan;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < stream.size(); ++i) {
        const std::size_t size =
            std::min(sizes[std::min(i, sizes.size() - 1)], stream.size() - offset);
        const auto end = scan.feed(std::string_view(stream).substr(offset, size));
        if (end != TerminatorScan::npos) return offset + end;
        offset += size;
    }
    return TerminatorScan::npos;
}

// The first end of data in a body that starts at a line start.
std::size_t plainEnd(const std::string& stream) {
    if (stream.starts_with(".\r\n")) return 3;
    const auto at = stream.find("\r\n.\r\n");
    return at == std::string::npos ? TerminatorScan::npos : at + 5;
}

TEST(TerminatorScan, FindsTheEndWhereverTheReadsAreCut) {
    const std::vector<std::string> bodies = {
        ".\r\n",
        "a\r\n.\r\n",
        "..\r\n.\r\n",              // a stuffed dot line first
        "x.\r\n.y\r\n..\r\n.\r\n",  // dots that end nothing
        "a\r\n.\r\nNOOP\r\n",       // a command pipelined behind the end
        "a\r\n.\r\n.\r\n",          // the first end counts
        "\r\n.\r\n",
        "no end here\r\n.",
    };
    for (const auto& body : bodies) {
        const auto expected = plainEnd(body);
        for (std::size_t cut = 1; cut <= body.size(); ++cut) {
            EXPECT_EQ(endFedInPieces(body, {cut, body.size()}), expected)
                << "body " << testing::PrintToString(body) << " cut at " << cut;
        }
        EXPECT_EQ(endFedInPieces(body, {1}), expected) << testing::PrintToString(body);
    }
}

TEST(TerminatorScan, FindsTheEndOfAGeneratedMessageOnly) {
    const std::string body = dataBody(300 * 1024 + 7);
    ASSERT_EQ(body.size(), 300 * 1024 + 7 + 3);
    for (const std::size_t piece : {1000, 4096, 65536, 1 << 20}) {
        EXPECT_EQ(endFedInPieces(body, {piece}), body.size()) << piece;
    }
    // Without its last line the message has no end at all.
    EXPECT_EQ(endFedInPieces(body.substr(0, body.size() - 3), {4096}), TerminatorScan::npos);
}

TEST(MessageText, HasTheSizeAskedForAndEndsItsLastLine) {
    for (const std::size_t size : {2, 3, 79, 80, 157, 10 * 1024, 1 << 20}) {
        const std::string text = messageText(size);
        EXPECT_EQ(text.size(), size);
        EXPECT_TRUE(text.ends_with("\r\n")) << size;
        EXPECT_EQ(text.find("\r\n."), std::string::npos) << size;
        EXPECT_NE(text[0], '.');
    }
}

}  // namespace
}  // namespace postwick::bench
