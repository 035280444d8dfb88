#include "wide_text.h"

#include <windows.h>

namespace postwick::app {

std::wstring wideText(const std::string& text) {
    std::string lines;
    lines.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    if (lines.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), wide.data(),
                        size);
    return wide;
}

}  // namespace postwick::app
