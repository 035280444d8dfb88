// What an identified SMTP client sends, cut at the boundaries that matter for routing each
// transaction: command lines, and the message text of DATA (up to its lone dot) or of a BDAT
// chunk (by its size), which is passed on in the pieces it came in and never looked into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/held_bytes.h"
#include "session/session.h"

namespace postwick::relay {

class SmtpClientStream {
  public:
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void command(const std::string& line) = 0;  // its line end included
        virtual void content(std::string_view bytes) = 0;   // the closing dot line included
        virtual void contentEnd(bool dataText) = 0;         // false: the end of a BDAT chunk
        virtual void overlongLine() = 0;                    // nothing more is read after it
    };

    SmtpClientStream(session::Session& pair, Sink& sink, std::size_t maxLine)
        : sink_(sink), maxLine_(maxLine), held_(pair) {}

    void feed(std::string_view bytes);

    // What comes from now on is kept, unread, until resume(): while the server has not
    // answered DATA, or while the session moves to another server. Either may be called
    // from inside the sink.
    void stop() { stopped_ = true; }
    void resume();

    // The server took DATA: what follows is message text up to the lone dot. Or the next
    // `size` bytes are a BDAT chunk.
    void startDataText();
    void startChunk(std::uint64_t size);

    // Nothing kept, no line begun, no message text under way.
    bool idle() const;
    // Idle, and not inside feed(): what comes next may go elsewhere.
    bool atRest() const { return idle() && !processing_; }
    // Within message text or a chunk: what comes is passed on, never read as commands.
    bool inContent() const { return mode_ != Mode::commands; }
    bool holding() const { return !held_.empty(); }

  private:
    enum class Mode { commands, dataText, chunk };

    void process(std::string_view bytes);
    // Bytes of message text up to the end of the terminating "CR LF . CR LF", or npos.
    std::size_t dataTextEnd(std::string_view bytes);

    Sink& sink_;
    std::size_t maxLine_;
    HeldBytes held_;
    std::string line_;  // a command line begun
    Mode mode_ = Mode::commands;
    std::uint64_t chunkLeft_ = 0;
    // Where the text stands towards a terminator: 0 inside a line, 1 after CR, 2 at the
    // start of a line, 3 after a dot there, 4 after that dot's CR.
    int scan_ = 2;
    bool stopped_ = false;
    bool processing_ = false;
    bool overlong_ = false;
};

}  // namespace postwick::relay
