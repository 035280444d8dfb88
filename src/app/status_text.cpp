#include "status_text.h"

#include "log/peer_text.h"

namespace postwick::app {

std::string statusText(const std::vector<StatusPort>& ports) {
    std::vector<std::string> names;
    std::string on, down;
    for (const auto& port : ports) {
        names.push_back(port.protocol);
        if (!port.port) continue;  // a port switched off leaves the others alone in the line
        const auto number = std::to_string(*port.port);
        on += (on.empty() ? "" : "/") + number;
        if (!port.listening) down += (down.empty() ? "" : "/") + number;
    }
    if (on.empty()) return "Status: OK (" + listed(names) + " ports off)";
    if (down.empty()) return "Status: OK (listening on port " + on + ")";
    return "Status: ERROR - port " + down + " in use";
}

std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

std::string alsoListeningText(const std::vector<FurtherListener>& listeners) {
    if (listeners.empty()) return {};
    std::string text = "Also listening: ";
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const auto& listener = listeners[i];
        if (i > 0) text += ", ";
        text += listener.name + " " + std::to_string(listener.port);
        if (!listener.problem.empty())
            text += " (not open: " + log::oneLine(listener.problem) + ")";
    }
    return text;
}

std::string otherPortsText(const std::vector<FurtherListener>& listeners) {
    std::string open, closed;
    for (const auto& listener : listeners) {
        auto& list = listener.problem.empty() ? open : closed;
        list += (list.empty() ? "" : ", ") + listener.name + " " + std::to_string(listener.port);
    }
    std::string text;
    if (!open.empty()) text = "Also listening: " + open + ".";
    if (!closed.empty()) text += (text.empty() ? "" : "\n") + ("Not open: " + closed + ".");
    return text;
}

}  // namespace postwick::app
