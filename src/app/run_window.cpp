#include <QApplication>
#include <QStringList>
#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <cstring>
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

std::string whyNoWindow() {
    return "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
}

namespace {

// What Qt says while it looks for a display: shown only if a window comes of it, since
// falling back to no window is what its complaints would be about.
QStringList heldQtMessages;

void holdQtMessage(QtMsgType, const QMessageLogContext& context, const QString& text) {
    heldQtMessages << (context.category && std::strcmp(context.category, "default") != 0
                           ? QString::fromUtf8(context.category) + QStringLiteral(": ") + text
                           : text);
}

std::string displayName() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

}  // namespace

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
    qInstallMessageHandler(holdQtMessage);
    auto application = std::make_unique<QApplication>(qtArgc, argv);
    if (!userChosePlatform) unsetenv("QT_QPA_PLATFORM");  // not passed on to pppd
    if (!userChosePlatform && QGuiApplication::platformName() == "offscreen") {
        application.reset();
        heldQtMessages.clear();
        std::cerr << "postwick: the display " << displayName()
                  << " cannot be reached; running without a window\n";
        return runHeadless(core, status);
    }
    qInstallMessageHandler(nullptr);
    for (const auto& message : heldQtMessages) std::cerr << message.toStdString() << '\n';
    heldQtMessages.clear();
    application->setQuitOnLastWindowClosed(false);

    frmMain window(QString::fromStdString(status), [] { std::_Exit(0); });
    const LiveStatus first = core.liveStatus();
    window.showLive(first);
    // Published on the core thread, shown on this one.
    core.publishLiveStatus([&window, status](const LiveStatus& live) {
        notifyServiceManagerStatus(statusLine(status, live));
        QMetaObject::invokeMethod(
            &window, [&window, live] { window.showLive(live); }, Qt::QueuedConnection);
    });

    auto work = asio::make_work_guard(core.io());
    std::thread coreThread([&core] { core.io().run(); });
    coreThread.detach();  // ended with the process, as a Yes ends everything at once

    window.showMinimized();
    notifyServiceManagerReady(statusLine(status, first), std::cerr);
    // The core thread runs on; only a Yes ends the program, and always at once.
    std::_Exit(application->exec());
}

}  // namespace postwick::app
