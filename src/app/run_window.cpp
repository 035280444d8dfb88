#include <QApplication>
#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "frm_main.h"
#include "run_modes.h"
#include "service_manager.h"

namespace postwick::app {

bool windowAvailable() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

int runWindow(int argc, char** argv, Core& core, const std::string& status) {
    // A display that cannot be reached (a stale DISPLAY after ssh, say) would make Qt
    // abort; with "offscreen" last in the list Qt falls back to it instead, and then the
    // program runs as it does without a display. A platform the user chose is left alone.
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const bool userChosePlatform = chosen && *chosen;
    if (!userChosePlatform) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM",
               wayland && *wayland ? "wayland;xcb;offscreen" : "xcb;wayland;offscreen", 1);
    }
    // Our options are not Qt's: Qt sees the program's name only.
    int qtArgc = argc > 0 ? 1 : 0;
    auto application = std::make_unique<QApplication>(qtArgc, argv);
    if (!userChosePlatform) unsetenv("QT_QPA_PLATFORM");  // not passed on to pppd
    if (!userChosePlatform && QGuiApplication::platformName() == "offscreen") {
        std::cerr << "postwick: the display cannot be reached; running without a window\n";
        application.reset();
        return runHeadless(core, status);
    }
    application->setQuitOnLastWindowClosed(false);

    auto work = asio::make_work_guard(core.io());
    std::thread coreThread([&core] { core.io().run(); });
    coreThread.detach();  // ended with the process, as a Yes ends everything at once

    // The window shows the status line; scripts find the further listeners here.
    if (!core.alsoListening().empty()) std::cout << core.alsoListening() << std::endl;
    frmMain window(QString::fromStdString(status), [] { std::_Exit(0); });
    window.showMinimized();
    notifyServiceManagerReady(status, std::cerr);
    // The core thread runs on; only a Yes ends the program, and always at once.
    std::_Exit(application->exec());
}

}  // namespace postwick::app
