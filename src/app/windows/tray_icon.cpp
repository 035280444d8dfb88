#include "tray_icon.h"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>

#include "app/window_text.h"
#include "wide_text.h"

namespace postwick::app {
namespace {

constexpr UINT iconId = 1;

}  // namespace

TrayIcon::TrayIcon(HWND owner, HICON icon, const std::string& tip)
    : owner_(owner), icon_(icon), tip_(tip) {
    addAgain();
}

TrayIcon::~TrayIcon() {
    if (!added_) return;
    NOTIFYICONDATAW icon = data();
    Shell_NotifyIconW(NIM_DELETE, &icon);
}

NOTIFYICONDATAW TrayIcon::data() const {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = owner_;
    icon.uID = iconId;
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = callbackMessage;
    icon.hIcon = icon_;
    const std::wstring tip = shownTip();
    std::wcsncpy(icon.szTip, tip.c_str(), std::size(icon.szTip) - 1);
    return icon;
}

std::wstring TrayIcon::shownTip() const {
    std::wstring tip = wideText(tip_);
    // A tooltip breaks its lines at '\n' alone.
    tip.erase(std::remove(tip.begin(), tip.end(), L'\r'), tip.end());
    constexpr std::size_t room = std::size(NOTIFYICONDATAW{}.szTip) - 1;
    if (tip.size() > room) tip = tip.substr(0, room - 1) + L'\u2026';
    return tip;
}

void TrayIcon::setTip(const std::string& tip) {
    if (tip == tip_) return;
    tip_ = tip;
    if (!added_) return;
    NOTIFYICONDATAW icon = data();
    Shell_NotifyIconW(NIM_MODIFY, &icon);
}

void TrayIcon::addAgain() {
    NOTIFYICONDATAW icon = data();
    added_ = Shell_NotifyIconW(NIM_ADD, &icon) || Shell_NotifyIconW(NIM_MODIFY, &icon);
}

UINT TrayIcon::shellStartedMessage() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

HMENU TrayIcon::makeMenu(bool windowShown) const {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, showHideCommand,
                wideText(windowShown ? WindowWords::hide : WindowWords::show).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, quitCommand, wideText(WindowWords::quit).c_str());
    return menu;
}

void TrayIcon::popUpMenu(bool windowShown) {
    HMENU menu = makeMenu(windowShown);
    POINT at{};
    GetCursorPos(&at);
    // Without the owner in front, the menu would not close when clicked beside.
    SetForegroundWindow(owner_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, owner_, nullptr);
    PostMessageW(owner_, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

}  // namespace postwick::app
