// The window is a module of its own, loaded only here: headless, no Qt is mapped at all.
#include <dlfcn.h>

#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app_path.h"
#include "run_modes.h"
#include "service_manager.h"
#include "window_host.h"

namespace postwick::app {
namespace {

class CoreHost final : public WindowHost {
  public:
    CoreHost(Core& core, const std::string& status) : core_(core), status_(status) {}

    LiveStatus liveStatus() override { return core_.liveStatus(); }
    void publishLiveStatus(std::function<void(const LiveStatus&)> show) override {
        core_.publishLiveStatus(std::move(show));
    }
    void runCoreOnItsOwnThread() override {
        // Ended with the process, as a Yes ends everything at once.
        std::thread([this, work = asio::make_work_guard(core_.io())] {
            core_.io().run();
        }).detach();
    }
    void notifyReady(const std::string& statusLine) override {
        // The window has room for the one status line; scripts find the further ports here.
        if (!core_.alsoListening().empty()) std::cout << core_.alsoListening() << std::endl;
        notifyServiceManagerReady(statusLine, std::cerr);
    }
    std::string status() override { return core_.status(); }
    void notifyStatus(const std::string& statusLine) override {
        notifyServiceManagerStatus(statusLine);
    }
    int runHeadless() override { return app::runHeadless(core_, status_); }

  private:
    Core& core_;
    const std::string& status_;
};

// Beside the program (a build tree), else where it is installed, PREFIX/lib/postwick for
// PREFIX/bin/postwick.
void* openWindowModule(std::string& why) {
    for (const std::string& place : {appPath(), appPath() + "../lib/postwick/"}) {
        if (void* module = ::dlopen((place + "postwick-window.so").c_str(), RTLD_NOW | RTLD_LOCAL))
            return module;
        if (why.empty()) why = ::dlerror();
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
    auto entry =
        module ? reinterpret_cast<RunWindowEntry>(::dlsym(module, runWindowEntryName)) : nullptr;
    if (!entry) {
        std::cerr << "postwick: the window is not installed (" << (module ? ::dlerror() : why)
                  << "); running without a window\n";
        return runHeadless(core, status);
    }
    CoreHost host(core, status);
    return entry(argc, argv, host, status);
}

}  // namespace postwick::app
