#include "line_reader.h"

#include <algorithm>

namespace postwick::relay {

std::optional<std::string> LineReader::nextLine() {
    if (overlong_) return std::nullopt;
    const auto end = buffer_.find('\n', consumed_);
    const std::size_t length = (end == std::string::npos ? buffer_.size() : end + 1) - consumed_;
    if (length > maxLine_) {
        overlong_ = true;
        return std::nullopt;
    }
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(consumed_, end + 1 - consumed_);
    consumed_ = end + 1;
    // Compact once the consumed part dominates, so a long pipelined read stays linear.
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > 4096 && consumed_ * 2 > buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    return line;
}

std::string LineReader::takeRest() {
    std::string rest = buffer_.substr(consumed_);
    buffer_.clear();
    consumed_ = 0;
    return rest;
}

std::string_view withoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

}  // namespace postwick::relay
