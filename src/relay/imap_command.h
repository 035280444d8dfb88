// IMAP commands as a client sends them before it has logged in (RFC 3501, RFC 9051): a
// tagged line whose arguments may be atoms, quoted strings or literals, a literal being
// announced as {n} (synchronising: the client waits for a "+" first) or {n+} (it does
// not) at the end of a line, its n bytes following the line end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwick::relay {

// A whole command as received, literals and line ends included.
struct ImapCommand {
    struct Literal {
        std::size_t marker;  // offset of the "{" that announces it
        std::size_t data;    // offset of its first byte, right after the line end
        std::size_t size;
        bool synchronising;  // {n} rather than {n+}
    };
    std::string bytes;
    std::vector<Literal> literals;  // in order
};

// Cuts a client's byte stream into commands however the reads fall, keeping what follows
// a complete command for the next one.
class ImapCommandReader {
  public:
    struct Limits {
        std::size_t line = 8192;      // one line of a command, its end included
        std::size_t literal = 8192;   // one literal's bytes
        std::size_t command = 16384;  // everything of one command
    };

    enum class Event {
        none,            // nothing complete yet
        command,         // a command is complete: take it with takeCommand()
        literalWanted,   // a synchronising literal was announced: answer "+" and read on
        literalRefused,  // a synchronising literal over the bound: the command so far is
                         // dropped (takeCommand() gives it) and the client sends no data
        overlong,        // a line, a non-synchronising literal or the command is over its
                         // bound: the stream cannot be followed any further
    };

    explicit ImapCommandReader(Limits limits) : limits_(limits) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }

    Event next();

    // The command that next() reported, whole or (after literalRefused) up to the refusal.
    ImapCommand takeCommand();

    // The next line as it stands (for the lines of an AUTHENTICATE exchange, which are not
    // commands), its end included; nullopt while incomplete or once it proved overlong.
    std::optional<std::string> nextLine();
    bool overlong() const { return overlong_; }

    // What has been received and not taken, leaving the reader empty.
    std::string takeRest();

  private:
    std::optional<std::string> line();

    Limits limits_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    ImapCommand partial_;
    std::size_t literalLeft_ = 0;  // bytes of the current literal still to come
    bool overlong_ = false;
};

// One argument of a command.
struct ImapArgument {
    enum class Kind { atom, quoted, literal, list } kind;
    std::string value;  // the atom, the quoted string undone, the literal's bytes;
                        // for a list, its text between the parentheses as it stands
};

struct ParsedImapCommand {
    std::string tag;
    std::string name;  // as written; compare without case
    std::vector<ImapArgument> arguments;
};

// The tag alone: what a BAD answer needs even when the rest does not parse.
std::optional<std::string> imapTag(std::string_view commandBytes);

// nullopt for a command that breaks the grammar: a bad tag, a missing blank, a quoted
// string that does not end, an unbalanced list, a line end inside the line.
std::optional<ParsedImapCommand> parseImapCommand(const ImapCommand& command);

}  // namespace postwick::relay
