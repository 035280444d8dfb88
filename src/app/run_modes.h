// The two ways the program runs once start-up is done.
#pragma once

#include <string>

#include "core.h"

namespace postwick::app {

// No window: the status on standard output, the core on this thread until SIGINT or
// SIGTERM, which let logged-in clients finish for up to --drain-timeout (a second signal
// ends at once). SIGHUP is ignored. Returns 1 at once when no mail port could be opened.
int runHeadless(Core& core, const std::string& status);

// The window on this thread, the core on a thread of its own.
int runWindow(int argc, char** argv, Core& core, const std::string& status);

// Whether a window can be shown at all: on Linux a display, or a Qt platform chosen
// explicitly; on Windows a window station that is shown (a service's is not).
bool windowAvailable();

// Why there will be no window, for people, when windowAvailable() says there cannot be.
std::string whyNoWindow();

}  // namespace postwick::app
