// The main window: the frame of every other window (session window,
// measurement windows, the measurement manager, the log window), the
// start-up, the orderly shutdown and the menu commands.
#pragma once

#include <QMainWindow>

#include "app/gui/GuiContext.h"

class QMdiArea;

namespace tarvio::gui {

class TSessionWindow;

class TMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainWindow(TGuiContext& context, QWidget* parent = nullptr);

  QMdiArea* Area() const { return area_; }
  // The session window, opened when needed.
  TSessionWindow& Sessions();

 private:
  void BuildMenus();

  TGuiContext& context_;
  QMdiArea* area_ = nullptr;
  TSessionWindow* sessions_ = nullptr;
};

}  // namespace tarvio::gui
