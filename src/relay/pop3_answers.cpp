#include "pop3_answers.h"

#include <cstring>

#include "line_reader.h"

namespace postwick::relay {
namespace {

// Long enough to tell "+OK", "-ERR" and a lone "." apart; the rest of a line (a message's
// text, say) is only passed over.
constexpr std::size_t lineStartKept = 8;
constexpr std::size_t longestCommand = 1024;

// Positive answers of more than one line (RFC 1939, 2449): LIST and UIDL without an
// argument, RETR, TOP, CAPA, and the mechanisms of a bare AUTH.
bool multiLine(std::string_view line) {
    const auto blank = line.find(' ');
    const std::string_view verb = line.substr(0, blank);
    const bool argument = blank != std::string_view::npos && blank + 1 < line.size();
    if (equalsNoCase(verb, "RETR") || equalsNoCase(verb, "TOP") || equalsNoCase(verb, "CAPA"))
        return true;
    return !argument &&
           (equalsNoCase(verb, "LIST") || equalsNoCase(verb, "UIDL") || equalsNoCase(verb, "AUTH"));
}

}  // namespace

void Pop3Answers::fromClient(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            if (command_.size() < longestCommand)
                command_.append(bytes.substr(0, longestCommand - command_.size()));
            return;
        }
        if (command_.empty()) {
            command(bytes.substr(0, end));
        } else {
            command_.append(bytes.substr(0, end));
            command(command_);
            command_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

void Pop3Answers::command(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    owe(multiLine(line));
}

void Pop3Answers::owe(bool multi) {
    owed_.push_back(multi ? 'm' : 's');
}

void Pop3Answers::answered() {
    if (++next_ == owed_.size()) {
        owed_.clear();
        next_ = 0;
    } else if (next_ >= 64 && 2 * next_ >= owed_.size()) {
        // A long pipeline: what has been answered goes, so the string stays bounded.
        owed_.erase(0, next_);
        next_ = 0;
    }
}

void Pop3Answers::fromServer(std::string_view bytes) {
    while (!bytes.empty()) {
        if (reading_ == Reading::lines && lineStart_.empty() && !skipToADotLine(bytes)) return;
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end);
        if (lineStart_.size() < lineStartKept)
            lineStart_.append(piece.substr(0, lineStartKept - lineStart_.size()));
        if (end == std::string_view::npos) {
            atLineStart_ = false;
            return;
        }
        answerLine(lineStart_);
        lineStart_.clear();
        atLineStart_ = true;
        bytes.remove_prefix(end + 1);
    }
}

bool Pop3Answers::skipToADotLine(std::string_view& bytes) {
    // Inside a multi-line answer (a message, mostly) only a line that begins with a dot can
    // end it, and dots are rare: memchr skips to each instead of taking every line.
    const char* data = bytes.data();
    for (std::size_t from = 0; from < bytes.size();) {
        const void* found = std::memchr(data + from, '.', bytes.size() - from);
        if (!found) break;
        const auto dot = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (dot == 0 || data[dot - 1] == '\n') {
            bytes.remove_prefix(dot);
            return true;
        }
        from = dot + 1;
    }
    // No line here begins with a dot; only where the last one stands matters.
    const auto lastEnd = bytes.rfind('\n');
    const auto rest = lastEnd == std::string_view::npos ? bytes : bytes.substr(lastEnd + 1);
    lineStart_.assign(rest.substr(0, lineStartKept));
    atLineStart_ = rest.empty();
    return false;
}

void Pop3Answers::answerLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (reading_ == Reading::lines) {
        // The end of a multi-line answer; ".." and the like are a stuffed line of it.
        if (line == ".") {
            reading_ = Reading::status;
            if (!nothingOwed()) answered();
        }
        return;
    }
    if (nothingOwed()) return;           // nothing was asked: not the client's to wait for
    if (line.starts_with("+ ")) return;  // a prompt of an exchange still under way
    if (owed_[next_] == 'm' && line.starts_with("+OK")) {
        reading_ = Reading::lines;
        return;
    }
    answered();
}

}  // namespace postwick::relay
