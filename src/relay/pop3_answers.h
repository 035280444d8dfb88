// Which POP3 commands sent after the login still wait for their answer: so that a client
// which ends its side without QUIT can be let go as soon as it has all it asked for,
// without waiting for a server (over TLS) that never hears of that end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace postwick::relay {

class Pop3Answers {
  public:
    // An answer the relay caused itself (its replayed login) is owed as well.
    void expectOneLine() { owe(false); }
    // What the client sends: its commands, one a line.
    void fromClient(std::string_view bytes);
    // What the server sends: single-line answers, and multi-line ones up to their ".".
    void fromServer(std::string_view bytes);
    // Every whole command the client sent has been answered whole.
    bool allAnswered() const { return nothingOwed() && command_.empty() && atLineStart_; }

  private:
    enum class Reading { status, lines };
    void command(std::string_view line);
    void owe(bool multiLine);
    bool nothingOwed() const { return next_ == owed_.size(); }
    void answered();
    void answerLine(std::string_view line);
    // Within a multi-line answer, at a line's start: takes `bytes` up to the next line that
    // begins with a dot and says true, or takes them all and says false.
    bool skipToADotLine(std::string_view& bytes);

    std::string command_;  // the client's unfinished line (bounded)
    // Per command, from next_ on: 'm' for a multi-line answer, 's' for a single line. A
    // string holds the few of an idle session without a heap block, as a deque would not.
    std::string owed_;
    std::size_t next_ = 0;
    Reading reading_ = Reading::status;
    bool atLineStart_ = true;  // of the server's stream
    std::string lineStart_;    // the first bytes of the server's current line
};

}  // namespace postwick::relay
