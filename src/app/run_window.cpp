#include <QApplication>
#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <iostream>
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
    // Our options are not Qt's: Qt sees the program's name only.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    application.setQuitOnLastWindowClosed(false);

    auto work = asio::make_work_guard(core.io());
    std::thread coreThread([&core] { core.io().run(); });
    coreThread.detach();  // ended with the process, as a Yes ends everything at once

    frmMain window(QString::fromStdString(status), [] { std::_Exit(0); });
    window.showMinimized();
    notifyServiceManagerReady(status, std::cerr);
    // The core thread runs on; only a Yes ends the program, and always at once.
    std::_Exit(application.exec());
}

}  // namespace postwick::app
