// The Win32 window's side of the seam: what the Qt module's entry point is on Linux.
#pragma once

#include <string>

#include "app/window_host.h"
#include "main_window.h"

namespace postwick::app {

// The window with the live status as it stands and each change the core thread
// publishes after, the core started, the window minimised, and the service manager told.
void startWindow(MainWindow& window, WindowHost& host);

// The window on this thread until a Yes ends the program; without a desktop to make it
// on, the relay as without one.
int runWin32Window(WindowHost& host, const std::string& status);

}  // namespace postwick::app
