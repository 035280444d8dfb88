#include "relay/smtp_extensions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace postwick::relay {
namespace {

SmtpExtensions offering(std::vector<std::string> lines) {
    SmtpExtensions offered;
    for (const auto& line : lines) offered.noteReplyLine(line);
    return offered;
}

TEST(SmtpExtensions, keywordsOfAnEhloReplyWithOrWithoutTheirArguments) {
    const auto offered = offering({"250-mx.example greets you\r\n", "250-SIZE 67108864\r\n",
                                   "250-8bitmime\r\n", "250-AUTH=LOGIN\r\n", "250 STARTTLS\r\n"});
    EXPECT_TRUE(offered.size);
    EXPECT_TRUE(offered.eightBitMime);
    EXPECT_TRUE(offered.startTls);
    EXPECT_FALSE(offered.smtpUtf8);

    // Words that only begin like a keyword, and a server that names itself like one.
    const auto lookalikes = offering({"250-SIZEX\r\n", "250-8BITMIMEX 1\r\n", "250 SMTPUTF8X\r\n"});
    EXPECT_FALSE(lookalikes.size || lookalikes.eightBitMime || lookalikes.smtpUtf8);
    EXPECT_TRUE(offering({"250-mx\r\n", "250 SMTPUTF8\r\n"}).smtpUtf8);
}

TEST(SmtpExtensions, authMechanismsOfEitherFormAreOfferedWholeWordsOnly) {
    const auto offered = offering({"250-mx\r\n", "250-AUTH=LOGIN\r\n",
                                   "250-AUTH PLAIN xoauth2 XOAUTH2X\r\n", "250 SIZE\r\n"});
    EXPECT_TRUE(offered.offersAuth("LOGIN"));
    EXPECT_TRUE(offered.offersAuth("XOAUTH2"));
    EXPECT_TRUE(offered.offersAuth("plain"));
    EXPECT_FALSE(offered.offersAuth("OAUTHBEARER"));
    EXPECT_FALSE(offered.offersAuth("XOAUTH"));
    EXPECT_FALSE(offering({"250-mx\r\n", "250 AUTHX XOAUTH2\r\n"}).offersAuth("XOAUTH2"));
}

struct FitCase {
    std::string line;
    SmtpExtensions offered;
    std::optional<std::string> fitted;
};

TEST(SmtpExtensions, theMailLineIsFittedToWhatTheServerOffers) {
    const SmtpExtensions none;
    const SmtpExtensions all{.size = true, .eightBitMime = true, .smtpUtf8 = true};
    const std::vector<FitCase> cases = {
        // Nothing to leave out: the line exactly as written, odd spacing and all.
        {"MAIL FROM:<a@b.example>\r\n", none, "MAIL FROM:<a@b.example>\r\n"},
        {"mail from: <a@b.example>  BODY=7BIT\r\n", none,
         "mail from: <a@b.example>  BODY=7BIT\r\n"},
        {"MAIL FROM:<a@b.example> SIZE=9 BODY=8BITMIME SMTPUTF8\r\n", all,
         "MAIL FROM:<a@b.example> SIZE=9 BODY=8BITMIME SMTPUTF8\r\n"},
        // What the server lacks goes; the rest keeps its order.
        {"MAIL FROM:<a@b.example> SIZE=9\r\n", none, "MAIL FROM:<a@b.example>\r\n"},
        {"MAIL FROM:<a@b.example>  size=9  RET=HDRS body=8bitmime ENVID=x\r\n", none,
         "MAIL FROM:<a@b.example>  RET=HDRS ENVID=x\r\n"},
        // A parameter the client wrote against the path: still left out, nothing added.
        {"MAIL FROM:<a@b.example>SIZE=9 RET=HDRS\r\n", none,
         "MAIL FROM:<a@b.example> RET=HDRS\r\n"},
        {"MAIL FROM:<a@b.example>RET=HDRS SIZE=9\r\n", none, "MAIL FROM:<a@b.example>RET=HDRS\r\n"},
        {"MAIL FROM:<a@b.example> SIZE=9 BODY=8BITMIME\r\n",
         {.size = true},
         "MAIL FROM:<a@b.example> SIZE=9\r\n"},
        {"MAIL FROM:<a@b.example> SIZE=9 BODY=8BITMIME\r\n",
         {.eightBitMime = true},
         "MAIL FROM:<a@b.example> BODY=8BITMIME\r\n"},
        // The path ends at its bracket, however it is written.
        {"MAIL FROM:<\"a b\"@b.example> SIZE=9\r\n", none, "MAIL FROM:<\"a b\"@b.example>\r\n"},
        {"MAIL FROM:<> SIZE=9\r\n", none, "MAIL FROM:<>\r\n"},
        {"MAIL FROM:a@b.example SIZE=9\n", none, "MAIL FROM:a@b.example\n"},
        // UTF-8 where the server cannot take it: refused, not altered.
        {"MAIL FROM:<a@b.example> SMTPUTF8\r\n", none, std::nullopt},
        {"MAIL FROM:<j\xc3\xb6rg@b.example>\r\n", none, std::nullopt},
        {"MAIL FROM:<j\xc3\xb6rg@b.example> SIZE=9\r\n",
         {.smtpUtf8 = true},
         "MAIL FROM:<j\xc3\xb6rg@b.example>\r\n"},
        // An 8-bit parameter value is not an address.
        {"MAIL FROM:<a@b.example> ENVID=\xc3\xb6\r\n", none,
         "MAIL FROM:<a@b.example> ENVID=\xc3\xb6\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(fitMailLine(c.line, c.offered), c.fitted);
    }
}

}  // namespace
}  // namespace postwick::relay
