#include "relay/smtp_client_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conversation_script.h"
#include "fake_pair.h"

namespace postwick::relay {
namespace {

// Writes down what the stream hands out; takes DATA at once, as a server that says 354,
// and BDAT by its size, as the relay does.
class Recorder final : public SmtpClientStream::Sink {
  public:
    explicit Recorder(testing::FakePair& pair, std::size_t maxLine = 512)
        : stream(pair, *this, maxLine) {}

    void command(const std::string& line) override {
        events.push_back("command " + line);
        if (line == "DATA\r\n") {
            if (stopAtData) {
                stream.stop();
            } else {
                stream.startDataText();
            }
        } else if (line.starts_with("BDAT ")) {
            stream.startChunk(std::stoull(line.substr(5)));
        }
    }
    void content(std::string_view bytes) override {
        // Pieces of one text are one event, however the reads cut it.
        if (!events.empty() && events.back().starts_with("text ")) {
            events.back().append(bytes);
        } else {
            events.push_back("text " + std::string(bytes));
        }
    }
    void contentEnd(bool dataText) override {
        events.push_back(dataText ? "end of text" : "end of chunk");
    }
    void overlongLine() override { events.push_back("overlong"); }

    SmtpClientStream stream;
    std::vector<std::string> events;
    bool stopAtData = false;
};

struct StreamCase {
    std::string name;
    std::string input;
    std::vector<std::string> events;
};

TEST(SmtpClientStream, commandsAndMessageTextsUnderEverySplit) {
    const std::vector<StreamCase> cases = {
        {"pipelinedCommands",
         "EHLO pc\r\nRCPT TO:<a@b>\nNOOP\r\n",
         {"command EHLO pc\r\n", "command RCPT TO:<a@b>\n", "command NOOP\r\n"}},
        {"textEndsAtTheLoneDot",
         "DATA\r\nline\r\n.\r\nNOOP\r\n",
         {"command DATA\r\n", "text line\r\n.\r\n", "end of text", "command NOOP\r\n"}},
        {"anEmptyText",
         "DATA\r\n.\r\nQUIT\r\n",
         {"command DATA\r\n", "text .\r\n", "end of text", "command QUIT\r\n"}},
        {"dotsThatEndNothing",
         "DATA\r\n..\r\n.x\r\n .\r\n\n.\n\r.\r\nQUIT\r\n.\r\n",
         {"command DATA\r\n", "text ..\r\n.x\r\n .\r\n\n.\n\r.\r\nQUIT\r\n.\r\n", "end of text"}},
        {"aBareLineFeedBeforeTheDotEndsNoText",
         "DATA\r\nx\n.\r\nNOOP\r\n.\r\n",
         {"command DATA\r\n", "text x\n.\r\nNOOP\r\n.\r\n", "end of text"}},
        {"twoTextsBackToBack",
         "DATA\r\na\r\n.\r\nDATA\r\n.\r\n",
         {"command DATA\r\n", "text a\r\n.\r\n", "end of text", "command DATA\r\n", "text .\r\n",
          "end of text"}},
        {"chunksByTheirSize",
         "BDAT 6\r\nRSET\r\nBDAT 0 LAST\r\nNOOP\r\n",
         {"command BDAT 6\r\n", "text RSET\r\n", "end of chunk", "command BDAT 0 LAST\r\n",
          "end of chunk", "command NOOP\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& split : testing::allSplits({testing::client(c.input)})) {
            SCOPED_TRACE(split.describe());
            testing::FakePair pair;
            Recorder recorder(pair);
            for (const auto& read : testing::cut(c.input, split)) recorder.stream.feed(read);
            EXPECT_EQ(recorder.events, c.events);
            EXPECT_TRUE(recorder.stream.idle());
            if (HasFailure()) return;
        }
    }
}

TEST(SmtpClientStream, whatFollowsDataWaitsUntilTheServerHasAnswered) {
    testing::FakePair pair;
    Recorder recorder(pair);
    recorder.stopAtData = true;
    recorder.stream.feed("DATA\r\nbody\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(recorder.events, std::vector<std::string>{"command DATA\r\n"});
    EXPECT_FALSE(recorder.stream.idle());
    recorder.stream.feed("QUIT\r\n");
    recorder.stream.startDataText();
    recorder.stream.resume();
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"command DATA\r\n", "text body\r\n.\r\n", "end of text",
                                        "command NOOP\r\n", "command QUIT\r\n"}));
    EXPECT_TRUE(recorder.stream.idle());
    recorder.stream.feed("NOO");
    EXPECT_FALSE(recorder.stream.idle());  // a line begun
}

TEST(SmtpClientStream, keptBytesPastTheBoundStopTheClient) {
    testing::FakePair pair;
    Recorder recorder(pair);
    recorder.stopAtData = true;
    recorder.stream.feed("DATA\r\n");
    recorder.stream.feed(std::string(HeldBytes::bound + 1, 'x'));
    EXPECT_TRUE(pair.clientHeld);
    recorder.stream.startDataText();
    recorder.stream.resume();
    EXPECT_FALSE(pair.clientHeld);
    ASSERT_EQ(recorder.events.size(), 2U);
    EXPECT_EQ(recorder.events[1].size(), std::string("text ").size() + HeldBytes::bound + 1);
}

TEST(SmtpClientStream, anOverlongLineEndsTheReading) {
    testing::FakePair pair;
    Recorder recorder(pair, 16);
    recorder.stream.feed("NOOP\r\nNOOP " + std::string(20, 'x'));
    recorder.stream.feed("\r\nNOOP\r\n");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"command NOOP\r\n", "overlong"}));
}

}  // namespace
}  // namespace postwick::relay
