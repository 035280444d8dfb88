// The window's icon in the notification area: a tooltip with the live status, and a menu
// that shows or hides the window and quits. Its clicks and the menu's choices come to the
// owner window as messages.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

namespace postwick::app {

class TrayIcon {
  public:
    // A click on the icon: lParam is the mouse message (WM_LBUTTONUP, WM_RBUTTONUP...).
    static constexpr UINT callbackMessage = WM_APP + 1;
    // The menu's choices, as WM_COMMAND.
    enum Command : UINT { showHideCommand = 201, quitCommand };

    TrayIcon(HWND owner, HICON icon, const std::string& tip);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void setTip(const std::string& tip);
    const std::string& tip() const { return tip_; }
    // What the shell shows of it: no more than its 127 characters.
    std::wstring shownTip() const;
    // Whether the shell took the icon; a shell that starts later is offered it again.
    bool inTray() const { return added_; }

    // The menu as the window stands: Show or Hide, a separator, Quit. The caller destroys it.
    HMENU makeMenu(bool windowShown) const;
    // At the mouse; the choice comes to the owner as a WM_COMMAND.
    void popUpMenu(bool windowShown);

    // The message a shell that (re)starts sends every window: the icon is to be added again.
    static UINT shellStartedMessage();
    void addAgain();

  private:
    NOTIFYICONDATAW data() const;

    HWND owner_;
    HICON icon_;
    std::string tip_;
    bool added_ = false;
};

}  // namespace postwick::app
