#include "app/gui/MainWindow.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>

#include "app/gui/GuiText.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/SessionWindow.h"

namespace tarvio::gui {

TMainWindow::TMainWindow(TGuiContext& context, QWidget* parent) : QMainWindow(parent), context_(context) {
  area_ = new QMdiArea(this);
  setCentralWidget(area_);
  setWindowTitle(Tx(0x2000000, "Tarvio"));
  BuildMenus();
}

TSessionWindow& TMainWindow::Sessions() {
  if (!sessions_) {
    sessions_ = new TSessionWindow(context_);
    area_->addSubWindow(sessions_)->show();
  }
  return *sessions_;
}

void TMainWindow::BuildMenus() {
  auto* session = menuBar()->addMenu("&Session");
  session->addAction("Session window", [this] { Sessions(); });
  auto* measurement = menuBar()->addMenu("&Measurement");
  measurement->addAction("New window", [this] {
    area_->addSubWindow(new TMeasurementWindow(context_))->show();
  });
}

}  // namespace tarvio::gui
