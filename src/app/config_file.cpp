#include "config_file.h"

namespace postwick::app {
namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<ConfigLine> configLines(std::istream& in) {
    std::vector<ConfigLine> lines;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (number == 1 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        const auto line = trimmed(text);
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            lines.push_back({number, line, std::nullopt});
        } else {
            lines.push_back(
                {number, trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))});
        }
    }
    return lines;
}

}  // namespace postwick::app
