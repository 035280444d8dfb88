#include "frm_main.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <algorithm>

#include "window_text.h"

// The icon lives in a static library, whose resource initialiser the linker would drop.
static void loadIcons() {
    Q_INIT_RESOURCE(postwick);
}

namespace postwick::app {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr int margin = WindowLayout::margin;
constexpr int gap = WindowLayout::gap;
constexpr int buttonWidth = WindowLayout::buttonWidth;
constexpr int buttonHeight = WindowLayout::buttonHeight;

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
    setWindowTitle(q(WindowWords::title));
    loadIcons();
    QIcon icon;
    icon.addFile(QStringLiteral(":/postwick/icon-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/postwick/icon-32.png"), QSize(32, 32));
    setWindowIcon(icon);

    lblStatus->setText(status);

    cmdClose->setText(q(WindowWords::close));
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
    Label1->setText(q(creditLine()));

    if (withTray) {
        tray_ = new QSystemTrayIcon(icon, this);
        tray_->setToolTip(q(trayTip(status.toStdString())));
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
    showHide_ = menu->addAction(q(WindowWords::hide), this, [this] { showOrHide(); });
    menu->addSeparator();
    // Asked as closing the window is, even while it is hidden.
    menu->addAction(q(WindowWords::quit), this, [this] { close(); });
    connect(menu, &QMenu::aboutToShow, this,
            [this] { showHide_->setText(q(shownNow() ? WindowWords::hide : WindowWords::show)); });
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
    if (!live.status.empty()) showStatus(q(live.status));
    const QString ports = q(otherPortsText(live.further));
    lblPorts->setText(ports);
    lblPorts->setVisible(!ports.isEmpty());
    const QString problems = q(problemsText(live));
    lblProblems->setText(problems);
    lblProblems->setVisible(!problems.isEmpty());
    lblLive->setText(q(liveText(live)));
    lblLive->show();
    if (tray_) tray_->setToolTip(q(trayTip(status_.toStdString(), live)));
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
    static const QString text = q(app::shutdownQuestion());
    return text;
}

void frmMain::closeEvent(QCloseEvent* event) {
    const auto answer = QMessageBox::question(this, q(WindowWords::title), shutdownQuestion(),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        endProgram_();
        event->accept();
        return;
    }
    event->ignore();
}

}  // namespace postwick::app
