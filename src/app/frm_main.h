// The main window: a small fixed-size window that starts minimised, shows the status
// line, the other ports, what a user can mend, the live status, and offers a Close
// button. Every request to close it asks first. Where the desktop has a tray, an icon
// there shows the same, and its menu shows or hides the window and quits.
#pragma once

#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>

#include "live_status.h"
#include "window_layout.h"

class QAction;
class QLabel;
class QPushButton;

namespace postwick::app {

class frmMain final : public QWidget {
  public:
    // The smallest the window gets; it grows to what its texts need at the font it is
    // given, and is then fixed.
    static constexpr int clientWidth = WindowLayout::clientWidth;
    static constexpr int clientHeight = WindowLayout::clientHeight;

    // `endProgram` is what a Yes to the shutdown question does: end at once.
    frmMain(const QString& status, std::function<void()> endProgram,
            bool withTray = QSystemTrayIcon::isSystemTrayAvailable());

    // The live status in the labels and the tray icon's tooltip.
    void showLive(const LiveStatus& live);
    // The status line as the ports stand now (a port in use may open later); the tooltip
    // follows at the next showLive().
    void showStatus(const QString& status);

    QLabel* lblStatus;
    QPushButton* cmdClose;
    QLabel* lblPorts;     // hidden while there is no other port
    QLabel* lblProblems;  // hidden while there is nothing to mend
    QLabel* lblLive;
    QLabel* Label1;

    QSystemTrayIcon* trayIcon() const { return tray_; }

    static const QString& shutdownQuestion();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // Places the controls and fixes the window's size from what the texts need.
    void arrange();
    void bringBack();
    // Shown, not hidden nor minimised: what the tray's Show/Hide turns.
    bool shownNow() const;
    void showOrHide();
    void makeTrayMenu();

    std::function<void()> endProgram_;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* showHide_ = nullptr;
    QString status_;
};

}  // namespace postwick::app
