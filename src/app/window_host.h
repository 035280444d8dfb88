// The seam between the program and its window, which lives in a module of its own
// (postwick-window.so) that is loaded only when a window is shown: a headless relay maps
// no Qt and no X library. The module sees the program only through this interface.
#pragma once

#include <functional>
#include <string>

#include "live_status.h"

namespace postwick::app {

class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // The live status as it stands, and from now on each change of it, told on the core
    // thread.
    virtual LiveStatus liveStatus() = 0;
    // The status line as the listeners stand now, on the core thread.
    virtual std::string status() = 0;
    virtual void publishLiveStatus(std::function<void(const LiveStatus&)> show) = 0;
    // The relay itself, on a thread of its own, for the rest of the process's life.
    virtual void runCoreOnItsOwnThread() = 0;
    virtual void notifyReady(const std::string& statusLine) = 0;
    virtual void notifyStatus(const std::string& statusLine) = 0;
    // No window after all (the display cannot be reached): the relay as without one.
    virtual int runHeadless() = 0;
};

// The module's one entry point, looked up by this name.
using RunWindowEntry = int (*)(int argc, char** argv, WindowHost& host, const std::string& status);
inline constexpr const char* runWindowEntryName = "postwick_run_window";

}  // namespace postwick::app
