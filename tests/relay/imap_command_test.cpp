#include "relay/imap_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace postwick::relay {
namespace {

using Kind = ImapArgument::Kind;
using Event = ImapCommandReader::Event;

// The command the reader frames from `bytes`, answering every literal it is asked for.
std::optional<ImapCommand> framed(const std::string& bytes) {
    ImapCommandReader reader({});
    reader.append(bytes);
    for (;;) {
        switch (reader.next()) {
            case Event::command:
                return reader.takeCommand();
            case Event::literalWanted:
                continue;
            default:
                return std::nullopt;
        }
    }
}

struct Argument {
    Kind kind;
    std::string value;
    bool operator==(const Argument&) const = default;
};

TEST(ImapCommandGrammar, argumentsAreTakenApartAsAServerWould) {
    const struct {
        std::string bytes;
        std::string tag, name;
        std::vector<Argument> arguments;
    } cases[] = {
        {"a1 NOOP\r\n", "a1", "NOOP", {}},
        {"x.y]z LOGIN ann pw\n", "x.y]z", "LOGIN", {{Kind::atom, "ann"}, {Kind::atom, "pw"}}},
        {"7 login \"a b\" \"q\\\"b\\\\s\"\r\n",
         "7",
         "login",
         {{Kind::quoted, "a b"}, {Kind::quoted, "q\"b\\s"}}},
        {"a LOGIN {3}\r\nann {4+}\r\n{ }\"\r\n",
         "a",
         "LOGIN",
         {{Kind::literal, "ann"}, {Kind::literal, "{ }\""}}},
        {"a LOGIN \"\" {0}\r\n\r\n", "a", "LOGIN", {{Kind::quoted, ""}, {Kind::literal, ""}}},
        {"a ID (\"name\" {4}\r\nmutt \"os\" NIL)\r\n",
         "a",
         "ID",
         {{Kind::list, "\"name\" {4}\r\nmutt \"os\" NIL"}}},
        {"a ID NIL\r\n", "a", "ID", {{Kind::atom, "NIL"}}},
        {"a AUTHENTICATE PLAIN AGFubgBwdw==\r\n",
         "a",
         "AUTHENTICATE",
         {{Kind::atom, "PLAIN"}, {Kind::atom, "AGFubgBwdw=="}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto command = framed(c.bytes);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->bytes, c.bytes);
        const auto parsed = parseImapCommand(*command);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->tag, c.tag);
        EXPECT_EQ(parsed->name, c.name);
        std::vector<Argument> arguments;
        for (const auto& a : parsed->arguments) arguments.push_back({a.kind, a.value});
        EXPECT_EQ(arguments, c.arguments);
    }
}

TEST(ImapCommandGrammar, whatBreaksTheGrammarIsNoCommand) {
    const struct {
        std::string bytes;
        std::optional<std::string> tag;  // what a BAD answer can still name
    } cases[] = {
        {"+a NOOP\r\n", std::nullopt},      // "+" is not a tag character
        {"a*b NOOP\r\n", std::nullopt},     // nor a list wildcard
        {"a(b NOOP\r\n", std::nullopt},     // nor a parenthesis
        {"NOOP\r\n", std::nullopt},         // no tag at all
        {" NOOP\r\n", std::nullopt},        // an empty one
        {"a \r\n", "a"},                    // no command name
        {"a NOOP \r\n", "a"},               // a blank with nothing after it
        {"a LOGIN  ann pw\r\n", "a"},       // two blanks
        {"a LOGIN \"ann pw\r\n", "a"},      // a quoted string that does not end
        {"a LOGIN \"a\\nb\" pw\r\n", "a"},  // an escape of something but " and backslash
        {"a ID (\"name\" \"x\"\r\n", "a"},  // an unbalanced list
        {"a LOGIN {3} pw\r\n", "a"},        // a brace that announces nothing
        {"a LOGIN ann pw\"\r\n", "a"},      // a quote in an atom
        {"a LOGIN ann \xC3\xA9\r\n", "a"},  // 8-bit bytes outside a literal or quotes
        {"a LOGIN ann\rpw\r\n", "a"},       // a CR inside the line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto command = framed(c.bytes);
        ASSERT_TRUE(command);
        EXPECT_FALSE(parseImapCommand(*command));
        EXPECT_EQ(imapTag(command->bytes), c.tag);
    }
}

TEST(ImapCommandReader, boundsLinesLiteralsAndWholeCommands) {
    const ImapCommandReader::Limits limits{64, 32, 100};
    const struct {
        const char* name;
        std::string bytes;
        std::vector<Event> events;
    } cases[] = {
        {"a line at the bound", "a " + std::string(60, 'x') + "\r\n", {Event::command}},
        {"a line over it", "a " + std::string(61, 'x') + "\r\n", {Event::overlong}},
        {"an unended line over it", std::string(65, 'x'), {Event::overlong}},
        {"a literal at the bound",
         "a LOGIN {32}\r\n" + std::string(32, 'x') + "\r\n",
         {Event::literalWanted, Event::command}},
        {"a synchronising literal over it: refused, and the next command read",
         "a LOGIN {33}\r\nb NOOP\r\n",
         {Event::literalRefused, Event::command}},
        {"ten digits",
         "a LOGIN {4294967296}\r\nb NOOP\r\n",
         {Event::literalRefused, Event::command}},
        {"a non-synchronising literal over it", "a LOGIN {33+}\r\n", {Event::overlong}},
        {"literals that together pass the command's bound",
         "a LOGIN {30+}\r\n" + std::string(30, 'x') + " {30+}\r\n" + std::string(30, 'y') +
             " {30+}\r\n",
         {Event::overlong}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImapCommandReader reader(limits);
        reader.append(c.bytes);
        std::vector<Event> events;
        for (auto event = reader.next(); event != Event::none; event = reader.next()) {
            events.push_back(event);
            if (event == Event::command || event == Event::literalRefused) reader.takeCommand();
        }
        EXPECT_EQ(events, c.events);
    }
}

// A literal's bytes are data: a line end or a brace inside them frames nothing.
TEST(ImapCommandReader, aLiteralCutAnywhereIsTakenWhole) {
    const std::string bytes = "a LOGIN {9}\r\nx\r\n{2}\r\ny {2+}\r\n\r\n\r\nb NOOP\r\n";
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
        SCOPED_TRACE(at);
        ImapCommandReader reader({});
        std::vector<std::string> commands;
        int wanted = 0;
        for (const auto& piece : {bytes.substr(0, at), bytes.substr(at)}) {
            reader.append(piece);
            for (auto event = reader.next(); event != Event::none; event = reader.next()) {
                if (event == Event::literalWanted) ++wanted;
                if (event == Event::command) commands.push_back(reader.takeCommand().bytes);
            }
        }
        EXPECT_EQ(wanted, 1);
        EXPECT_EQ(commands, (std::vector<std::string>{
                                "a LOGIN {9}\r\nx\r\n{2}\r\ny {2+}\r\n\r\n\r\n", "b NOOP\r\n"}));
    }
}

}  // namespace
}  // namespace postwick::relay
