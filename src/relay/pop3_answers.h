// Which POP3 commands sent after the login still wait for their answer: so that a client
// which ends its side without QUIT can be let go as soon as it has all it asked for,
// without waiting for a server (over TLS) that never hears of that end.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace postwick::relay {

class Pop3Answers {
  public:
    // An answer the relay caused itself (its replayed login) is owed as well.
    void expectOneLine() { owed_.push_back(false); }
    // What the client sends: its commands, one a line.
    void fromClient(std::string_view bytes);
    // What the server sends: single-line answers, and multi-line ones up to their ".".
    void fromServer(std::string_view bytes);
    // Every whole command the client sent has been answered whole.
    bool allAnswered() const { return owed_.empty() && command_.empty() && atLineStart_; }

  private:
    enum class Reading { status, lines };
    void command(std::string_view line);
    void answerLine(std::string_view line);
    // Within a multi-line answer, at a line's start: takes `bytes` up to the next line that
    // begins with a dot and says true, or takes them all and says false.
    bool skipToADotLine(std::string_view& bytes);

    std::string command_;    // the client's unfinished line (bounded)
    std::deque<bool> owed_;  // per command: multi-line when positive
    Reading reading_ = Reading::status;
    bool atLineStart_ = true;  // of the server's stream
    std::string lineStart_;    // the first bytes of the server's current line
};

}  // namespace postwick::relay
