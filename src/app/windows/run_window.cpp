#include "run_window.h"

#include <cstdlib>
#include <iostream>

#include "app/live_status.h"

namespace postwick::app {
namespace {

// Started from the Start menu, the program's console is its own and would stand open beside
// the minimised window; a console it shares with a shell is left to the shell.
void leaveOwnConsole() {
    DWORD processes[2];
    if (GetConsoleWindow() && GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

}  // namespace

void startWindow(MainWindow& window, WindowHost& host) {
    const LiveStatus first = host.liveStatus();
    window.showLive(first);
    // Published on the core thread, shown on this one.
    host.publishLiveStatus([&window, &host](const LiveStatus& live) {
        host.notifyStatus(statusLine(live.status, live));
        window.postLive(live);
    });
    host.runCoreOnItsOwnThread();
    ShowWindow(window.handle(), SW_SHOWMINNOACTIVE);
    host.notifyReady(statusLine(first.status, first));
}

int runWin32Window(WindowHost& host, const std::string& status) {
    MainWindow window(status, [] { std::_Exit(0); });
    if (!window.handle()) {
        std::cerr << "postwick: no window can be made here (error " << GetLastError()
                  << "); running without a window\n";
        return host.runHeadless();
    }
    startWindow(window, host);
    leaveOwnConsole();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Tab and Enter as in a dialog.
        if (IsDialogMessageW(window.handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The core thread runs on; only a Yes ends the program, and always at once.
    std::_Exit(0);
}

}  // namespace postwick::app
