#include "session_summary.h"

#include <cstdio>

#include "peer_text.h"

namespace postwick::log {
namespace {

std::string word(const std::string& value) {
    if (value.empty()) return "-";
    std::string text;
    for (const char c : peerText(value)) {
        if (c == ' ') {
            text += "\\x20";
        } else if (c == '=') {
            text += "\\x3d";
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace

std::string durationText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    return text;
}

std::string keyValueLine(const SessionSummary& summary) {
    return "session protocol=" + word(summary.protocol) + " account=" + word(summary.account) +
           " server=" + word(summary.server) + " bytes_in=" + std::to_string(summary.bytesIn) +
           " bytes_out=" + std::to_string(summary.bytesOut) +
           " duration=" + durationText(summary.durationSeconds) + " end=" + word(summary.end);
}

}  // namespace postwick::log
