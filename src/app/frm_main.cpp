#include "frm_main.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

// The icon lives in a static library, whose resource initialiser the linker would drop.
static void loadIcons() {
    Q_INIT_RESOURCE(postwick);
}

namespace postwick::app {

frmMain::frmMain(const QString& status, std::function<void()> endProgram)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      lblStatus(new QLabel(this)),
      cmdClose(new QPushButton(this)),
      Label1(new QLabel(this)),
      endProgram_(std::move(endProgram)) {
    setWindowTitle(QStringLiteral("Postwick"));
    setFixedSize(clientWidth, clientHeight);
    loadIcons();
    QIcon icon;
    icon.addFile(QStringLiteral(":/postwick/icon-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/postwick/icon-32.png"), QSize(32, 32));
    setWindowIcon(icon);

    lblStatus->setGeometry(8, 8, 233, 33);
    lblStatus->setWordWrap(true);
    lblStatus->setText(status);
    lblStatus->setFocusPolicy(Qt::NoFocus);

    cmdClose->setGeometry(240, 8, 89, 25);
    cmdClose->setText(QStringLiteral("Close"));
    cmdClose->setFocusPolicy(Qt::StrongFocus);
    cmdClose->setDefault(true);
    // The same request to close as the title bar's close box, question included.
    connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);

    Label1->setGeometry(8, 48, 281, 17);
    Label1->setText(QStringLiteral("Postwick relays your network's mail to its servers."));
    Label1->setFocusPolicy(Qt::NoFocus);
}

const QString& frmMain::shutdownQuestion() {
    static const QString text = QStringLiteral(
        "When you close this application, you will not be able to receive e-mails in your "
        "private network.\nDo you really want to close Postwick?");
    return text;
}

void frmMain::closeEvent(QCloseEvent* event) {
    const auto answer = QMessageBox::question(this, QStringLiteral("Postwick"), shutdownQuestion(),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        endProgram_();
        event->accept();
        return;
    }
    event->ignore();
}

}  // namespace postwick::app
