// On Windows the window is part of the program: Win32 is there whether or not it is shown.

#include <windows.h>

#include "app/core_host.h"
#include "app/run_modes.h"
#include "run_window.h"

namespace postwick::app {

bool windowAvailable() {
    // A service's window station is not shown on any desktop.
    USEROBJECTFLAGS flags{};
    HWINSTA station = GetProcessWindowStation();
    if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
        return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

std::string whyNoWindow() {
    return "this session has no desktop to show a window on";
}

int runWindow(int, char**, Core& core, const std::string& status) {
    CoreHost host(core, status);
    return runWin32Window(host, status);
}

}  // namespace postwick::app
