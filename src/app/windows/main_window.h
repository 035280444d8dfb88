// The main window on Windows, with the Win32 API: what the Qt window is on Linux, with the
// same texts. A small fixed-size window that starts minimised, shows the status line, the
// other ports, what a user can mend, the live status, and offers a Close button; every
// request to close it asks first. An icon in the notification area shows the same, and its
// menu shows or hides the window and quits.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "app/live_status.h"
#include "tray_icon.h"

namespace postwick::app {

class MainWindow {
  public:
    // The controls, by their ids.
    enum Control : int {
        statusLabel = 101,
        closeButton,
        portsLabel,     // hidden while there is no other port
        problemsLabel,  // hidden while there is nothing to mend
        liveLabel,      // hidden until the first live status
        creditLabel,
    };
    static constexpr const wchar_t* className = L"PostwickMainWindow";
    // A live status posted from any thread: lParam is a LiveStatus* the window deletes.
    static constexpr UINT liveMessage = WM_APP + 2;

    // `endProgram` is what a Yes to the shutdown question does: end at once. With no
    // window (no desktop to make it on), handle() is null.
    MainWindow(const std::string& status, std::function<void()> endProgram, bool withTray = true);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    HWND handle() const { return window_; }
    TrayIcon* trayIcon() { return tray_.get(); }

    // The live status in the labels and the tray icon's tooltip, on the window's thread.
    void showLive(const LiveStatus& live);
    // The same from any thread: shown when the window's thread next takes its messages.
    void postLive(const LiveStatus& live);
    // The status line as the ports stand now; the tooltip follows at the next showLive().
    void showStatus(const std::string& status);

    // Shown, not hidden nor minimised: what the tray's Show/Hide turns.
    bool shownNow() const;
    void showOrHide();

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    HWND makeControl(const wchar_t* type, Control id, DWORD style);
    void setText(Control id, const std::string& text);
    // Places the controls and fixes the window's size from what the texts need.
    void arrange();
    void askToClose();
    void bringBack();

    std::function<void()> endProgram_;
    std::string status_;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    std::unique_ptr<TrayIcon> tray_;
};

}  // namespace postwick::app
