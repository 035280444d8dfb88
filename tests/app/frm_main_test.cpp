// The window under Qt's offscreen platform: its look, and the shutdown question.
#include "app/frm_main.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

namespace postwick::app {
namespace {

// Answers the next modal question with `button` as soon as it shows, and remembers it.
class Answerer {
  public:
    explicit Answerer(QMessageBox::StandardButton button) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            timer_.stop();
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            defaultIsYes = box->defaultButton() == box->button(QMessageBox::Yes);
            box->button(button)->click();
        });
        timer_.start();
    }
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool defaultIsYes = false;

  private:
    QTimer timer_;
};

TEST(MainWindow, looksAsItShould) {
    frmMain window(QStringLiteral("Status: OK (listening on port 110/25)"), [] {});
    window.showMinimized();
    QApplication::processEvents();

    EXPECT_EQ(window.windowTitle(), QStringLiteral("Postwick"));
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
    EXPECT_EQ(window.size(), QSize(342, 63));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());  // cannot be resized
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_EQ(window.windowIcon().availableSizes().size(), 2);

    EXPECT_EQ(window.lblStatus->text(), QStringLiteral("Status: OK (listening on port 110/25)"));
    EXPECT_EQ(window.lblStatus->geometry(), QRect(8, 8, 233, 33));
    EXPECT_EQ(window.cmdClose->text(), QStringLiteral("Close"));
    EXPECT_EQ(window.cmdClose->geometry(), QRect(240, 8, 89, 25));
    EXPECT_EQ(window.Label1->geometry(), QRect(8, 48, 281, 17));
    EXPECT_FALSE(window.Label1->text().isEmpty());

    // The Close button is the one control that takes the focus.
    for (auto* child : window.findChildren<QWidget*>())
        EXPECT_EQ(child->focusPolicy() != Qt::NoFocus, child == window.cmdClose)
            << child->metaObject()->className();
}

TEST(MainWindow, noCancelsTheCloseAndTheWindowStays) {
    bool ended = false;
    frmMain window(QStringLiteral("Status:"), [&] { ended = true; });
    window.show();
    Answerer no(QMessageBox::No);
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(ended);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(no.title, QStringLiteral("Postwick"));
    EXPECT_EQ(no.icon, QMessageBox::Question);
    EXPECT_TRUE(no.defaultIsYes);
    EXPECT_EQ(no.text,
              QStringLiteral("When you close this application, you will not be able to receive "
                             "e-mails in your private network.\nDo you really want to close "
                             "Postwick?"));
}

TEST(MainWindow, yesEndsTheProgramFromEveryWayOfClosing) {
    int ended = 0;
    frmMain window(QStringLiteral("Status:"), [&] { ++ended; });
    window.show();
    {
        Answerer yes(QMessageBox::Yes);
        window.cmdClose->click();  // the Close button
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(yes.text.isEmpty());
    }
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

int main(int argc, char** argv) {
    // Test discovery runs this binary at build time, where there is no display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
