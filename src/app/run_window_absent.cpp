#include "run_modes.h"

namespace postwick::app {

bool windowAvailable() {
    return false;
}

std::string whyNoWindow() {
    return "this build of Postwick has no window";
}

int runWindow(int, char**, Core& core, const std::string& status) {
    return runHeadless(core, status);
}

}  // namespace postwick::app
