// The main window: a small fixed-size window that starts minimised, shows the status
// line and offers a Close button. Every request to close it asks first.
#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace postwick::app {

class frmMain final : public QWidget {
  public:
    static constexpr int clientWidth = 342;  // 5130 x 945 twips at 15 twips a pixel
    static constexpr int clientHeight = 63;

    // `endProgram` is what a Yes to the shutdown question does: end at once.
    explicit frmMain(const QString& status, std::function<void()> endProgram);

    QLabel* lblStatus;
    QPushButton* cmdClose;
    QLabel* Label1;

    static const QString& shutdownQuestion();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::function<void()> endProgram_;
};

}  // namespace postwick::app
