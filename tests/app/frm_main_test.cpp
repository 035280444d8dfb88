// The window under Qt's offscreen platform: its look, and the shutdown question.
#include "app/frm_main.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <cstdlib>
#include <sstream>

#include "app/core.h"
#include "support/loopback.h"

namespace postwick::app {
namespace {

// Answers the next modal question with `button` as soon as it shows, and remembers it.
class Answerer {
  public:
    // The question runs an event loop of its own, and the call that opened it returns only once it
    // is answered. An Answerer must therefore exist before that call; its timer then fires inside
    // the question's loop.
    explicit Answerer(QMessageBox::StandardButton button) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, button] {
            // The cast gives null while no modal window shows or when it is not a message box. The
            // timer then simply tries again 10 ms later.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            // One Answerer answers one question; a second question needs another Answerer.
            timer_.stop();
            // Everything is copied before the click, because the click ends the question and the
            // box may not outlive it.
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            defaultIsYes = box->defaultButton() == box->button(QMessageBox::Yes);
            box->button(button)->click();
        });
        timer_.start();
    }
    // If no question ever shows, these keep their first values. An empty text thus tells a test
    // that it was not asked.
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool defaultIsYes = false;

  private:
    // The timer goes with the Answerer, so the end of a test's inner block also ends the answering
    // and a No cannot reach the next question.
    QTimer timer_;
};

TEST(MainWindow, looksAsItShould) {
    frmMain window(
        QStringLiteral("Status: OK (listening on port 110/25)"), [] {}, false);
    window.showMinimized();
    QApplication::processEvents();

    EXPECT_EQ(window.windowTitle(), QStringLiteral("Postwick"));
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
    // The client size is a least size: the window may be larger where its labels need more room.
    EXPECT_GE(window.width(), frmMain::clientWidth);
    EXPECT_GE(window.height(), frmMain::clientHeight);
    EXPECT_EQ(window.minimumSize(), window.maximumSize());  // cannot be resized
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window.windowIcon().isNull());
    // The icon carries two sizes.
    EXPECT_EQ(window.windowIcon().availableSizes().size(), 2);

    EXPECT_EQ(window.lblStatus->text(), QStringLiteral("Status: OK (listening on port 110/25)"));
    EXPECT_EQ(window.cmdClose->text(), QStringLiteral("Close"));
    EXPECT_FALSE(window.Label1->text().isEmpty());
    EXPECT_TRUE(window.lblProblems->isHidden());  // nothing to mend yet

    // The Close button is the one control that takes the focus.
    for (auto* child : window.findChildren<QWidget*>())
        EXPECT_EQ(child->focusPolicy() != Qt::NoFocus, child == window.cmdClose)
            << child->metaObject()->className();
}

// Every label shown gets the room its text needs, inside the window, clear of the
// button and of each other: at the usual font, at the size a font DPI of 120 gives, and
// with the longest texts the program writes.
TEST(MainWindow, noLabelIsEverClipped) {
    // The everyday state: two protocols, no clients and no dial-up entry.
    LiveStatus quiet;
    quiet.clients = {{"POP3", 0}, {"SMTP", 0}};
    // The worst case for space: five-digit counts and ports, a long entry name, ports that are
    // closed for different reasons, and three long problems at once.
    LiveStatus busy;
    busy.clients = {{"POP3", 12345}, {"SMTP", 23456}, {"IMAP", 34567}};
    busy.dialUp = true;
    busy.line = dialup::LineState::dialling;
    busy.entry = "provider-with-a-rather-long-peers-file-name";
    // Each entry is a name, a port and the reason why it is not open. An empty reason stands for a
    // port that listens.
    busy.further = {{"imap", 65533, ""},
                    {"pop3s", 65532, ""},
                    {"smtps", 65531, "the port is in use by another program"},
                    {"submission", 65530, "the port is in use by another program"},
                    {"imaps", 65529, "TLS needs a certificate (--tls-cert)"}};
    busy.problems = {
        "No permission to use ports below 1024 (port 110); to give it: sudo setcap "
        "cap_net_bind_service=+ep /usr/local/lib/some/deep/directory/bin/postwick",
        "The accounts file /home/somebody/.config/postwick/accounts.txt is not there: no "
        "account can be found",
        "TLS with pop.example.net:995: the server's certificate was refused: certificate "
        "has expired"};
    const struct {
        const char* name;
        QString status;
        // Null leaves showLive() uncalled, which tests the window as it is straight after
        // construction.
        const LiveStatus* live;
    } texts[] = {
        {"short", QStringLiteral("Status: OK (listening on port 110/25)"), nullptr},
        {"live", QStringLiteral("Status: OK (listening on port 110/25)"), &quiet},
        {"long", QStringLiteral("Status: ERROR - port 65535/65534 in use"), &busy},
    };
    // Kept so that it can be put back at the end; the font belongs to the whole application and
    // would otherwise stay enlarged for the later tests.
    const QFont usual = QApplication::font();
    // 120 / 96 is 1.25, so a font of 10 points is tried at 10, 12.5 and 15 points.
    const double scales[] = {1.0, 120.0 / 96.0, 1.5};
    for (const double scale : scales) {
        QFont font = usual;
        font.setPointSizeF(usual.pointSizeF() * scale);
        // Set before the window is made, so that the window is built and measured with this font
        // from the start.
        QApplication::setFont(font);
        for (const auto& text : texts) {
            SCOPED_TRACE(std::string(text.name) + " at " + std::to_string(scale));
            frmMain window(
                text.status, [] {}, false);
            if (text.live) window.showLive(*text.live);
            window.show();
            // Handles the events that showing causes, so that the geometry read below is the final
            // one.
            QApplication::processEvents();

            const QRect inside = window.rect();
            EXPECT_EQ(window.minimumSize(), window.maximumSize());
            EXPECT_TRUE(inside.contains(window.cmdClose->geometry()));
            EXPECT_GE(window.cmdClose->height(), window.cmdClose->sizeHint().height());
            EXPECT_GE(window.cmdClose->width(), window.cmdClose->sizeHint().width());
            // Starts with the button. Each label is compared with everything already in the list
            // and then added to it, so every pair is compared once.
            std::vector<QRect> taken{window.cmdClose->geometry()};
            for (auto* label : window.findChildren<QLabel*>()) {
                // A hidden label takes no room on the screen, so its geometry does not count.
                if (label->isHidden()) continue;
                const QString name = label->text().left(30);
                const QRect at = label->geometry();
                EXPECT_TRUE(inside.contains(at)) << name.toStdString();
                // heightForWidth() gives the height the wrapped text needs at the label's present
                // width. Less than that would cut off the last lines.
                EXPECT_GE(at.height(), label->heightForWidth(at.width())) << name.toStdString();
                // No word is wider than the label, which wrapping cannot mend.
                const QFontMetrics metrics(label->font());
                // Wrapping can break only between words, so a long path or port list without
                // spaces is measured as one piece.
                for (const auto& word : label->text().split(QRegularExpression("\\s+")))
                    EXPECT_LE(metrics.horizontalAdvance(word), at.width()) << word.toStdString();
                for (const auto& other : taken)
                    EXPECT_FALSE(at.intersects(other)) << name.toStdString();
                taken.push_back(at);
            }
        }
    }
    QApplication::setFont(usual);
}

TEST(MainWindow, liveStatusShowsInTheLabelsAndTheTray) {
    frmMain window(
        QStringLiteral("Status: ERROR - port 110 in use"), [] {}, true);
    // An ASSERT, because the icon is used through its pointer further down.
    ASSERT_NE(window.trayIcon(), nullptr);
    LiveStatus live;
    live.clients = {{"POP3", 0}, {"SMTP", 2}};
    live.dialUp = true;
    live.line = dialup::LineState::up;
    live.entry = "isp";
    live.hangsUpIn = 42;
    live.problems = {"port 110 is in use by another program"};
    window.showLive(live);

    // Only parts of the text are compared, which leaves the label free to arrange them; the tool
    // tip below is compared whole.
    EXPECT_TRUE(window.lblLive->text().contains(QStringLiteral("Clients: POP3 0, SMTP 2")));
    EXPECT_TRUE(window.lblLive->text().contains(QStringLiteral("Line: up, hangs up in 42 s")));
    EXPECT_FALSE(window.lblProblems->isHidden());
    EXPECT_EQ(window.lblProblems->text(), QStringLiteral("Port 110 is in use by another program"));
    // Under the status line, above the live status.
    EXPECT_GE(window.lblProblems->y(), window.lblStatus->geometry().bottom());
    EXPECT_GT(window.lblLive->y(), window.lblProblems->geometry().bottom());
    // The tool tip gives one line each to the name, the status, the clients, the line and the
    // problem, in that order. The problem gets its capital letter here as well.
    EXPECT_EQ(window.trayIcon()->toolTip(),
              QStringLiteral("Postwick\nStatus: ERROR - port 110 in use\nClients: POP3 0, SMTP "
                             "2\nLine: up, hangs up in 42 s\nPort 110 is in use by another "
                             "program"));

    // One line a problem, whatever bytes it holds.
    live.problems = {"port 110 is in use\nPort 25 is in use"};
    // The newline inside the problem must appear as \x0a. Taken as it is, it would look like a
    // second problem.
    window.showLive(live);
    EXPECT_EQ(window.lblProblems->text(),
              QStringLiteral("Port 110 is in use\\x0aPort 25 is in use"));

    // Mended: the line goes, and the window shrinks back.
    const int before = window.height();
    live.problems.clear();
    window.showLive(live);
    EXPECT_TRUE(window.lblProblems->isHidden());
    EXPECT_LT(window.height(), before);

    // The tray icon brings a minimised window back.
    window.showMinimized();
    QApplication::processEvents();
    // The signal is sent by hand, as there is no real tray to click on here. Trigger is the reason
    // Qt gives for a plain click.
    emit window.trayIcon()->activated(QSystemTrayIcon::Trigger);
    QApplication::processEvents();
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(window.isVisible());
}

// What the labels show, one label a line.
QString shownText(const frmMain& window) {
    // Hidden labels are left out, so a text found in the result is one the user can see. As a
    // single string it can be searched in the same way as the tool tip.
    QStringList shown;
    for (const auto* label : window.findChildren<QLabel*>())
        if (!label->isHidden()) shown << label->text();
    return shown.join(QLatin1Char('\n'));
}

// The ports beyond POP3 and SMTP as a real start-up leaves them: one that listens, one
// taken by another program, one that needs a certificate there is none of.
TEST(MainWindow, theOtherPortsShowWithWhyTheyAreNotOpen) {
    // Holds the port that the submission listener is going to ask for.
    testing::Upstream held;
    Options options;
    options.pop3Port = 0;
    options.smtpPort = 0;
    options.imapPort = 0;
    options.listen = {asio::ip::make_address("127.0.0.1")};
    options.accounts = "/nonexistent/accounts.txt";
    options.peersDir = "/nonexistent/peers";
    // The true marks the port as asked for by name. For IMAPS below, that is what makes a port
    // closed for want of a certificate show up at all.
    options.submissionPort = {held.port(), true};
    options.imapsPort = {993, true};
    std::ostringstream problems;
    Core core(options, problems);
    const auto status = core.startUp();
    // The IMAP port is bound to whatever number the system gives, and that number is needed for
    // the texts searched below.
    ASSERT_NE(core.imap(), nullptr);
    ASSERT_TRUE(core.imap()->listening());

    frmMain window(
        QString::fromStdString(status), [] {}, true);
    window.showLive(core.liveStatus());
    const QString shown = shownText(window);
    const QString tip = window.trayIcon()->toolTip();
    const QString imap = QStringLiteral("imap %1").arg(core.imap()->port());
    const QString submission = QStringLiteral("submission %1").arg(held.port());
    // The labels and the tool tip have to tell the same things, so both go through the same
    // checks.
    for (const QString& text : {shown, tip}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_TRUE(text.contains(imap));
        EXPECT_TRUE(text.contains(submission));
        EXPECT_TRUE(text.contains(QStringLiteral("imaps 993")));
        EXPECT_TRUE(
            text.contains(QStringLiteral("%1 is in use by another program").arg(held.port())));
        EXPECT_TRUE(
            text.contains(QStringLiteral("Port 993 (imaps) is not open: TLS needs a certificate")));
    }
}

// The tray's menu: Show or Hide as the window stands, and Quit, which asks as closing
// does; a No leaves the program running and the window as it was.
TEST(MainWindow, theTrayMenuShowsHidesAndQuitsAfterAsking) {
    // A count and not a flag, so that ending the program twice for one Quit would be noticed.
    int ended = 0;
    frmMain window(
        QStringLiteral("Status:"), [&] { ++ended; }, true);
    window.show();
    QApplication::processEvents();
    ASSERT_NE(window.trayIcon(), nullptr);
    QMenu* menu = window.trayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 3);  // Show/Hide, a separator, Quit
    QAction* showHide = menu->actions().front();
    QAction* quit = menu->actions().back();
    EXPECT_EQ(quit->text(), QStringLiteral("Quit"));

    // Sent by hand in place of opening the menu. The first entry is read only after this signal,
    // when it has to fit the window's present state.
    emit menu->aboutToShow();
    EXPECT_EQ(showHide->text(), QStringLiteral("Hide"));
    showHide->trigger();
    EXPECT_FALSE(window.isVisible());
    emit menu->aboutToShow();
    EXPECT_EQ(showHide->text(), QStringLiteral("Show"));
    showHide->trigger();
    EXPECT_TRUE(window.isVisible());
    // A minimised window counts as not shown: the entry must say Show, and choosing it must
    // restore the window.
    window.showMinimized();
    QApplication::processEvents();
    emit menu->aboutToShow();
    EXPECT_EQ(showHide->text(), QStringLiteral("Show"));
    showHide->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);

    // Quit has to work while the window is hidden, and after a No the window must still be hidden.
    window.hide();
    {
        Answerer no(QMessageBox::No);
        // Returns only after the question has been answered, so the checks can follow directly.
        quit->trigger();
        EXPECT_EQ(no.text, frmMain::shutdownQuestion());
        EXPECT_EQ(ended, 0);
        EXPECT_FALSE(window.isVisible());
    }
    {
        Answerer yes(QMessageBox::Yes);
        quit->trigger();
        EXPECT_EQ(yes.text, frmMain::shutdownQuestion());
        EXPECT_EQ(ended, 1);
    }
}

TEST(MainWindow, aPortThatOpensLaterChangesTheStatusLineAndTheTray) {
    frmMain window(
        QStringLiteral("Status: ERROR - port 25 in use"), [] {}, true);
    LiveStatus live;
    live.clients = {{"POP3", 0}, {"SMTP", 0}};
    // The status line is replaced on its own, and the live status is handed over separately after
    // it.
    window.showStatus(QStringLiteral("Status: OK (listening on port 110/25)"));
    window.showLive(live);
    EXPECT_EQ(window.lblStatus->text(), QStringLiteral("Status: OK (listening on port 110/25)"));
    ASSERT_NE(window.trayIcon(), nullptr);
    EXPECT_EQ(window.trayIcon()->toolTip().split(QLatin1Char('\n')).value(1),
              QStringLiteral("Status: OK (listening on port 110/25)"));
}

TEST(MainWindow, noCancelsTheCloseAndTheWindowStays) {
    bool ended = false;
    frmMain window(
        QStringLiteral("Status:"), [&] { ended = true; }, true);
    window.show();
    Answerer no(QMessageBox::No);
    // Qt's close() returns false when the window refuses the close event, which is how a No shows
    // to the caller.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(ended);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(no.title, QStringLiteral("Postwick"));
    EXPECT_EQ(no.icon, QMessageBox::Question);
    // Yes is the default button, so pressing Enter closes the program.
    EXPECT_TRUE(no.defaultIsYes);
    EXPECT_EQ(no.text,
              QStringLiteral("When you close this application, you will not be able to receive "
                             "or send e-mails in your private network.\nDo you really want to "
                             "close Postwick?"));
}

TEST(MainWindow, yesEndsTheProgramFromEveryWayOfClosing) {
    // The callback only counts and does not quit, so the same window can be closed a second time
    // in this test.
    int ended = 0;
    frmMain window(QStringLiteral("Status:"), [&] { ++ended; });
    window.show();
    {
        Answerer yes(QMessageBox::Yes);
        // The button has to ask the same question as the window system's ways of closing, and call
        // the callback once.
        window.cmdClose->click();  // the Close button
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(yes.text.isEmpty());
    }
    // The Yes above closed the window, so it is shown again for the second way of closing.
    window.show();
    {
        Answerer yes(QMessageBox::Yes);
        window.close();  // the title bar's close box, the system menu, the window system
        EXPECT_EQ(ended, 2);
        EXPECT_EQ(yes.text, frmMain::shutdownQuestion());
    }
}

}  // namespace
}  // namespace postwick::app

// The tests need a main of their own, because Qt widgets may be made only once a QApplication
// exists. The platform is set only if the environment names none, so another one can still be
// chosen from outside.
int main(int argc, char** argv) {
    // Test discovery runs this binary at build time, where there is no display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt reads the platform's name here, so the variable must be set before this line. The object
    // lives until all the tests have run.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
