#include "frm_main.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <algorithm>

// The icon lives in a static library, whose resource initialiser the linker would drop.
static void loadIcons() {
    Q_INIT_RESOURCE(postwick);
}

namespace postwick::app {
namespace {

constexpr int margin = 8;
constexpr int gap = 6;
constexpr int buttonWidth = 89;
constexpr int buttonHeight = 25;

QLabel* makeLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);  // file names may hold '<'
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// The widest piece of a label's text that wrapping cannot break.
int widestPiece(const QLabel* label) {
    static const QRegularExpression breaks(QStringLiteral("\\s+"));
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const auto& piece : label->text().split(breaks, Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(piece));
    return widest + label->contentsMargins().left() + label->contentsMargins().right();
}

// Where a label of `width` is put at `top`: as high as its text needs there.
int place(QLabel* label, int top, int width) {
    if (label->isHidden()) return top;
    const int height = label->heightForWidth(width);
    label->setGeometry(margin, top, width, height);
    return top + height + gap;
}

}  // namespace

frmMain::frmMain(const QString& status, std::function<void()> endProgram, bool withTray)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      lblStatus(makeLabel(this)),
      cmdClose(new QPushButton(this)),
      lblPorts(makeLabel(this)),
      lblProblems(makeLabel(this)),
      lblLive(makeLabel(this)),
      Label1(makeLabel(this)),
      endProgram_(std::move(endProgram)),
      status_(status) {
    setWindowTitle(QStringLiteral("Postwick"));
    loadIcons();
    QIcon icon;
    icon.addFile(QStringLiteral(":/postwick/icon-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/postwick/icon-32.png"), QSize(32, 32));
    setWindowIcon(icon);

    lblStatus->setText(status);

    cmdClose->setText(QStringLiteral("Close"));
    cmdClose->setFocusPolicy(Qt::StrongFocus);
    cmdClose->setDefault(true);
    // The same request to close as the title bar's close box, question included.
    connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);

    lblPorts->hide();
    lblProblems->hide();
    // The setcap command is there to be copied; Close stays the one control with focus.
    lblProblems->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblProblems->setFocusPolicy(Qt::NoFocus);
    lblLive->hide();
    Label1->setText(QStringLiteral("Postwick relays your network's mail to its servers."));

    if (withTray) {
        tray_ = new QSystemTrayIcon(icon, this);
        tray_->setToolTip(QStringLiteral("Postwick\n") + status);
        // A click turns the window as the menu's Show/Hide does; the menu has its own click.
        connect(tray_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) showOrHide();
                });
        makeTrayMenu();
        tray_->show();
    }
    arrange();
}

void frmMain::makeTrayMenu() {
    auto* menu = new QMenu(this);
    showHide_ = menu->addAction(QStringLiteral("Hide"), this, [this] { showOrHide(); });
    menu->addSeparator();
    // Asked as closing the window is, even while it is hidden.
    menu->addAction(QStringLiteral("Quit"), this, [this] { close(); });
    connect(menu, &QMenu::aboutToShow, this, [this] {
        showHide_->setText(shownNow() ? QStringLiteral("Hide") : QStringLiteral("Show"));
    });
    tray_->setContextMenu(menu);
}

bool frmMain::shownNow() const {
    return isVisible() && !(windowState() & Qt::WindowMinimized);
}

void frmMain::showOrHide() {
    if (shownNow())
        hide();
    else
        bringBack();
}

void frmMain::showLive(const LiveStatus& live) {
    if (!live.status.empty()) showStatus(QString::fromStdString(live.status));
    const QString ports = QString::fromStdString(otherPortsText(live.further));
    lblPorts->setText(ports);
    lblPorts->setVisible(!ports.isEmpty());
    QStringList problems;
    for (const auto& problem : live.problems)
        problems << QString::fromStdString(asSentence(problem));
    lblProblems->setText(problems.join(QLatin1Char('\n')));
    lblProblems->setVisible(!problems.isEmpty());
    const QString clients = QString::fromStdString(clientsText(live));
    const QString line = QString::fromStdString(lineText(live));
    lblLive->setText(clients + QStringLiteral("  \u00b7  ") + line);
    lblLive->show();
    if (tray_) {
        QStringList tip{QStringLiteral("Postwick"), status_};
        if (!ports.isEmpty()) tip << ports;
        tray_->setToolTip((tip << clients << line << problems).join(QLatin1Char('\n')));
    }
    arrange();
}

void frmMain::showStatus(const QString& status) {
    if (status == status_) return;
    status_ = status;
    lblStatus->setText(status);
    arrange();
}

void frmMain::arrange() {
    const QSize button = cmdClose->sizeHint().expandedTo(QSize(buttonWidth, buttonHeight));
    // Wide enough for the credit line on one line, and for what no wrapping can break.
    int width = std::max({clientWidth, Label1->sizeHint().width() + 2 * margin,
                          widestPiece(lblStatus) + 2 * margin + gap + button.width()});
    for (const auto* label : {lblPorts, lblProblems, lblLive}) {
        if (!label->isHidden()) width = std::max(width, widestPiece(label) + 2 * margin);
    }
    const int inner = width - 2 * margin;
    const int statusWidth = inner - gap - button.width();

    const int statusHeight = lblStatus->heightForWidth(statusWidth);
    lblStatus->setGeometry(margin, margin, statusWidth, statusHeight);
    cmdClose->setGeometry(width - margin - button.width(), margin, button.width(), button.height());

    int top = margin + std::max(statusHeight, button.height()) + gap;
    top = place(lblPorts, top, inner);
    top = place(lblProblems, top, inner);
    top = place(lblLive, top, inner);
    top = place(Label1, top, inner);
    setFixedSize(width, std::max(clientHeight, top - gap + margin));
}

void frmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) arrange();
}

void frmMain::bringBack() {
    showNormal();
    raise();
    activateWindow();
}

const QString& frmMain::shutdownQuestion() {
    static const QString text = QStringLiteral(
        "When you close this application, you will not be able to receive or send e-mails "
        "in your private network.\nDo you really want to close Postwick?");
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
