#include "imap_command.h"

#include <algorithm>

#include "line_reader.h"

namespace postwick::relay {
namespace {

bool isAtomChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;  // CTL, SP and 8-bit bytes
    return std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
}

// ASTRING-CHAR: an atom's, and "]".
bool isAstringChar(char c) {
    return c == ']' || isAtomChar(c);
}

bool isTagChar(char c) {
    return c != '+' && isAstringChar(c);
}

// The size a line announces with {n} or {n+} just before its end, if it announces one.
struct Announcement {
    std::size_t marker;
    std::size_t size;
    bool synchronising;
    bool tooLarge;  // more digits than any bound could take
};

std::optional<Announcement> announcedLiteral(std::string_view body) {
    if (body.empty() || body.back() != '}') return std::nullopt;
    const auto open = body.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = body.substr(open + 1, body.size() - open - 2);
    bool synchronising = true;
    if (!digits.empty() && digits.back() == '+') {
        synchronising = false;
        digits.remove_suffix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (digits.size() > 9) return Announcement{open, 0, synchronising, true};
    std::size_t size = 0;
    for (const char c : digits) size = size * 10 + static_cast<std::size_t>(c - '0');
    return Announcement{open, size, synchronising, false};
}

}  // namespace

std::optional<std::string> ImapCommandReader::line() {
    if (overlong_) return std::nullopt;
    const auto end = buffer_.find('\n', consumed_);
    const std::size_t length = (end == std::string::npos ? buffer_.size() : end + 1) - consumed_;
    if (length > limits_.line) {
        overlong_ = true;
        return std::nullopt;
    }
    if (end == std::string::npos) return std::nullopt;
    std::string taken = buffer_.substr(consumed_, length);
    consumed_ = end + 1;
    // Compact once the consumed part dominates, so a long pipelined read stays linear.
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > 4096 && consumed_ * 2 > buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    return taken;
}

ImapCommandReader::Event ImapCommandReader::next() {
    if (overlong_) return Event::none;
    for (;;) {
        if (literalLeft_ > 0) {
            const std::size_t take = std::min(literalLeft_, buffer_.size() - consumed_);
            partial_.bytes.append(buffer_, consumed_, take);
            consumed_ += take;
            literalLeft_ -= take;
            if (literalLeft_ > 0) return Event::none;
        }
        const auto taken = line();
        if (!taken) return overlong_ ? Event::overlong : Event::none;
        if (partial_.bytes.size() + taken->size() > limits_.command) {
            overlong_ = true;
            return Event::overlong;
        }
        const std::size_t lineStart = partial_.bytes.size();
        partial_.bytes += *taken;
        const auto literal = announcedLiteral(withoutLineEnd(*taken));
        if (!literal) return Event::command;
        if (literal->tooLarge || literal->size > limits_.literal ||
            partial_.bytes.size() + literal->size > limits_.command) {
            // A client that waits for "+" can be told no; one that does not is already
            // sending bytes that cannot be told from commands.
            if (literal->synchronising) return Event::literalRefused;
            overlong_ = true;
            return Event::overlong;
        }
        partial_.literals.push_back({lineStart + literal->marker, partial_.bytes.size(),
                                     literal->size, literal->synchronising});
        literalLeft_ = literal->size;
        if (literal->synchronising) return Event::literalWanted;
    }
}

ImapCommand ImapCommandReader::takeCommand() {
    ImapCommand taken = std::move(partial_);
    partial_ = {};
    literalLeft_ = 0;
    return taken;
}

std::optional<std::string> ImapCommandReader::nextLine() {
    return line();
}

std::string ImapCommandReader::takeRest() {
    std::string rest = buffer_.substr(consumed_);
    buffer_.clear();
    consumed_ = 0;
    return rest;
}

std::optional<std::string> imapTag(std::string_view commandBytes) {
    const auto end = std::find_if_not(commandBytes.begin(), commandBytes.end(), isTagChar);
    if (end == commandBytes.begin() || end == commandBytes.end() || *end != ' ')
        return std::nullopt;
    return std::string(commandBytes.begin(), end);
}

namespace {

class ArgumentParser {
  public:
    explicit ArgumentParser(const ImapCommand& command) : command_(command) {}

    std::optional<ParsedImapCommand> parse() {
        ParsedImapCommand parsed;
        auto tag = imapTag(command_.bytes);
        if (!tag) return std::nullopt;
        parsed.tag = std::move(*tag);
        pos_ = parsed.tag.size() + 1;
        parsed.name = atom();
        if (parsed.name.empty()) return std::nullopt;
        while (!atLineEnd()) {
            if (!take(' ')) return std::nullopt;
            auto argument = next();
            if (!argument) return std::nullopt;
            parsed.arguments.push_back(std::move(*argument));
        }
        return parsed;
    }

  private:
    const std::string& bytes() const { return command_.bytes; }
    bool more() const { return pos_ < bytes().size(); }
    char peek() const { return bytes()[pos_]; }
    bool take(char c) {
        if (!more() || peek() != c) return false;
        ++pos_;
        return true;
    }
    // The end of the command: its last line end, CR LF or LF, and nothing after it.
    bool atLineEnd() const {
        const std::string_view rest = std::string_view(bytes()).substr(pos_);
        return rest == "\r\n" || rest == "\n";
    }

    std::string atom() {
        const std::size_t start = pos_;
        while (more() && isAstringChar(peek())) ++pos_;
        return bytes().substr(start, pos_ - start);
    }

    std::optional<ImapArgument> next() {
        if (!more()) return std::nullopt;
        switch (peek()) {
            case '"':
                return quoted();
            case '{':
                return literal();
            case '(':
                return list();
            default: {
                auto text = atom();
                if (text.empty()) return std::nullopt;
                return ImapArgument{ImapArgument::Kind::atom, std::move(text)};
            }
        }
    }

    std::optional<ImapArgument> quoted() {
        ++pos_;
        std::string value;
        while (more()) {
            const char c = bytes()[pos_++];
            if (c == '"') return ImapArgument{ImapArgument::Kind::quoted, std::move(value)};
            if (c == '\r' || c == '\n') return std::nullopt;
            if (c == '\\') {
                if (!more() || (peek() != '"' && peek() != '\\')) return std::nullopt;
                value += bytes()[pos_++];
                continue;
            }
            value += c;
        }
        return std::nullopt;
    }

    // Only where the reader saw one announced: a "{" anywhere else breaks the grammar.
    std::optional<ImapArgument> literal() {
        if (literal_ >= command_.literals.size() || command_.literals[literal_].marker != pos_)
            return std::nullopt;
        const auto& found = command_.literals[literal_++];
        pos_ = found.data + found.size;
        return ImapArgument{ImapArgument::Kind::literal, bytes().substr(found.data, found.size)};
    }

    // Parentheses balanced, with quoted strings and literals inside taken whole.
    std::optional<ImapArgument> list() {
        const std::size_t start = ++pos_;
        int depth = 1;
        while (more()) {
            const char c = peek();
            if (c == ')' && --depth == 0) {
                ++pos_;
                return ImapArgument{ImapArgument::Kind::list,
                                    bytes().substr(start, pos_ - 1 - start)};
            }
            if (c == '(') {
                ++depth;
                ++pos_;
            } else if (c == '"') {
                if (!quoted()) return std::nullopt;
            } else if (c == '{') {
                if (!literal()) return std::nullopt;
            } else if (c == '\r' || c == '\n') {
                return std::nullopt;
            } else {
                ++pos_;
            }
        }
        return std::nullopt;
    }

    const ImapCommand& command_;
    std::size_t pos_ = 0;
    std::size_t literal_ = 0;  // the next literal of the command
};

}  // namespace

std::optional<ParsedImapCommand> parseImapCommand(const ImapCommand& command) {
    return ArgumentParser(command).parse();
}

}  // namespace postwick::relay
