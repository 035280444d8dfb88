// What the window and its tray icon say, whichever desktop draws them: the Qt window on
// Linux and the Win32 one on Windows show these very strings.
#pragma once

#include <string>

#include "live_status.h"

namespace postwick::app {

struct WindowWords {
    static constexpr const char* title = "Postwick";
    static constexpr const char* close = "Close";
    static constexpr const char* show = "Show";
    static constexpr const char* hide = "Hide";
    static constexpr const char* quit = "Quit";
};

// Asked before every way of closing the window or quitting from the tray.
const std::string& shutdownQuestion();
// The line at the window's foot.
const std::string& creditLine();

// One line a problem, each as a sentence; empty when there is nothing to mend.
std::string problemsText(const LiveStatus& live);
// "Clients: POP3 0, SMTP 2  ·  Line: up, hangs up in 42 s"
std::string liveText(const LiveStatus& live);

// The tray icon's tooltip: the title and the status line before any live status, then
// with the other ports, the clients, the line and the problems, one a line.
std::string trayTip(const std::string& status);
std::string trayTip(const std::string& status, const LiveStatus& live);

}  // namespace postwick::app
