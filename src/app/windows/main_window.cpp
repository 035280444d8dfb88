#include "main_window.h"

#include <algorithm>
#include <memory>

#include "app/window_layout.h"
#include "app/window_text.h"
#include "program_icon.h"
#include "wide_text.h"

namespace postwick::app {
namespace {

using L = WindowLayout;

constexpr DWORD windowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// No dialog frame: that would take the icon off the title bar.
constexpr DWORD windowExStyle = 0;
// File names may hold '&', which would underline the next letter.
constexpr DWORD labelStyle = SS_LEFT | SS_NOPREFIX;
constexpr UINT measuring = DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS;

HICON programIcon(int size) {
    auto* icon =
        static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(programIconId),
                                      IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

void registerClass() {
    static const bool registered = [] {
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = DefWindowProcW;  // replaced once the window knows its object
        type.hInstance = GetModuleHandleW(nullptr);
        type.hIcon = programIcon(GetSystemMetrics(SM_CXICON));
        type.hIconSm = programIcon(GetSystemMetrics(SM_CXSMICON));
        type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        type.lpszClassName = MainWindow::className;
        return RegisterClassExW(&type) != 0;
    }();
    (void)registered;
}

HFONT messageFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        return CreateFontIndirectW(&metrics.lfMessageFont);
    return nullptr;
}

std::wstring textOf(HWND control) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Measures text as the labels draw it, in the window's font.
class Measure {
  public:
    Measure(HWND window, HFONT font) : window_(window), dc_(GetDC(window)) {
        if (font) old_ = SelectObject(dc_, font);
    }
    ~Measure() {
        if (old_) SelectObject(dc_, old_);
        ReleaseDC(window_, dc_);
    }

    int width(const std::wstring& text) const {
        RECT room{0, 0, 0, 0};
        DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &room,
                  measuring & ~DT_WORDBREAK);
        return room.right;
    }
    // The widest piece of a text that wrapping cannot break.
    int widestPiece(const std::wstring& text) const {
        int widest = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find_first_of(L" \t\r\n", start), text.size());
            if (end > start) widest = std::max(widest, width(text.substr(start, end - start)));
            start = end + 1;
        }
        return widest;
    }
    int height(const std::wstring& text, int width) const {
        RECT room{0, 0, width, 0};
        DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &room, measuring);
        return room.bottom;
    }

  private:
    HWND window_;
    HDC dc_;
    HGDIOBJ old_ = nullptr;
};

}  // namespace

MainWindow::MainWindow(const std::string& status, std::function<void()> endProgram, bool withTray)
    : endProgram_(std::move(endProgram)), status_(status) {
    registerClass();
    RECT frame{0, 0, L::clientWidth, L::clientHeight};
    AdjustWindowRectEx(&frame, windowStyle, FALSE, windowExStyle);
    window_ = CreateWindowExW(windowExStyle, className, wideText(WindowWords::title).c_str(),
                              windowStyle, CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                              frame.bottom - frame.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
    if (!window_) return;
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MainWindow::procedure));
    font_ = messageFont();

    makeControl(L"STATIC", statusLabel, labelStyle | WS_VISIBLE);
    HWND close = makeControl(L"BUTTON", closeButton, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE);
    makeControl(L"STATIC", portsLabel, labelStyle);
    makeControl(L"STATIC", problemsLabel, labelStyle);
    makeControl(L"STATIC", liveLabel, labelStyle);
    makeControl(L"STATIC", creditLabel, labelStyle | WS_VISIBLE);
    setText(statusLabel, status);
    setText(closeButton, WindowWords::close);
    setText(creditLabel, creditLine());
    SetFocus(close);

    if (withTray)
        tray_ = std::make_unique<TrayIcon>(window_, programIcon(GetSystemMetrics(SM_CXSMICON)),
                                           trayTip(status));
    arrange();
}

MainWindow::~MainWindow() {
    tray_.reset();
    if (window_) DestroyWindow(window_);
    if (font_) DeleteObject(font_);
}

HWND MainWindow::makeControl(const wchar_t* type, Control id, DWORD style) {
    HWND control = CreateWindowExW(0, type, L"", style | WS_CHILD, 0, 0, 0, 0, window_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    if (font_) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return control;
}

void MainWindow::setText(Control id, const std::string& text) {
    SetWindowTextW(GetDlgItem(window_, id), wideText(text).c_str());
}

void MainWindow::showLive(const LiveStatus& live) {
    if (!live.status.empty()) showStatus(live.status);
    const std::string ports = otherPortsText(live.further);
    setText(portsLabel, ports);
    ShowWindow(GetDlgItem(window_, portsLabel), ports.empty() ? SW_HIDE : SW_SHOWNA);
    const std::string problems = problemsText(live);
    setText(problemsLabel, problems);
    ShowWindow(GetDlgItem(window_, problemsLabel), problems.empty() ? SW_HIDE : SW_SHOWNA);
    setText(liveLabel, liveText(live));
    ShowWindow(GetDlgItem(window_, liveLabel), SW_SHOWNA);
    if (tray_) tray_->setTip(trayTip(status_, live));
    arrange();
}

void MainWindow::postLive(const LiveStatus& live) {
    auto posted = std::make_unique<LiveStatus>(live);
    if (PostMessageW(window_, liveMessage, 0, reinterpret_cast<LPARAM>(posted.get())))
        posted.release();
}

void MainWindow::showStatus(const std::string& status) {
    if (status == status_) return;
    status_ = status;
    setText(statusLabel, status);
    arrange();
}

void MainWindow::arrange() {
    const Measure measure(window_, font_);
    auto text = [this](Control id) { return textOf(GetDlgItem(window_, id)); };
    auto shown = [this](Control id) {
        return (GetWindowLongW(GetDlgItem(window_, id), GWL_STYLE) & WS_VISIBLE) != 0;
    };
    // Wide enough for the credit line on one line, and for what no wrapping can break.
    int width = std::max(
        {L::clientWidth, measure.width(text(creditLabel)) + 2 * L::margin,
         measure.widestPiece(text(statusLabel)) + 2 * L::margin + L::gap + L::buttonWidth});
    for (const Control label : {portsLabel, problemsLabel, liveLabel})
        if (shown(label)) width = std::max(width, measure.widestPiece(text(label)) + 2 * L::margin);
    const int inner = width - 2 * L::margin;
    const int statusWidth = inner - L::gap - L::buttonWidth;

    const int statusHeight = measure.height(text(statusLabel), statusWidth);
    MoveWindow(GetDlgItem(window_, statusLabel), L::margin, L::margin, statusWidth, statusHeight,
               TRUE);
    MoveWindow(GetDlgItem(window_, closeButton), width - L::margin - L::buttonWidth, L::margin,
               L::buttonWidth, L::buttonHeight, TRUE);
    int top = L::margin + std::max(statusHeight, L::buttonHeight) + L::gap;
    for (const Control label : {portsLabel, problemsLabel, liveLabel, creditLabel}) {
        if (!shown(label)) continue;
        const int height = measure.height(text(label), inner);
        MoveWindow(GetDlgItem(window_, label), L::margin, top, inner, height, TRUE);
        top += height + L::gap;
    }

    RECT frame{0, 0, width, std::max(L::clientHeight, top - L::gap + L::margin)};
    AdjustWindowRectEx(&frame, windowStyle, FALSE, windowExStyle);
    const int frameWidth = frame.right - frame.left;
    const int frameHeight = frame.bottom - frame.top;
    if (IsIconic(window_)) {
        // A minimised window keeps the size it comes back with apart.
        WINDOWPLACEMENT place{};
        place.length = sizeof place;
        GetWindowPlacement(window_, &place);
        place.rcNormalPosition.right = place.rcNormalPosition.left + frameWidth;
        place.rcNormalPosition.bottom = place.rcNormalPosition.top + frameHeight;
        place.showCmd = IsWindowVisible(window_) ? SW_SHOWMINNOACTIVE : SW_HIDE;
        SetWindowPlacement(window_, &place);
    } else {
        SetWindowPos(window_, nullptr, 0, 0, frameWidth, frameHeight,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

bool MainWindow::shownNow() const {
    return IsWindowVisible(window_) && !IsIconic(window_);
}

void MainWindow::showOrHide() {
    if (shownNow())
        ShowWindow(window_, SW_HIDE);
    else
        bringBack();
}

void MainWindow::bringBack() {
    ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window_);
}

void MainWindow::askToClose() {
    const int answer = MessageBoxW(window_, wideText(shutdownQuestion()).c_str(),
                                   wideText(WindowWords::title).c_str(),
                                   MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1);
    if (answer != IDYES) return;
    // The end leaves no destructor to run: the icon goes first, not left in the tray.
    tray_.reset();
    endProgram_();
}

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

LRESULT MainWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case closeButton:
                case TrayIcon::quitCommand:
                    // Asked as closing the window is, even while it is hidden.
                    askToClose();
                    return 0;
                case TrayIcon::showHideCommand:
                    showOrHide();
                    return 0;
            }
            break;
        case WM_CLOSE:  // the title bar's close box, the system menu, Alt+F4
            askToClose();
            return 0;
        case liveMessage: {
            const std::unique_ptr<LiveStatus> live(reinterpret_cast<LiveStatus*>(lParam));
            showLive(*live);
            return 0;
        }
        case TrayIcon::callbackMessage:
            if (!tray_) return 0;
            if (LOWORD(lParam) == WM_LBUTTONUP) showOrHide();
            if (LOWORD(lParam) == WM_RBUTTONUP || LOWORD(lParam) == WM_CONTEXTMENU)
                tray_->popUpMenu(shownNow());
            return 0;
        default:
            if (message == TrayIcon::shellStartedMessage() && tray_) {
                tray_->addAgain();
                return 0;
            }
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace postwick::app
