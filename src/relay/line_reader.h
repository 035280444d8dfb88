// Cuts a byte stream into lines before a conversation is identified, whatever the
// reads look like: a line split over several reads is one line, and a read that holds
// several lines yields them one by one, with nothing lost after the first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace postwick::relay {

class LineReader {
  public:
    // A line (its end included) may hold at most maxLine bytes.
    explicit LineReader(std::size_t maxLine) : maxLine_(maxLine) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }

    // The next complete line, its LF (and the CR before it, if any) included; nullopt
    // while none is complete, or once a line has proved longer than the bound.
    std::optional<std::string> nextLine();

    // True once nextLine() met a line, complete or not, longer than the bound.
    bool overlong() const { return overlong_; }

    // Everything buffered and not yet taken as a line, leaving the reader empty.
    std::string takeRest();

    bool empty() const { return buffer_.size() == consumed_; }

    // The bytes buffered and not yet taken as a line, left in place: after nextLine()
    // has returned nullopt, the start of a line that is not complete yet.
    std::string_view pending() const { return std::string_view(buffer_).substr(consumed_); }

  private:
    std::size_t maxLine_;
    std::string buffer_;
    std::size_t consumed_ = 0;  // bytes of buffer_ already handed out
    bool overlong_ = false;
};

// The line without its line end (LF, or CR LF).
std::string_view withoutLineEnd(std::string_view line);

// ASCII-only case-insensitive test that `text` begins with `prefix`.
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// ASCII-only case-insensitive equality: how protocol keywords compare.
inline bool equalsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() && startsWithNoCase(text, word);
}

}  // namespace postwick::relay
