// The window is a module of its own, loaded only here: headless, no Qt is mapped at all.

#include <cstdlib>
#include <iostream>

#include "app_path.h"
#include "core_host.h"
#include "platform/loadable_module.h"
#include "run_modes.h"

namespace postwick::app {
namespace {

// Beside the program (a build tree), else where it is installed, PREFIX/lib/postwick for
// PREFIX/bin/postwick.
void* openWindowModule(std::string& why) {
    for (const std::string& place : {appPath(), appPath() + "../lib/postwick/"}) {
        std::string failed;
        if (void* module =
                platform::openModule(place + platform::moduleFileName("postwick-window"), failed))
            return module;
        if (why.empty()) why = failed;
    }
    return nullptr;
}

}  // namespace

bool windowAvailable() {
#ifdef POSTWICK_NO_WINDOW
    return false;
#else
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
#endif
}

std::string whyNoWindow() {
#ifdef POSTWICK_NO_WINDOW
    return "this build of Postwick has no window";
#else
    return "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
#endif
}

int runWindow(int argc, char** argv, Core& core, const std::string& status) {
    std::string why;
    void* module = openWindowModule(why);
    auto entry = module ? reinterpret_cast<RunWindowEntry>(
                              platform::moduleSymbol(module, runWindowEntryName, why))
                        : nullptr;
    if (!entry) {
        std::cerr << "postwick: the window is not installed (" << why
                  << "); running without a window\n";
        return runHeadless(core, status);
    }
    CoreHost host(core, status);
    return entry(argc, argv, host, status);
}

}  // namespace postwick::app
