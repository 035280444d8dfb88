// The Win32 window under wine: its texts (those of the Linux window), the live status
// from the core thread, the tray's menu, and the shutdown question's answers.
#include "app/windows/main_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/window_layout.h"
#include "app/window_text.h"
#include "app/windows/program_icon.h"
#include "app/windows/run_window.h"

namespace postwick::app {
namespace {

std::wstring textOf(HWND window) {
    wchar_t text[2048] = {};
    SendMessageW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text));
    return text;
}

std::wstring label(const MainWindow& window, int id) {
    return textOf(GetDlgItem(window.handle(), id));
}

bool shown(const MainWindow& window, int id) {
    return (GetWindowLongW(GetDlgItem(window.handle(), id), GWL_STYLE) & WS_VISIBLE) != 0;
}

// Where a minimised window comes back to.
RECT restoredFrame(const MainWindow& window) {
    WINDOWPLACEMENT place{};
    place.length = sizeof place;
    GetWindowPlacement(window.handle(), &place);
    return place.rcNormalPosition;
}

void takeMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Answers the next message box of this thread with `button` once it shows, by clicking
// that button, and remembers what the box asked.
class Answerer {
  public:
    explicit Answerer(int button) : button_(button) {
        current_ = this;
        timer_ = SetTimer(nullptr, 0, 10, &Answerer::tick);
    }
    ~Answerer() {
        KillTimer(nullptr, timer_);
        current_ = nullptr;
    }

    int asked = 0;
    std::wstring title, text;
    int defaultButton = 0;
    HWND owner = nullptr;

  private:
    static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
        if (current_) EnumThreadWindows(GetCurrentThreadId(), &Answerer::found, 0);
    }
    static BOOL CALLBACK found(HWND box, LPARAM) {
        wchar_t type[16] = {};
        GetClassNameW(box, type, std::size(type));
        if (std::wstring(type) != L"#32770" || !IsWindowVisible(box)) return TRUE;
        Answerer& self = *current_;
        ++self.asked;
        self.title = textOf(box);
        self.text = textOf(GetDlgItem(box, 0xFFFF));  // a message box's text
        for (const int id : {IDYES, IDNO})
            if ((GetWindowLongW(GetDlgItem(box, id), GWL_STYLE) & 0x0f) == BS_DEFPUSHBUTTON)
                self.defaultButton = id;
        self.owner = GetWindow(box, GW_OWNER);
        SendMessageW(GetDlgItem(box, self.button_), BM_CLICK, 0, 0);
        return FALSE;
    }

    static inline Answerer* current_ = nullptr;
    int button_;
    UINT_PTR timer_;
};

const std::wstring question =
    L"When you close this application, you will not be able to receive or send e-mails in "
    L"your private network.\r\nDo you really want to close Postwick?";

// The core as the window sees it: a live status, and the publishing done on a thread of
// its own as the core's is.
class FakeHost final : public WindowHost {
  public:
    LiveStatus first;
    std::function<void(const LiveStatus&)> publish;
    bool coreStarted = false;
    std::string ready;
    std::vector<std::string> statuses;
    std::thread::id statusThread;

    LiveStatus liveStatus() override { return first; }
    void publishLiveStatus(std::function<void(const LiveStatus&)> show) override {
        publish = std::move(show);
    }
    void runCoreOnItsOwnThread() override { coreStarted = true; }
    void notifyReady(const std::string& statusLine) override { ready = statusLine; }
    void notifyStatus(const std::string& statusLine) override {
        statuses.push_back(statusLine);
        statusThread = std::this_thread::get_id();
    }
    int runHeadless() override { return 0; }

    // As the core thread does.
    void publishFromTheCore(const LiveStatus& live) {
        std::thread([this, live] { publish(live); }).join();
    }
};

LiveStatus aBusyDay() {
    LiveStatus live;
    live.status = "Status: ERROR - port 110 in use";
    live.further = {{"imap", 143, ""}, {"smtps", 465, "the port is in use by another program"}};
    live.clients = {{"POP3", 0}, {"SMTP", 2}};
    live.dialUp = true;
    live.line = dialup::LineState::up;
    live.entry = "isp";
    live.hangsUpIn = 42;
    live.problems = {"port 110 is in use by another program"};
    return live;
}

TEST(Win32Window, startsMinimisedWithTheLinuxWindowsTexts) {
    FakeHost host;
    host.first = aBusyDay();
    MainWindow window(
        "Status: ERROR - port 110 in use", [] {}, true);
    ASSERT_NE(window.handle(), nullptr) << "no window: " << GetLastError();
    startWindow(window, host);
    takeMessages();

    EXPECT_EQ(textOf(window.handle()), L"Postwick");
    EXPECT_TRUE(IsIconic(window.handle()));
    EXPECT_TRUE(host.coreStarted);
    EXPECT_EQ(host.ready, statusLine(host.first.status, host.first));
    EXPECT_EQ(label(window, MainWindow::statusLabel), L"Status: ERROR - port 110 in use");
    EXPECT_EQ(label(window, MainWindow::closeButton), L"Close");
    const std::wstring ports = label(window, MainWindow::portsLabel);
    EXPECT_NE(ports.find(L"imap 143"), std::wstring::npos) << ports;
    EXPECT_NE(ports.find(L"smtps 465"), std::wstring::npos) << ports;
    EXPECT_EQ(label(window, MainWindow::problemsLabel), L"Port 110 is in use by another program");
    EXPECT_EQ(label(window, MainWindow::liveLabel),
              L"Clients: POP3 0, SMTP 2  \u00b7  Line: up, hangs up in 42 s");
    EXPECT_EQ(label(window, MainWindow::creditLabel),
              L"Postwick relays your network's mail to its servers.");
    for (const int id : {MainWindow::portsLabel, MainWindow::problemsLabel, MainWindow::liveLabel})
        EXPECT_TRUE(shown(window, id)) << id;

    ASSERT_NE(window.trayIcon(), nullptr);
    EXPECT_EQ(window.trayIcon()->tip(), trayTip(host.first.status, host.first));
    EXPECT_EQ(window.trayIcon()->shownTip().substr(0, 41),
              L"Postwick\nStatus: ERROR - port 110 in use\n");

    // The program's own icon, from its resources, on the window.
    EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(programIconId), IMAGE_ICON, 32,
                         32, 0),
              nullptr);
    EXPECT_NE(reinterpret_cast<HICON>(GetClassLongPtrW(window.handle(), GCLP_HICON)),
              LoadIconW(nullptr, IDI_APPLICATION));
}

// Every label shown lies inside the window, as high as its text needs at its width, clear
// of the button and of the others: with the first texts and with the longest.
TEST(Win32Window, noLabelIsClippedOrOverlaps) {
    LiveStatus busy = aBusyDay();
    busy.entry = "provider-with-a-rather-long-phonebook-entry-name";
    busy.line = dialup::LineState::dialling;
    busy.further.push_back({"submission", 65530, "the port is in use by another program"});
    busy.further.push_back({"imaps", 65529, "TLS needs a certificate (--tls-cert)"});
    busy.problems.push_back(
        "the accounts file C:\\ProgramData\\Postwick\\some\\deep\\folder\\accounts.txt is not "
        "there: no account can be found");
    const LiveStatus* cases[] = {nullptr, &busy};
    for (const LiveStatus* live : cases) {
        SCOPED_TRACE(live ? "busy" : "first");
        MainWindow window(
            "Status: ERROR - port 65535/65534 in use", [] {}, false);
        if (live) window.showLive(*live);
        ShowWindow(window.handle(), SW_SHOWNOACTIVATE);
        takeMessages();
        RECT inside{};
        GetClientRect(window.handle(), &inside);
        EXPECT_GE(inside.right, WindowLayout::clientWidth);
        EXPECT_GE(inside.bottom, WindowLayout::clientHeight);

        HDC dc = GetDC(window.handle());
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(window.handle(), WM_GETFONT, 0, 0)));
        std::vector<RECT> taken;
        for (const int id :
             {MainWindow::closeButton, MainWindow::statusLabel, MainWindow::portsLabel,
              MainWindow::problemsLabel, MainWindow::liveLabel, MainWindow::creditLabel}) {
            if (!shown(window, id)) continue;
            HWND control = GetDlgItem(window.handle(), id);
            RECT at{};
            GetWindowRect(control, &at);
            MapWindowPoints(nullptr, window.handle(), reinterpret_cast<POINT*>(&at), 2);
            EXPECT_GE(at.left, 0) << id;
            EXPECT_GE(at.top, 0) << id;
            EXPECT_LE(at.right, inside.right) << id;
            EXPECT_LE(at.bottom, inside.bottom) << id;
            if (id != MainWindow::closeButton) {
                HGDIOBJ old = SelectObject(
                    dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
                const std::wstring text = textOf(control);
                RECT needs{0, 0, at.right - at.left, 0};
                DrawTextW(dc, text.c_str(), -1, &needs,
                          DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
                SelectObject(dc, old);
                EXPECT_LE(needs.right, at.right - at.left) << id;  // no word wider than it
                EXPECT_GE(at.bottom - at.top, needs.bottom) << id;
            }
            for (const RECT& other : taken) {
                RECT both{};
                EXPECT_FALSE(IntersectRect(&both, &at, &other)) << id;
            }
            taken.push_back(at);
        }
        ReleaseDC(window.handle(), dc);
    }
}

TEST(Win32Window, whatTheCoreThreadPublishesShowsOnTheWindowsThread) {
    FakeHost host;
    host.first.status = "Status: ERROR - port 25 in use";
    host.first.clients = {{"POP3", 0}};
    host.first.problems = {"port 25 is in use by another program"};
    MainWindow window(
        "Status: ERROR - port 25 in use", [] {}, true);
    ASSERT_NE(window.handle(), nullptr);
    startWindow(window, host);
    takeMessages();
    ASSERT_TRUE(host.publish);
    const RECT before = restoredFrame(window);

    LiveStatus mended;
    mended.status = "Status: OK (listening on port 110/25)";
    mended.clients = {{"POP3", 1}, {"SMTP", 0}};
    host.publishFromTheCore(mended);
    // Told to the service manager at once, on the core's thread; shown only by the
    // window's own thread.
    ASSERT_EQ(host.statuses.size(), 1u);
    EXPECT_EQ(host.statuses[0], statusLine(mended.status, mended));
    EXPECT_NE(host.statusThread, std::this_thread::get_id());
    EXPECT_EQ(label(window, MainWindow::statusLabel), L"Status: ERROR - port 25 in use");
    takeMessages();

    EXPECT_EQ(label(window, MainWindow::statusLabel), L"Status: OK (listening on port 110/25)");
    EXPECT_EQ(label(window, MainWindow::liveLabel),
              L"Clients: POP3 1, SMTP 0  \u00b7  Line: no dial-up entry");
    EXPECT_FALSE(shown(window, MainWindow::problemsLabel));
    EXPECT_EQ(window.trayIcon()->tip(),
              "Postwick\nStatus: OK (listening on port 110/25)\nClients: POP3 1, SMTP 0\nLine: no "
              "dial-up entry");
    // The line gone, the window comes back smaller.
    const RECT after = restoredFrame(window);
    EXPECT_LT(after.bottom - after.top, before.bottom - before.top);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    ShowWindow(window.handle(), SW_RESTORE);
    RECT shown{};
    GetWindowRect(window.handle(), &shown);
    EXPECT_EQ(shown.bottom - shown.top, after.bottom - after.top);
}

TEST(Win32Window, aTipTooLongForTheShellIsCut) {
    LiveStatus live = aBusyDay();
    live.problems.assign(4, "the server's certificate was refused: certificate has expired");
    MainWindow window(
        "Status: OK (listening on port 110/25)", [] {}, true);
    window.showLive(live);
    const std::wstring tip = window.trayIcon()->shownTip();
    EXPECT_EQ(tip.size(), 127u);
    EXPECT_EQ(tip.back(), L'\u2026');
    EXPECT_EQ(tip.find(L'\r'), std::wstring::npos);
    EXPECT_EQ(tip.substr(0, 41), L"Postwick\nStatus: ERROR - port 110 in use\n");
}

// The tray's menu: Show or Hide as the window stands, and Quit, which asks as closing
// does; a No leaves the program running and the window as it was.
TEST(Win32Window, theTrayMenuShowsHidesAndQuitsAfterAsking) {
    int ended = 0;
    MainWindow window(
        "Status:", [&] { ++ended; }, true);
    ASSERT_NE(window.handle(), nullptr);
    ShowWindow(window.handle(), SW_SHOW);
    TrayIcon& tray = *window.trayIcon();
    auto menuTexts = [&] {
        HMENU menu = tray.makeMenu(window.shownNow());
        std::vector<std::wstring> texts;
        for (int item = 0; item < GetMenuItemCount(menu); ++item) {
            wchar_t text[32] = {};
            GetMenuStringW(menu, item, text, std::size(text), MF_BYPOSITION);
            texts.push_back(GetMenuState(menu, item, MF_BYPOSITION) & MF_SEPARATOR ? L"-" : text);
        }
        DestroyMenu(menu);
        return texts;
    };
    auto choose = [&](UINT command) {
        SendMessageW(window.handle(), WM_COMMAND, command, 0);
        takeMessages();
    };
    EXPECT_EQ(menuTexts(), (std::vector<std::wstring>{L"Hide", L"-", L"Quit"}));
    choose(TrayIcon::showHideCommand);
    EXPECT_FALSE(IsWindowVisible(window.handle()));
    EXPECT_EQ(menuTexts().front(), L"Show");
    choose(TrayIcon::showHideCommand);
    EXPECT_TRUE(IsWindowVisible(window.handle()));
    ShowWindow(window.handle(), SW_MINIMIZE);
    EXPECT_EQ(menuTexts().front(), L"Show");
    choose(TrayIcon::showHideCommand);
    EXPECT_FALSE(IsIconic(window.handle()));
    EXPECT_TRUE(IsWindowVisible(window.handle()));
    // A click on the icon turns it as the menu's Show/Hide does.
    SendMessageW(window.handle(), TrayIcon::callbackMessage, 0, WM_LBUTTONUP);
    EXPECT_FALSE(IsWindowVisible(window.handle()));
    SendMessageW(window.handle(), TrayIcon::callbackMessage, 0, WM_LBUTTONUP);
    EXPECT_TRUE(IsWindowVisible(window.handle()));

    ShowWindow(window.handle(), SW_HIDE);
    {
        Answerer no(IDNO);
        choose(TrayIcon::quitCommand);
        EXPECT_EQ(no.asked, 1);
        EXPECT_EQ(no.text, question);
        EXPECT_EQ(ended, 0);
        EXPECT_FALSE(IsWindowVisible(window.handle()));
    }
    {
        Answerer yes(IDYES);
        choose(TrayIcon::quitCommand);
        EXPECT_EQ(yes.asked, 1);
        EXPECT_EQ(yes.text, question);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(window.trayIcon(), nullptr);  // out of the tray before the end
    }
}

// The Close button, the close box and the system menu, and the window system's request:
// each asks, Yes (the default) ends the program, No leaves the window open.
TEST(Win32Window, everyWayOfClosingAsksAndOnlyYesEnds) {
    int ended = 0;
    MainWindow window(
        "Status:", [&] { ++ended; }, true);
    ASSERT_NE(window.handle(), nullptr);
    ShowWindow(window.handle(), SW_SHOW);
    const struct {
        const char* name;
        std::function<void()> close;
    } ways[] = {
        {"Close button",
         [&] {
             SendMessageW(GetDlgItem(window.handle(), MainWindow::closeButton), BM_CLICK, 0, 0);
         }},
        {"close box", [&] { SendMessageW(window.handle(), WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"WM_CLOSE", [&] { SendMessageW(window.handle(), WM_CLOSE, 0, 0); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const int before = ended;
        {
            Answerer no(IDNO);
            way.close();
            takeMessages();
            EXPECT_EQ(no.asked, 1);
            EXPECT_EQ(no.title, L"Postwick");
            EXPECT_EQ(no.text, question);
            EXPECT_EQ(no.defaultButton, IDYES);
            EXPECT_EQ(no.owner, window.handle());
        }
        EXPECT_EQ(ended, before);
        EXPECT_TRUE(IsWindow(window.handle()));
        EXPECT_TRUE(IsWindowVisible(window.handle()));
        {
            Answerer yes(IDYES);
            way.close();
            takeMessages();
            EXPECT_EQ(yes.asked, 1);
        }
        EXPECT_EQ(ended, before + 1);
    }
}

}  // namespace
}  // namespace postwick::app
