#include "relay/pop3_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Every allocation of this test program, counted: an idle session's tracker is part of
// the memory each held session costs.
namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace postwick::relay {
namespace {

struct Row {
    const char* name;
    std::string client;
    std::string server;
    bool answered;
};

const std::string message = "Subject: x\r\n\r\n..a stuffed line\r\n.\r\n";

// Fed whole and cut at every offset on both sides: only whole answers to whole commands
// count, and a multi-line answer ends at its own "." line, not at a stuffed one.
TEST(Pop3Answers, tellsWhenEveryCommandHasItsWholeAnswer) {
    const Row rows[] = {
        {"nothingAsked", "", "", true},
        {"stat", "STAT\r\n", "+OK 1 42\r\n", true},
        {"statUnanswered", "STAT\r\n", "", false},
        {"retrWhole", "RETR 1\r\n", "+OK 42 octets\r\n" + message, true},
        {"retrWithoutItsEnd", "RETR 1\r\n", "+OK 42 octets\r\nSubject: x\r\n..\r\n", false},
        {"retrRefusedIsOneLine", "RETR 9\r\n", "-ERR no such message\r\n", true},
        {"listWithoutArgumentIsMultiLine", "LIST\r\n", "+OK\r\n1 42\r\n.\r\n", true},
        {"listWithArgumentIsOneLine", "LIST 1\r\nUIDL 1\r\n", "+OK 1 42\r\n+OK 1 abc\r\n", true},
        {"pipelined", "STAT\r\nRETR 1\r\nTOP 1 0\r\nDELE 1\r\n",
         "+OK 1 42\r\n+OK\r\n" + message + "+OK\r\nSubject: x\r\n.\r\n+OK deleted\r\n", true},
        {"oneAnswerShort", "STAT\r\nNOOP\r\n", "+OK 1 42\r\n", false},
        {"aCommandWithoutItsLineEnd", "STAT\r\nNOO", "+OK 1 42\r\n", false},
        {"anAnswerWithoutItsLineEnd", "STAT\r\n", "+OK 1 42", false},
        {"capa", "CAPA\r\n", "+OK\r\nUSER\r\nUIDL\r\n.\r\n", true},
        {"dotsWithinLinesAndStuffedOnes", "RETR 1\r\n",
         "+OK\r\na.b.\r\n.\r.\r\n..\r\n...\r\n.x\r\n.\r\n", true},
        {"aLineThatBeginsWithADotIsNotTheEnd", "RETR 1\r\n", "+OK\r\n.x\r\n.y", false},
        {"theEndWithoutItsLineEnd", "RETR 1\r\n", "+OK\r\nline\r\n.\r", false},
        {"answersAfterAMessage", "RETR 1\r\nSTAT\r\n", "+OK\r\nx\r\n.\r\n+OK 1 2\r\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (std::size_t clientCut = 0; clientCut <= row.client.size(); ++clientCut) {
            for (std::size_t serverCut = 0; serverCut <= row.server.size(); ++serverCut) {
                Pop3Answers answers;
                answers.fromClient(row.client.substr(0, clientCut));
                answers.fromClient(row.client.substr(clientCut));
                answers.fromServer(row.server.substr(0, serverCut));
                answers.fromServer(row.server.substr(serverCut));
                ASSERT_EQ(answers.allAnswered(), row.answered) << clientCut << "/" << serverCut;
            }
        }
    }
}

TEST(Pop3Answers, theReplayedLoginIsOwedToo) {
    Pop3Answers answers;
    answers.expectOneLine();
    EXPECT_FALSE(answers.allAnswered());
    answers.fromServer("+OK logged in\r\n");
    EXPECT_TRUE(answers.allAnswered());
}

// Each held POP3 session has one; a few commands in flight fit in it without the heap.
TEST(Pop3Answers, holdsNoHeapBlockForTheFewCommandsOfAnIdleSession) {
    const auto before = allocations.load();
    {
        Pop3Answers answers;
        answers.expectOneLine();
        answers.fromServer("+OK logged in\r\n");
        answers.fromClient("STAT\r\nNOOP\r\n");
        answers.fromServer("+OK 1 42\r\n+OK\r\n");
        EXPECT_TRUE(answers.allAnswered());
    }
    EXPECT_EQ(allocations.load() - before, 0u);
}

TEST(Pop3Answers, aLongPipelineIsAnsweredInOrder) {
    Pop3Answers answers;
    std::string commands, replies;
    for (int i = 0; i < 5000; ++i) {
        commands += i % 3 == 0 ? "RETR 1\r\n" : "NOOP\r\n";
        replies += i % 3 == 0 ? "+OK\r\nline\r\n.\r\n" : "+OK\r\n";
    }
    answers.fromClient(commands);
    answers.fromServer(replies.substr(0, replies.size() - 6));
    EXPECT_FALSE(answers.allAnswered());
    answers.fromServer(replies.substr(replies.size() - 6));
    EXPECT_TRUE(answers.allAnswered());
}

}  // namespace
}  // namespace postwick::relay
