// The window module: Qt's side of the program, loaded only when a window is shown.
#include <QApplication>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "frm_main.h"
#include "window_host.h"

namespace postwick::app {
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

int runWindow(int argc, char** argv, WindowHost& host, const std::string& status) {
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
        return host.runHeadless();
    }
    qInstallMessageHandler(nullptr);
    for (const auto& message : heldQtMessages) std::cerr << message.toStdString() << '\n';
    heldQtMessages.clear();
    application->setQuitOnLastWindowClosed(false);

    frmMain window(QString::fromStdString(status), [] { std::_Exit(0); });
    const LiveStatus first = host.liveStatus();
    window.showLive(first);
    // Published on the core thread, shown on this one.
    host.publishLiveStatus([&window, &host](const LiveStatus& live) {
        const std::string now = host.status();
        host.notifyStatus(statusLine(now, live));
        QMetaObject::invokeMethod(
            &window,
            [&window, live, now] {
                window.showStatus(QString::fromStdString(now));
                window.showLive(live);
            },
            Qt::QueuedConnection);
    });
    host.runCoreOnItsOwnThread();

    window.showMinimized();
    host.notifyReady(statusLine(status, first));
    // The core thread runs on; only a Yes ends the program, and always at once.
    std::_Exit(application->exec());
}

}  // namespace postwick::app

extern "C" __attribute__((visibility("default"))) int postwick_run_window(
    int argc, char** argv, postwick::app::WindowHost& host, const std::string& status) {
    return postwick::app::runWindow(argc, argv, host, status);
}
