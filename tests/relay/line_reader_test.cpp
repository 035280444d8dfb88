#include "relay/line_reader.h"

#include <gtest/gtest.h>

namespace postwick::relay {
namespace {

TEST(LineReader, keepsWhatFollowsACompleteLine) {
    LineReader reader(64);
    reader.append("USER ann\r\nPASS se");
    EXPECT_EQ(reader.nextLine(), "USER ann\r\n");
    EXPECT_EQ(reader.nextLine(), std::nullopt);
    reader.append("cret\r\nSTAT\n");
    EXPECT_EQ(reader.nextLine(), "PASS secret\r\n");
    EXPECT_EQ(reader.nextLine(), "STAT\n");
    EXPECT_TRUE(reader.empty());
}

TEST(LineReader, joinsALineSplitOverReads) {
    LineReader reader(64);
    for (char c : std::string("EHLO x\r\n")) {
        EXPECT_EQ(reader.nextLine(), std::nullopt);
        reader.append(std::string(1, c));
    }
    EXPECT_EQ(reader.nextLine(), "EHLO x\r\n");
}

TEST(LineReader, boundsALineWithOrWithoutItsEnd) {
    struct Case {
        std::string input;
        bool overlong;
    };
    const Case cases[] = {
        {std::string(8, 'a') + "\r\n", false},  // exactly the bound, end included
        {std::string(9, 'a') + "\r\n", true},   // complete but too long
        {std::string(11, 'a'), true},           // no end yet, already too long
        {std::string(10, 'a'), false},          // no end yet, may still fit
    };
    for (const auto& c : cases) {
        LineReader reader(10);
        reader.append(c.input);
        (void)reader.nextLine();
        EXPECT_EQ(reader.overlong(), c.overlong) << c.input;
    }
}

TEST(LineReader, takeRestHandsOverUnreadBytesOnce) {
    LineReader reader(64);
    reader.append("QUIT\r\nrest without end");
    EXPECT_EQ(reader.nextLine(), "QUIT\r\n");
    EXPECT_EQ(reader.takeRest(), "rest without end");
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(reader.takeRest(), "");
}

TEST(LineReader, pendingShowsAnIncompleteLineWithoutTakingIt) {
    LineReader reader(64);
    reader.append("NOOP\r\nAUTH PL");
    EXPECT_EQ(reader.pending(), "NOOP\r\nAUTH PL");
    EXPECT_EQ(reader.nextLine(), "NOOP\r\n");
    EXPECT_EQ(reader.nextLine(), std::nullopt);
    EXPECT_EQ(reader.pending(), "AUTH PL");
    reader.append("AIN\r\n");
    EXPECT_EQ(reader.nextLine(), "AUTH PLAIN\r\n");
    EXPECT_EQ(reader.pending(), "");
}

TEST(LineHelpers, lineEndsAndCase) {
    EXPECT_EQ(withoutLineEnd("USER a\r\n"), "USER a");
    EXPECT_EQ(withoutLineEnd("USER a\n"), "USER a");
    EXPECT_EQ(withoutLineEnd("USER a\r"), "USER a");
    EXPECT_EQ(withoutLineEnd("\r\n"), "");
    EXPECT_TRUE(startsWithNoCase("uSeR ann", "USER"));
    EXPECT_FALSE(startsWithNoCase("USE", "USER"));
    EXPECT_FALSE(startsWithNoCase("\xC4USER", "USER"));
}

}  // namespace
}  // namespace postwick::relay
